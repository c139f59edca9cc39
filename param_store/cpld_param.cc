#include "param_store/cpld_param.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "param_store/coding.h"
#include "param_store/profile_format.h"

#ifndef CPLD_PARAM_FILE
#error "CPLD_PARAM_FILE must name the profile file"
#endif

namespace {

constexpr char kPath[] = CPLD_PARAM_FILE;
// Where a new profile is built before it replaces the old one; a cut write
// may leave it behind, and the next write truncates it.
constexpr char kStagingPath[] = CPLD_PARAM_FILE ".new";

using namespace profile_format;

constexpr std::size_t kSlotCount = CPLDParam().size();

bool WriteExactly(int fd, const unsigned char* data, std::size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

bool ReadExactly(int fd, unsigned char* data, std::size_t size) {
  return read(fd, data, size) == static_cast<ssize_t>(size);
}

// The failure is already reported; a second error from close adds nothing.
std::int32_t CloseAfterFailure(int fd) {
  close(fd);
  return -1;
}

std::int32_t WriteFailed(int fd) {
  std::fprintf(stderr, "write %s failed!\n", kPath);
  return CloseAfterFailure(fd);
}

std::int32_t ReadFailed(int fd, int where) {
  std::fprintf(stderr, "%d read %s failed!\n", where, kPath);
  return CloseAfterFailure(fd);
}

std::int32_t CloseChecked(int fd) {
  if (close(fd) != 0) {
    std::fprintf(stderr, "close %s failed!\n", kPath);
    return -1;
  }
  return 0;
}

// On flash a full device or an I/O error may only surface at write-back.
// EINVAL comes from special files, which have nothing to sync.
bool Synced(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

// Writes the whole profile to fd and syncs it: a header with the placeholder
// count, the records, then the header again with the real count. On failure
// prints one line and closes fd; on success leaves fd open.
std::int32_t WriteProfile(int fd, const CPLDParam& table, std::int32_t serialNum) {
  unsigned char header[kHeaderSize] = {};
  EncodeFixed32(header + kSerialNumOffset, static_cast<std::uint32_t>(serialNum));
  EncodeFixed32(header + kCountOffset, kPlaceholderCount);
  if (!WriteExactly(fd, header, kHeaderSize)) return WriteFailed(fd);

  unsigned char block[kBlockSize] = {};
  std::uint32_t count = 0;
  for (std::size_t slot = 1; slot < kSlotCount; ++slot) {
    const std::uint32_t value = table[slot];
    if (value == 0) continue;
    EncodeFixed32(block, static_cast<std::uint32_t>(slot));
    if (!WriteExactly(fd, block, kBlockSize)) return WriteFailed(fd);
    EncodeFixed32(block, value);
    if (!WriteExactly(fd, block, kBlockSize)) return WriteFailed(fd);
    ++count;
  }

  if (lseek(fd, 0, SEEK_SET) != 0) {
    std::fprintf(stderr, "lseek %s failed !\n", kPath);
    return CloseAfterFailure(fd);
  }
  EncodeFixed32(header + kCountOffset, count);
  if (!WriteExactly(fd, header, kHeaderSize)) return WriteFailed(fd);
  if (!Synced(fd)) return WriteFailed(fd);
  return 0;
}

// A device, FIFO or symlink is written through, in place: a rename would
// replace the node itself. No old tail is cut off then.
std::int32_t WriteInPlace(const CPLDParam& table, std::int32_t serialNum) {
  const int fd = open(kPath, O_WRONLY | O_CREAT, 0777);
  if (fd < 0) {
    std::fprintf(stderr, "open %s failed!\n", kPath);
    return -1;
  }
  if (WriteProfile(fd, table, serialNum) != 0) return -1;
  return CloseChecked(fd);
}

// Makes the rename durable: on some file systems fsync of a file does not
// commit the directory entry that names it.
bool DirectorySynced() {
  char dir[sizeof kPath];
  std::size_t end = 0;
  for (std::size_t i = 0; kPath[i] != '\0'; ++i) {
    dir[i] = kPath[i];
    if (kPath[i] == '/') end = i == 0 ? 1 : i;
  }
  if (end == 0) dir[end++] = '.';
  dir[end] = '\0';
  const int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool synced = Synced(fd);
  return close(fd) == 0 && synced;
}

// The new profile goes to a staging file beside the old one, is synced, and
// then renamed over it: until the rename the old profile is whole, after it
// the new one is.
std::int32_t WriteStaged(const CPLDParam& table, std::int32_t serialNum) {
  const int fd = open(kStagingPath, O_WRONLY | O_CREAT | O_TRUNC, 0777);
  if (fd < 0) {
    std::fprintf(stderr, "open %s failed!\n", kPath);
    return -1;
  }
  std::int32_t rc = WriteProfile(fd, table, serialNum);
  if (rc == 0) rc = CloseChecked(fd);
  if (rc == 0 && rename(kStagingPath, kPath) != 0) {
    std::fprintf(stderr, "write %s failed!\n", kPath);
    rc = -1;
  }
  if (rc != 0) {
    unlink(kStagingPath);
    return -1;
  }
  if (!DirectorySynced()) {
    std::fprintf(stderr, "write %s failed!\n", kPath);
    return -1;
  }
  return 0;
}

}  // namespace

std::int32_t WriteCPLDParam(const CPLDParam* pCPLDParam, std::int32_t serialNum) {
  if (pCPLDParam == nullptr) {
    std::fprintf(stderr, "pCPLDParam is NULL!\n");
    return -1;
  }
  struct stat st;
  if (lstat(kPath, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return WriteInPlace(*pCPLDParam, serialNum);
  } else if (errno != ENOENT) {
    std::fprintf(stderr, "open %s failed!\n", kPath);
    return -1;
  }
  return WriteStaged(*pCPLDParam, serialNum);
}

std::int32_t ReadCPLDParam(CPLDParam* pCPLDParam) {
  if (pCPLDParam == nullptr) {
    std::fprintf(stderr, "pCPLDParam is NULL!\n");
    return -1;
  }
  const int fd = open(kPath, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "open %s failed!\n", kPath);
    return -1;
  }

  unsigned char header[kHeaderSize];
  if (!ReadExactly(fd, header, kHeaderSize)) return ReadFailed(fd, 817);
  const std::uint32_t count = CountedRecords(DecodeFixed32(header + kCountOffset));

  unsigned char index_block[kBlockSize];
  unsigned char value_block[kBlockSize];
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!ReadExactly(fd, index_block, kBlockSize)) return ReadFailed(fd, 833);
    if (!ReadExactly(fd, value_block, kBlockSize)) return ReadFailed(fd, 842);
    // A slot the table cannot hold is skipped; the file format allows it.
    const std::uint32_t slot = DecodeFixed32(index_block);
    if (slot < kSlotCount) (*pCPLDParam)[slot] = DecodeFixed32(value_block);
  }
  return CloseChecked(fd);
}
