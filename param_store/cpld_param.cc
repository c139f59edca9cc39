// SPDX-License-Identifier: MIT
#include "param_store/cpld_param.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "param_store/coding.h"
#include "param_store/profile_format.h"
#include "param_store/profile_lock.h"

#ifndef CPLD_PARAM_FILE
#error "CPLD_PARAM_FILE must name the profile file"
#endif

namespace {

constexpr char kDefaultPath[] = CPLD_PARAM_FILE;
// Where a new profile is built before it replaces the old one.
constexpr char kStagingSuffix[] = ".new";
// How long a writer waits for another one before it gives up.
constexpr long kLockWaitMs = 10000;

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

std::int32_t Fail(const char* format, const char* path) {
  std::fprintf(stderr, format, path);
  return -1;
}

std::int32_t WriteFailed(int fd, const char* path) {
  Fail("write %s failed!\n", path);
  return CloseAfterFailure(fd);
}

std::int32_t ReadFailed(int fd, int where, const char* path) {
  std::fprintf(stderr, "%d read %s failed!\n", where, path);
  return CloseAfterFailure(fd);
}

std::int32_t CloseChecked(int fd, const char* path) {
  if (close(fd) != 0) return Fail("close %s failed!\n", path);
  return 0;
}

// On flash a full device or an I/O error may only surface at write-back.
// EINVAL comes from special files, which have nothing to sync. The control
// build of the power-cut campaigns skips every sync, to prove that the
// campaigns catch a writer that does; no product build sets the switch.
bool Synced(int fd) {
#ifdef CPLD_CONTROL_WRITER_SKIPS_SYNC
  (void)fd;
  return true;
#else
  return fsync(fd) == 0 || errno == EINVAL;
#endif
}

// Writes the whole profile to fd: a header with the placeholder count, the
// records, then the header again with the real count. On failure prints one
// line and closes fd; on success leaves fd open and unsynced.
std::int32_t WriteProfile(int fd, const char* path, const CPLDParam& table,
                          std::int32_t serialNum) {
  unsigned char header[kHeaderSize] = {};
  EncodeFixed32(header + kSerialNumOffset, static_cast<std::uint32_t>(serialNum));
  EncodeFixed32(header + kCountOffset, kPlaceholderCount);
  if (!WriteExactly(fd, header, kHeaderSize)) return WriteFailed(fd, path);

  unsigned char block[kBlockSize] = {};
  std::uint32_t count = 0;
  for (std::size_t slot = 1; slot < kSlotCount; ++slot) {
    const std::uint32_t value = table[slot];
    if (value == 0) continue;
    EncodeFixed32(block, static_cast<std::uint32_t>(slot));
    if (!WriteExactly(fd, block, kBlockSize)) return WriteFailed(fd, path);
    EncodeFixed32(block, value);
    if (!WriteExactly(fd, block, kBlockSize)) return WriteFailed(fd, path);
    ++count;
  }

  if (lseek(fd, 0, SEEK_SET) != 0) {
    std::fprintf(stderr, "lseek %s failed !\n", path);
    return CloseAfterFailure(fd);
  }
  EncodeFixed32(header + kCountOffset, count);
  if (!WriteExactly(fd, header, kHeaderSize)) return WriteFailed(fd, path);
  return 0;
}

// A device, FIFO or symlink is written through, in place: a rename would
// replace the node itself. No old tail is cut off then.
std::int32_t WriteInPlace(const char* path, const CPLDParam& table, std::int32_t serialNum) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) return Fail("open %s failed!\n", path);
  if (WriteProfile(fd, path, table, serialNum) != 0) return -1;
  if (!Synced(fd)) return WriteFailed(fd, path);
  return CloseChecked(fd, path);
}

// The directory that holds path, in dir (PATH_MAX bytes).
void DirectoryOf(const char* path, char* dir) {
  std::size_t end = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    dir[i] = path[i];
    if (path[i] == '/') end = i == 0 ? 1 : i;
  }
  if (end == 0) dir[end++] = '.';
  dir[end] = '\0';
}

long long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// How far the staged write got: done, failed (reported), or given way to an
// in-place write.
enum class Staged { kDone, kFailed, kInPlace };

// A directory that the writer may not create files in, or a read-only one
// under a writable bind-mounted profile: the profile itself may still take the
// write.
bool NoFileCanBeMadeBeside() { return errno == EACCES || errno == EPERM || errno == EROFS; }

// Where a cut or a failed rename may still leave the staging file: whatever is
// found there is removed, never followed or reused, and the new one is created
// exclusively.
Staged CreateStaging(const char* path, const char* staging, int* pFd) {
  if (unlink(staging) != 0 && errno != ENOENT) {
    if (NoFileCanBeMadeBeside()) return Staged::kInPlace;
    Fail("remove %s failed!\n", staging);
    return Staged::kFailed;
  }
  *pFd = open(staging, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
  if (*pFd >= 0) return Staged::kDone;
  if (NoFileCanBeMadeBeside()) return Staged::kInPlace;
  Fail("open %s failed!\n", path);
  return Staged::kFailed;
}

// Gives the staging file the old profile's owner, group and mode, syncs and
// closes it. A profile that someone else owns keeps its owner only through
// that owner's own file: it is then written in place.
Staged FinishStaging(int fd, const char* path, const struct stat* old) {
  if (old != nullptr && fchown(fd, old->st_uid, old->st_gid) != 0) {
    const bool not_owner = errno == EPERM;
    close(fd);
    if (not_owner) return Staged::kInPlace;
    Fail("write %s failed!\n", path);
    return Staged::kFailed;
  }
  if ((old != nullptr && fchmod(fd, old->st_mode & 07777) != 0) || !Synced(fd)) {
    WriteFailed(fd, path);
    return Staged::kFailed;
  }
  return CloseChecked(fd, path) == 0 ? Staged::kDone : Staged::kFailed;
}

Staged Replace(const char* staging, const char* path) {
  if (rename(staging, path) == 0) return Staged::kDone;
  // A bind-mounted profile, or one on another file system than its directory,
  // cannot be replaced; it can be written.
  if (errno == EBUSY || errno == EXDEV) return Staged::kInPlace;
  Fail("write %s failed!\n", path);
  return Staged::kFailed;
}

// The new profile goes to a staging file beside the old one, is synced, and
// then renamed over it: until the rename the old profile is whole, after it
// the new one is. The directory sync makes the rename durable.
std::int32_t WriteStaged(const char* path, int lockFd, const struct stat* old,
                         const CPLDParam& table, std::int32_t serialNum) {
  char staging[PATH_MAX];
  if (std::snprintf(staging, sizeof staging, "%s%s", path, kStagingSuffix) >=
      static_cast<int>(sizeof staging)) {
    return Fail("open %s failed!\n", path);
  }
  int fd = -1;
  Staged step = CreateStaging(path, staging, &fd);
  if (step == Staged::kDone) {
    if (WriteProfile(fd, path, table, serialNum) != 0) {
      step = Staged::kFailed;
    } else {
      step = FinishStaging(fd, path, old);
    }
    if (step == Staged::kDone) step = Replace(staging, path);
    // Only the staging file this writer created is removed; after the rename
    // there is none.
    if (step != Staged::kDone) unlink(staging);
  }
  if (step == Staged::kInPlace) return WriteInPlace(path, table, serialNum);
  if (step == Staged::kFailed) return -1;
  if (!Synced(lockFd)) return Fail("write %s failed!\n", path);
  return 0;
}

std::int32_t NullTable() {
  std::fputs("pCPLDParam is NULL!\n", stderr);
  return -1;
}

}  // namespace

const char* CPLDParamDefaultFile() { return kDefaultPath; }

std::int32_t LockCPLDParamFile(const char* path, int* pLockFd) {
  char dir[PATH_MAX];
  if (std::strlen(path) + sizeof kStagingSuffix > sizeof dir) {
    return Fail("open %s failed!\n", path);
  }
  DirectoryOf(path, dir);
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open %s failed!\n", path);
  // Polled rather than blocking, so that a stopped writer costs a bounded wait.
  const long long deadline = NowMs() + kLockWaitMs;
  long pause_ms = 1;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Fail("lock %s failed!\n", path);
      return CloseAfterFailure(fd);
    }
    if (NowMs() >= deadline) {
      Fail("lock %s failed: another writer has held it for 10 seconds!\n", path);
      return CloseAfterFailure(fd);
    }
    const timespec pause = {0, pause_ms * 1000000L};
    nanosleep(&pause, nullptr);
    if (pause_ms < 64) pause_ms *= 2;
  }
  *pLockFd = fd;
  return 0;
}

std::int32_t UnlockCPLDParamFile(const char* path, int lockFd) {
  return CloseChecked(lockFd, path);
}

std::int32_t WriteCPLDParamFileLocked(const char* path, int lockFd, const CPLDParam* pCPLDParam,
                                      std::int32_t serialNum) {
  if (pCPLDParam == nullptr) return NullTable();
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return WriteInPlace(path, *pCPLDParam, serialNum);
    return WriteStaged(path, lockFd, &st, *pCPLDParam, serialNum);
  }
  if (errno != ENOENT) return Fail("open %s failed!\n", path);
  return WriteStaged(path, lockFd, nullptr, *pCPLDParam, serialNum);
}

std::int32_t WriteCPLDParamFile(const char* path, const CPLDParam* pCPLDParam,
                                std::int32_t serialNum) {
  if (pCPLDParam == nullptr) return NullTable();
  int lock_fd = -1;
  if (LockCPLDParamFile(path, &lock_fd) != 0) return -1;
  if (WriteCPLDParamFileLocked(path, lock_fd, pCPLDParam, serialNum) != 0) {
    return CloseAfterFailure(lock_fd);
  }
  return UnlockCPLDParamFile(path, lock_fd);
}

std::int32_t ReadCPLDParamFile(const char* path, CPLDParam* pCPLDParam, std::int32_t* serialNum) {
  if (pCPLDParam == nullptr) return NullTable();
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open %s failed!\n", path);

  unsigned char header[kHeaderSize];
  if (!ReadExactly(fd, header, kHeaderSize)) return ReadFailed(fd, 817, path);
  if (serialNum != nullptr) {
    *serialNum = static_cast<std::int32_t>(DecodeFixed32(header + kSerialNumOffset));
  }
  const std::uint32_t count = CountedRecords(DecodeFixed32(header + kCountOffset));

  unsigned char index_block[kBlockSize];
  unsigned char value_block[kBlockSize];
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!ReadExactly(fd, index_block, kBlockSize)) return ReadFailed(fd, 833, path);
    if (!ReadExactly(fd, value_block, kBlockSize)) return ReadFailed(fd, 842, path);
    // A slot the table cannot hold is skipped; the file format allows it.
    const std::uint32_t slot = DecodeFixed32(index_block);
    if (slot < kSlotCount) (*pCPLDParam)[slot] = DecodeFixed32(value_block);
  }
  return CloseChecked(fd, path);
}

std::int32_t WriteCPLDParam(const CPLDParam* pCPLDParam, std::int32_t serialNum) {
  return WriteCPLDParamFile(kDefaultPath, pCPLDParam, serialNum);
}

std::int32_t ReadCPLDParam(CPLDParam* pCPLDParam) {
  return ReadCPLDParamFile(kDefaultPath, pCPLDParam, nullptr);
}
