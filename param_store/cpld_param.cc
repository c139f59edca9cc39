// SPDX-License-Identifier: MIT
#include "param_store/cpld_param.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
static_assert(kSlotCount == profile_format::kTableSlots, "one table size");

bool WriteExactly(int fd, const unsigned char* data, std::size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

// A regular file is read in one call per block: a short read is its end. A
// pipe or FIFO delivers what its writer has written so far, so a short read
// there is followed by the next one until the block is whole or the writer is
// gone.
bool ReadExactly(int fd, bool stream, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  do {
    const ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR && stream) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  } while (stream && done < size);
  return done == size;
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

// Keeps a descriptor of ours off 0, 1 and 2: in a process that runs with one
// of them closed, open() returns it, and then a message meant for stderr, or
// a prompt meant for stdout, would land in the profile.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

int OpenAbove(const char* path, int flags, mode_t mode = 0) {
  return AboveStandardStreams(open(path, flags, mode));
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

// Syncs the directory that holds the file path resolves to.
std::int32_t SyncDirectoryOfTarget(const char* path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return Fail("write %s failed!\n", path);
  char* last = std::strrchr(resolved, '/');
  last[last == resolved ? 1 : 0] = '\0';
  const int dir = OpenAbove(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail("write %s failed!\n", path);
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
  const int fd = OpenAbove(path, O_WRONLY | O_CREAT | waits | O_CLOEXEC, 0777);
  if (fd < 0) return Fail("open %s failed!\n", path);
  if (waits != 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      close(fd);  // nothing written yet
      return Fail("open %s failed!\n", path);
    }
  }
  if (WriteProfile(fd, path, table, serialNum) != 0) return -1;
  if (!Synced(fd)) return WriteFailed(fd, path);
  if (CloseChecked(fd, path) != 0) return -1;
  return creates ? SyncDirectoryOfTarget(path) : 0;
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
  *pFd = OpenAbove(staging, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
  if (*pFd >= 0) return Staged::kDone;
  if (NoFileCanBeMadeBeside()) return Staged::kInPlace;
  Fail("open %s failed!\n", path);
  return Staged::kFailed;
}

// Copies every extended attribute of the old profile (its POSIX ACL,
// user.* attributes, a security label) to the staging file. One that cannot
// be set there makes the rewrite go in place, where the profile keeps them
// all; a failure to read them is a failed write.
Staged CopyAttributes(int fd, const char* path) {
  char names[4096];
  char value[4096];
  const ssize_t listed = llistxattr(path, names, sizeof names);
  if (listed < 0) {
    if (errno == ENOTSUP) return Staged::kDone;  // the file system keeps none
    if (errno == ERANGE) return Staged::kInPlace;
    Fail("write %s failed!\n", path);
    return Staged::kFailed;
  }
  for (const char* name = names; name < names + listed; name += std::strlen(name) + 1) {
    const ssize_t size = lgetxattr(path, name, value, sizeof value);
    if (size < 0 && errno == ERANGE) return Staged::kInPlace;
    if (size < 0) {
      Fail("write %s failed!\n", path);
      return Staged::kFailed;
    }
    if (fsetxattr(fd, name, value, static_cast<std::size_t>(size), 0) != 0) {
      return Staged::kInPlace;
    }
  }
  return Staged::kDone;
}

// Gives the staging file the old profile's owner, group, extended attributes
// and mode, syncs and closes it. A profile that someone else owns keeps its
// owner only through that owner's own file: it is then written in place, as
// is one whose attributes cannot all be copied. The mode comes last and from
// the old mode: it also sets an ACL's mask back to the old one.
Staged FinishStaging(int fd, const char* path, const struct stat* old) {
  if (old != nullptr && fchown(fd, old->st_uid, old->st_gid) != 0) {
    const bool not_owner = errno == EPERM;
    close(fd);
    if (not_owner) return Staged::kInPlace;
    Fail("write %s failed!\n", path);
    return Staged::kFailed;
  }
  if (old != nullptr) {
    const Staged copied = CopyAttributes(fd, path);
    if (copied != Staged::kDone) {
      close(fd);
      return copied;
    }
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

enum class LockWait { kLocked, kTimedOut, kFailed };

// A SIGALRM that is not our timer's, kept for the caller's own disposition.
// Our timer's carry the address of g_wait_tick; a caller's timer or alarm()
// cannot.
volatile std::sig_atomic_t g_foreign_alarm = 0;
char g_wait_tick;

void OnWaitAlarm(int, siginfo_t* info, void*) {
  if (info->si_value.sival_ptr != &g_wait_tick) g_foreign_alarm = 1;
}

// Blocks in flock until the holder lets go, so this waiter is woken the
// moment the lock is free rather than polling and losing every race to a
// busy writer. A timer of this thread's own interrupts the wait every 50 ms
// (a tick that fell just before the flock is not lost) until kLockWaitMs have
// passed. The caller's SIGALRM disposition, signal mask and alarm() stay its
// own: a SIGALRM of its own that arrives meanwhile is raised again after.
LockWait WaitForLock(int fd) {
  struct sigaction quiet = {};
  quiet.sa_sigaction = OnWaitAlarm;
  quiet.sa_flags = SA_SIGINFO;  // no SA_RESTART: the tick must end flock
  sigemptyset(&quiet.sa_mask);
  struct sigaction saved_action;
  sigset_t alarm_only, saved_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  g_foreign_alarm = 0;
  if (sigaction(SIGALRM, &quiet, &saved_action) != 0) return LockWait::kFailed;
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, &saved_mask);

  sigevent tick = {};
  tick.sigev_notify = SIGEV_THREAD_ID;
  tick.sigev_signo = SIGALRM;
  tick.sigev_value.sival_ptr = &g_wait_tick;
  tick._sigev_un._tid = gettid();
  timer_t timer;
  LockWait result = LockWait::kFailed;
  if (timer_create(CLOCK_MONOTONIC, &tick, &timer) == 0) {
    const itimerspec every_50ms = {{0, 50000000L}, {0, 50000000L}};
    if (timer_settime(timer, 0, &every_50ms, nullptr) == 0) {
      const long long deadline = NowMs() + kLockWaitMs;
      for (;;) {
        if (flock(fd, LOCK_EX) == 0) {
          result = LockWait::kLocked;
          break;
        }
        if (errno != EINTR) break;
        if (NowMs() >= deadline) {
          result = LockWait::kTimedOut;
          break;
        }
      }
    }
    timer_delete(timer);
  }
  // A tick may still be pending: take it here, under our own handler, before
  // the caller's disposition comes back.
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
  const timespec no_wait = {0, 0};
  siginfo_t pending;
  while (sigtimedwait(&alarm_only, &pending, &no_wait) == SIGALRM) {
    if (pending.si_value.sival_ptr != &g_wait_tick) g_foreign_alarm = 1;
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGALRM, &saved_action, nullptr);
  if (g_foreign_alarm) raise(SIGALRM);
  return result;
}

std::int32_t NullTable() {
  std::fputs("pCPLDParam is NULL!\n", stderr);
  return -1;
}

}  // namespace

const char* CPLDParamDefaultFile() { return kDefaultPath; }

// Writing to such a path would stage ".new" in some directory and rename
// over it.
bool CPLDParamPathNamesNoFile(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length == 0 || path[length - 1] == '/') return true;
  const char* last = std::strrchr(path, '/');
  last = last == nullptr ? path : last + 1;
  return std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0;
}

void CPLDParamDirectoryOf(const char* path, char* dir) {
  std::size_t end = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    dir[i] = path[i];
    if (path[i] == '/') end = i == 0 ? 1 : i;
  }
  if (end == 0) dir[end++] = '.';
  dir[end] = '\0';
}

std::int32_t LockCPLDParamFile(const char* path, int* pLockFd) {
  if (CPLDParamPathNamesNoFile(path)) return Fail("open %s failed!\n", path);
  char dir[PATH_MAX];
  if (std::strlen(path) + sizeof kStagingSuffix > sizeof dir) {
    return Fail("open %s failed!\n", path);
  }
  CPLDParamDirectoryOf(path, dir);
  const int fd = OpenAbove(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open %s failed!\n", path);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const LockWait waited = errno == EWOULDBLOCK ? WaitForLock(fd) : LockWait::kFailed;
    if (waited == LockWait::kTimedOut) {
      Fail("lock %s failed: another writer kept it for all the 10 seconds this writer "
           "waited!\n",
           path);
      return CloseAfterFailure(fd);
    }
    if (waited == LockWait::kFailed) {
      Fail("lock %s failed!\n", path);
      return CloseAfterFailure(fd);
    }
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
  if (CPLDParamPathNamesNoFile(path)) return Fail("open %s failed!\n", path);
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
  if (CPLDParamPathNamesNoFile(path)) return Fail("open %s failed!\n", path);
  const int fd = OpenAbove(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open %s failed!\n", path);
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

std::int32_t UpdateCPLDParamFileLocked(const char* path, int lockFd,
                                       std::int32_t (*update)(CPLDParam* table,
                                                              std::int32_t* serialNum,
                                                              void* context),
                                       void* context) {
  if (update == nullptr) {
    std::fputs("update is NULL!\n", stderr);
    return -1;
  }
  CPLDParam table{};
  std::int32_t serialNum = 0;
  if (ReadCPLDParamFile(path, &table, &serialNum) != 0) return -1;
  const std::int32_t status = update(&table, &serialNum, context);
  if (status != 0) return status;
  return WriteCPLDParamFileLocked(path, lockFd, &table, serialNum);
}

std::int32_t UpdateCPLDParamFile(const char* path,
                                 std::int32_t (*update)(CPLDParam* table, std::int32_t* serialNum,
                                                        void* context),
                                 void* context) {
  int lock_fd = -1;
  if (LockCPLDParamFile(path, &lock_fd) != 0) return -1;
  const std::int32_t status = UpdateCPLDParamFileLocked(path, lock_fd, update, context);
  if (status != 0) {
    CloseAfterFailure(lock_fd);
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
