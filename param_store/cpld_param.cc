// SPDX-License-Identifier: MIT
#include "param_store/cpld_param.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "param_store/coding.h"
#include "param_store/profile_format.h"
#include "param_store/profile_lock.h"
#include "param_store/store_calls.h"

#ifndef CPLD_PARAM_FILE
#error "CPLD_PARAM_FILE must name the profile file"
#endif

namespace {

using namespace cpld_param_internal;
using namespace profile_format;

constexpr char kDefaultPath[] = CPLD_PARAM_FILE;
// The access ACL, which the kernel keeps as an extended attribute, and the
// default ACL of a directory, which new files there inherit.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

constexpr std::size_t kSlotCount = CPLDParam().size();
static_assert(kSlotCount == profile_format::kTableSlots, "one table size");

// A short write is a full device to the caller: errno says so.
bool WriteExactly(int fd, const unsigned char* data, std::size_t size) {
  const ssize_t n = write(fd, data, size);
  if (n >= 0 && n != static_cast<ssize_t>(size)) errno = ENOSPC;
  return n == static_cast<ssize_t>(size);
}

// A regular file is read in one call per block: a short read is its end. A
// pipe or FIFO delivers what its writer has written so far, so a short read
// there is followed by the next one until the block is whole or the writer is
// gone. A file that ends early leaves errno ENODATA.
bool ReadExactly(int fd, bool stream, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  do {
    const ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR && stream) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENODATA;
      return false;
    }
    done += static_cast<std::size_t>(n);
  } while (stream && done < size);
  if (done != size) errno = ENODATA;
  return done == size;
}

std::int32_t WriteFailed(int fd, const char* path) {
  Fail("write", path);
  return CloseAfterFailure(fd);
}

std::int32_t ReadFailed(int fd, int where, const char* path) {
  Report(CPLD_PARAM_LOG_ERROR, "read", path, "%d read %s failed!\n", where, path);
  return CloseAfterFailure(fd);
}

// The power-cut campaigns' controls: builds of the same sources that each
// break the write's promise in one way, to prove that the campaigns catch a
// writer that does. No product build sets CPLD_CONTROL_WRITER.
enum class Control {
  kNone,             // the product
  kSkipsSync,        // every sync a no-op: the profile is not durable at the exit
  kNoStagingSync,    // the staging file renamed unsynced: the rename may outrun its data
  kNoDirectorySync,  // the rename left unsynced: not durable at the exit
  kInPlace,          // truncated and rewritten in place: a cut leaves half a profile
};
#ifndef CPLD_CONTROL_WRITER
#define CPLD_CONTROL_WRITER 0
#endif
constexpr Control kControl = static_cast<Control>(CPLD_CONTROL_WRITER);

// On flash a full device or an I/O error may only surface at write-back.
// EINVAL comes from special files, which have nothing to sync.
bool Synced(int fd) {
  if (kControl == Control::kSkipsSync) return true;
  return fsync(fd) == 0 || errno == EINVAL;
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
    Report(CPLD_PARAM_LOG_ERROR, "lseek", path, "lseek %s failed !\n", path);
    return CloseAfterFailure(fd);
  }
  EncodeFixed32(header + kCountOffset, count);
  if (!WriteExactly(fd, header, kHeaderSize)) return WriteFailed(fd, path);
  return 0;
}

// Syncs the directory that holds the file path resolves to.
std::int32_t SyncDirectoryOfTarget(const char* path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return Fail("write", path);
  char* last = std::strrchr(resolved, '/');
  last[last == resolved ? 1 : 0] = '\0';
  const int dir = OpenAbove(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail("write", path);
  if (!Synced(dir)) return WriteFailed(dir, path);
  return CloseChecked(dir, path);
}

// A device, FIFO or symlink is written through, in place: a rename would
// replace the node itself. No old tail is cut off then.
std::int32_t WriteInPlace(const char* path, const CPLDParam& table, std::int32_t serialNum) {
  // A dangling symlink gets its target made: that new entry needs its own
  // directory synced, wherever the link points.
  struct stat target;
  const bool known = stat(path, &target) == 0;
  const bool creates = !known && errno == ENOENT;
  // A FIFO that no reader has open would block the open, under the writers'
  // lock, for good: it is opened without waiting, and then written as usual.
  const int waits = known && S_ISFIFO(target.st_mode) ? O_NONBLOCK : 0;
  const int truncates = kControl == Control::kInPlace ? O_TRUNC : 0;
  const int fd = OpenAbove(path, O_WRONLY | O_CREAT | waits | truncates | O_CLOEXEC, 0777);
  if (fd < 0) return Fail("open", path);
  if (waits != 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      Fail("open", path);
      return CloseAfterFailure(fd);  // nothing written yet
    }
  }
  if (WriteProfile(fd, path, table, serialNum) != 0) return -1;
  if (!Synced(fd)) return WriteFailed(fd, path);
  if (CloseChecked(fd, path) != 0) return -1;
  return creates ? SyncDirectoryOfTarget(path) : 0;
}

// How far the staged write got: done, failed (reported), or given way to an
// in-place write.
enum class Staged { kDone, kFailed, kInPlace };

// Why a rewrite went in place, for the warning that says so.
struct InPlaceReason {
  char text[160];
};

Staged GoInPlace(InPlaceReason* why, const char* what) {
  std::snprintf(why->text, sizeof why->text, "%s (%s)", what, std::strerror(errno));
  return Staged::kInPlace;
}

// A directory that the writer may not create files in, or a read-only one
// under a writable bind-mounted profile: the profile itself may still take the
// write.
bool NoFileCanBeMadeBeside() { return errno == EACCES || errno == EPERM || errno == EROFS; }

// Where a cut or a failed rename may still leave the staging file: whatever is
// found there is removed, never followed or reused, and the new one is created
// exclusively, owner-only: until it has the old profile's owner, attributes
// and mode, no one else may open it (with a default ACL too, whose entries
// the mode masks).
// A name that fits the file system but leaves no room for ".new" is written
// in place too, with a warning that says so.
Staged CreateStaging(const char* path, const char* staging, int* pFd, InPlaceReason* why) {
  if (unlink(staging) != 0 && errno != ENOENT) {
    if (NoFileCanBeMadeBeside()) return GoInPlace(why, "its directory takes no new file");
    if (errno == ENAMETOOLONG) return GoInPlace(why, "its name with \".new\" added is too long");
    Fail("remove", staging);
    return Staged::kFailed;
  }
  *pFd = OpenAbove(staging, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (*pFd >= 0) return Staged::kDone;
  if (NoFileCanBeMadeBeside()) return GoInPlace(why, "its directory takes no new file");
  if (errno == ENAMETOOLONG) return GoInPlace(why, "its name with \".new\" added is too long");
  Fail("open", path);
  return Staged::kFailed;
}

// An attribute list or value of the size the kernel gives now, in a buffer
// of the caller's to free. A list or value that grows between the two calls
// is asked for again. Returns its size, or -1 with errno set.
template <typename Get>
ssize_t GetSized(Get get, char** pBuffer) {
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size <= 0) return size;
    char* buffer = static_cast<char*>(std::realloc(*pBuffer, size > 0 ? size : 1));
    if (buffer == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    *pBuffer = buffer;
    const ssize_t got = get(buffer, static_cast<std::size_t>(size));
    if (got >= 0 || errno != ERANGE) return got;
  }
}

// Gives the staging file the old profile's extended attributes, as many as
// the writer can read, of any size (its POSIX ACL, user.* attributes, a
// security label; trusted.* only for a writer with CAP_SYS_ADMIN): the ACL
// it inherited from a default ACL goes first, so that an old profile without
// an ACL gets none. One that cannot be set there makes the rewrite go in
// place, where the profile keeps them (but for the set-ID bits and file
// capabilities, which the kernel drops on any write); a failure to read them
// is a failed write.
Staged CopyAttributes(int fd, const char* path, InPlaceReason* why) {
  if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return GoInPlace(why, "the new file's inherited ACL cannot be removed");
  }
  char* names = nullptr;
  char* value = nullptr;
  Staged copied = Staged::kDone;
  const ssize_t listed =
      GetSized([&](char* buffer, std::size_t size) { return llistxattr(path, buffer, size); },
               &names);
  if (listed < 0 && errno != ENOTSUP) {  // ENOTSUP: the file system keeps none
    Fail("write", path);
    copied = Staged::kFailed;
  }
  for (const char* name = names; listed > 0 && name < names + listed;
       name += std::strlen(name) + 1) {
    const ssize_t size = GetSized(
        [&](char* buffer, std::size_t room) { return lgetxattr(path, name, buffer, room); },
        &value);
    if (size < 0 && errno == ENODATA) continue;  // removed since it was listed
    if (size < 0) {
      Fail("write", path);
      copied = Staged::kFailed;
      break;
    }
    if (fsetxattr(fd, name, value, static_cast<std::size_t>(size), 0) != 0) {
      const int error = errno;
      char what[96];
      std::snprintf(what, sizeof what, "its attribute %.40s cannot be set on a new file", name);
      errno = error;
      copied = GoInPlace(why, what);
      break;
    }
  }
  const int error = errno;
  std::free(names);
  std::free(value);
  errno = error;
  return copied;
}

// The calling thread's umask (a thread that unshared its file-system
// attributes has its own), which only the kernel's status line tells without
// changing it; where /proc is not mounted, or the kernel is older than 4.7,
// the brief change to read it hides everything from another thread's new
// file.
mode_t CurrentUmask() {
  const int fd = OpenAbove("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char status[2048];
    const ssize_t n = read(fd, status, sizeof status - 1);
    close(fd);  // read only: nothing to lose
    status[n > 0 ? n : 0] = '\0';
    const char* line = std::strstr(status, "\nUmask:");
    if (line != nullptr) return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
  }
  const mode_t mask = umask(0777);
  umask(mask);
  return mask;
}

// A first profile ends as a plain create with mode 0777 would have left it:
// the directory's default ACL when it has one, else 0777 less the umask.
bool GiveNewFileMode(int fd, int dirFd) {
  char* acl = nullptr;
  const ssize_t size = GetSized(
      [&](char* buffer, std::size_t room) { return fgetxattr(dirFd, kDefaultAcl, buffer, room); },
      &acl);
  if (size >= 0) {
    const bool given = fsetxattr(fd, kAccessAcl, acl, static_cast<std::size_t>(size), 0) == 0;
    const int error = errno;
    std::free(acl);
    errno = error;
    return given;
  }
  std::free(acl);
  if (errno != ENODATA && errno != ENOTSUP) return false;
  return fchmod(fd, 0777 & ~CurrentUmask()) == 0;
}

// Gives the staging file the old profile's owner, group, extended attributes
// and only then its mode, syncs and closes it. A profile that someone else
// owns keeps its owner only through that owner's own file: it is then written
// in place, as is one whose attributes cannot all be copied. The mode comes
// last and from the old mode: it also sets an ACL's mask back to the old one.
Staged FinishStaging(int fd, int dirFd, const char* path, const struct stat* old,
                     InPlaceReason* why) {
  if (old != nullptr && fchown(fd, old->st_uid, old->st_gid) != 0) {
    const bool not_owner = errno == EPERM;
    if (not_owner) {
      CloseAfterFailure(fd);  // nothing of the profile's is in it yet
      return GoInPlace(why, "a new file cannot have its owner and group");
    }
    WriteFailed(fd, path);
    return Staged::kFailed;
  }
  if (old != nullptr) {
    const Staged copied = CopyAttributes(fd, path, why);
    if (copied != Staged::kDone) {
      CloseAfterFailure(fd);
      return copied;
    }
  }
  const bool moded =
      old != nullptr ? fchmod(fd, old->st_mode & 07777) == 0 : GiveNewFileMode(fd, dirFd);
  if (!moded || !(kControl == Control::kNoStagingSync || Synced(fd))) {
    WriteFailed(fd, path);
    return Staged::kFailed;
  }
  return CloseChecked(fd, path) == 0 ? Staged::kDone : Staged::kFailed;
}

Staged Replace(const char* staging, const char* path, InPlaceReason* why) {
  if (rename(staging, path) == 0) return Staged::kDone;
  // A bind-mounted profile, or one on another file system than its directory,
  // cannot be replaced; it can be written.
  if (errno == EBUSY || errno == EXDEV) return GoInPlace(why, "it cannot be replaced by a rename");
  Fail("write", path);
  return Staged::kFailed;
}

// The new profile goes to a staging file beside the old one, is synced, and
// then renamed over it: until the rename the old profile is whole, after it
// the new one is. The directory sync makes the rename durable.
std::int32_t WriteStaged(const char* path, int lockFd, const struct stat* old,
                         const CPLDParam& table, std::int32_t serialNum) {
  char staging[PATH_MAX];
  std::snprintf(staging, sizeof staging, "%s%s", path, kCPLDParamStagingSuffix);
  int fd = -1;
  InPlaceReason why;
  Staged step = CreateStaging(path, staging, &fd, &why);
  if (step == Staged::kDone) {
    if (WriteProfile(fd, path, table, serialNum) != 0) {
      step = Staged::kFailed;
    } else {
      step = FinishStaging(fd, lockFd, path, old, &why);
    }
    if (step == Staged::kDone) step = Replace(staging, path, &why);
    // Only the staging file this writer created is removed; after the rename
    // there is none.
    if (step != Staged::kDone) {
      const int error = errno;
      unlink(staging);
      errno = error;
    }
  }
  // Said once the write is done, and only over an old profile, which a cut
  // during that write would have damaged.
  if (step == Staged::kInPlace) {
    if (WriteInPlace(path, table, serialNum) != 0) return -1;
    if (old != nullptr) {
      Report(CPLD_PARAM_LOG_WARNING, "write", path,
             "wrote %s in place, not safe against a power cut: %s", path,
             why.text);
    }
    return 0;
  }
  if (step == Staged::kFailed) return -1;
  if (kControl == Control::kNoDirectorySync) return 0;
  if (!Synced(lockFd)) return Fail("write", path);
  return 0;
}

std::int32_t NullArgument(const char* message) {
  errno = EINVAL;
  Report(CPLD_PARAM_LOG_ERROR, nullptr, nullptr, "%s", message);
  return -1;
}

std::int32_t NullTable() { return NullArgument("pCPLDParam is NULL!\n"); }

}  // namespace

const char* CPLDParamDefaultFile(void) { return kDefaultPath; }

std::int32_t WriteCPLDParamFileLocked(const char* path, int lockFd, const CPLDParam* pCPLDParam,
                                      std::int32_t serialNum) {
  const NoCancellation no_cancellation;
  if (pCPLDParam == nullptr) return NullTable();
  if (CPLDParamPathRefused(path)) return -1;
  struct stat st;
  if (lstat(path, &st) == 0) {
    // A symlink to a profile: the file it leads to is replaced, the link kept.
    char resolved[PATH_MAX];
    const char* target = S_ISLNK(st.st_mode) ? CPLDParamReplacedFile(path, resolved) : path;
    if (target != path && stat(target, &st) != 0) target = path;  // gone: through the link
    if (!S_ISREG(st.st_mode) || kControl == Control::kInPlace) {
      return WriteInPlace(path, *pCPLDParam, serialNum);
    }
    return WriteStaged(target, lockFd, &st, *pCPLDParam, serialNum);
  }
  if (errno != ENOENT) return Fail("open", path);
  if (kControl == Control::kInPlace) return WriteInPlace(path, *pCPLDParam, serialNum);
  return WriteStaged(path, lockFd, nullptr, *pCPLDParam, serialNum);
}

std::int32_t WriteCPLDParamFile(const char* path, const CPLDParam* pCPLDParam,
                                std::int32_t serialNum) {
  const NoCancellation no_cancellation;
  if (pCPLDParam == nullptr) return NullTable();
  int lock_fd = -1;
  if (LockCPLDParamFile(path, &lock_fd) != 0) return -1;
  if (WriteCPLDParamFileLocked(path, lock_fd, pCPLDParam, serialNum) != 0) {
    ReleaseCPLDParamLock(lock_fd);
    return -1;
  }
  return UnlockCPLDParamFile(path, lock_fd);
}

std::int32_t ReadCPLDParamFile(const char* path, CPLDParam* pCPLDParam, std::int32_t* serialNum) {
  const NoCancellation no_cancellation;
  if (pCPLDParam == nullptr) return NullTable();
  if (path == nullptr) return NullArgument("path is NULL!\n");
  if (CPLDParamPathNamesNoFile(path)) {
    errno = EINVAL;
    return Fail("open", path);
  }
  const int fd = OpenAbove(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open", path);
  struct stat st;
  const bool stream = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));

  unsigned char header[kHeaderSize];
  if (!ReadExactly(fd, stream, header, kHeaderSize)) return ReadFailed(fd, 817, path);
  if (serialNum != nullptr) {
    *serialNum = static_cast<std::int32_t>(DecodeFixed32(header + kSerialNumOffset));
  }
  const std::uint32_t count = CountedRecords(DecodeFixed32(header + kCountOffset));

  unsigned char index_block[kBlockSize];
  unsigned char value_block[kBlockSize];
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!ReadExactly(fd, stream, index_block, kBlockSize)) return ReadFailed(fd, 833, path);
    if (!ReadExactly(fd, stream, value_block, kBlockSize)) return ReadFailed(fd, 842, path);
    // A slot the table cannot hold is skipped; the file format allows it.
    const std::uint32_t slot = DecodeFixed32(index_block);
    if (slot < kSlotCount) (*pCPLDParam)[slot] = DecodeFixed32(value_block);
  }
  return CloseChecked(fd, path);
}

std::int32_t UpdateCPLDParamFileLocked(const char* path, int lockFd, CPLDParamUpdate update,
                                       void* context) {
  const NoCancellation no_cancellation;
  if (update == nullptr) return NullArgument("update is NULL!\n");
  CPLDParam table{};
  std::int32_t serialNum = 0;
  if (ReadCPLDParamFile(path, &table, &serialNum) != 0) return -1;
  const std::int32_t status = update(&table, &serialNum, context);
  if (status != 0) return status;
  return WriteCPLDParamFileLocked(path, lockFd, &table, serialNum);
}

std::int32_t UpdateCPLDParamFile(const char* path, CPLDParamUpdate update, void* context) {
  const NoCancellation no_cancellation;
  if (update == nullptr) return NullArgument("update is NULL!\n");
  int lock_fd = -1;
  if (LockCPLDParamFile(path, &lock_fd) != 0) return -1;
  const std::int32_t status = UpdateCPLDParamFileLocked(path, lock_fd, update, context);
  if (status != 0) {
    ReleaseCPLDParamLock(lock_fd);
    return status;
  }
  return UnlockCPLDParamFile(path, lock_fd);
}

std::int32_t WriteCPLDParam(const CPLDParam* pCPLDParam, std::int32_t serialNum) {
  return WriteCPLDParamFile(kDefaultPath, pCPLDParam, serialNum);
}

std::int32_t ReadCPLDParam(CPLDParam* pCPLDParam) {
  return ReadCPLDParamFile(kDefaultPath, pCPLDParam, nullptr);
}
