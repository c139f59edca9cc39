// SPDX-License-Identifier: MIT
#include "param_store/profile_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "param_store/monotonic_clock.h"
#include "param_store/store_calls.h"

using namespace cpld_param_internal;

// Linux 3.15 and later: locks of an open file description, which the
// threads of one program see of each other. Every architecture has these
// numbers; a C library whose headers lack them passes them through.
#ifndef F_OFD_GETLK
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#endif

namespace {

constexpr std::uint32_t kDefaultWaitMs = 10000;
std::uint32_t g_wait_ms = kDefaultWaitMs;

// The sleeps between a waiter's tries: a writer holds the lock for about a
// millisecond, so the first tries come soon; then every 10 ms, well within
// the time a writer gives way to a waiter, at a few microseconds of CPU a
// try.
constexpr long kFirstPausesNs[] = {1000000L, 2000000L, 5000000L};
constexpr long kPauseNs = 10000000L;
// How long a writer about to take the lock gives way to marked waiters, and
// how often it looks whether they are still there.
constexpr long long kGiveWayNs = 5 * kPauseNs;
constexpr long kGiveWayCheckNs = 1000000L;

// A waiter marks that it waits with a read lock of fcntl's, which is apart
// from flock's, on one byte of the directory, far beyond any offset a program
// would lock in a directory (and within a 32-bit offset). Read locks never
// conflict with each other, so every waiter marks the same byte; a writer's
// probe for a write lock there finds any of them. The mark is of the open
// directory the waiter locks, and is cleared when the wait ends: a child
// forked meanwhile shares the open directory, and with it the mark, but only
// until then.
constexpr off_t kWaitMark = 1L << 30;

// Kernels before 3.15 have only locks of the process: another thread's close
// of the directory drops them, and a process never sees its own. There a
// waiter marks again before each try, and a writer also gives way to this
// process's waiting threads, counted here, whatever profile they wait for.
int g_waiting_threads = 0;

void Sleep(long ns) {
  const timespec pause = {0, ns};
  nanosleep(&pause, nullptr);  // a signal only shortens it
}

struct flock WaitMark(short type) {
  struct flock mark = {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = kWaitMark;
  mark.l_len = 1;
  return mark;
}

// Sets (F_RDLCK) or clears (F_UNLCK) the mark on fd; best effort, since
// without it a waiter only tries.
void Mark(int fd, short type) {
  struct flock mark = WaitMark(type);
  if (fcntl(fd, F_OFD_SETLK, &mark) == 0 || errno != EINVAL) return;
  mark = WaitMark(type);
  fcntl(fd, F_SETLK, &mark);
}

// Whether a waiter has its mark on fd's directory.
bool SomeoneWaits(int fd) {
  struct flock probe = WaitMark(F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &probe) == 0) return probe.l_type != F_UNLCK;
  if (errno != EINVAL) return false;
  if (__atomic_load_n(&g_waiting_threads, __ATOMIC_RELAXED) > 0) return true;
  probe = WaitMark(F_WRLCK);
  return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Before it takes the lock, a writer waits while a waiter has its mark, for
// kGiveWayNs at most and never past deadline: the waiter's next try then finds
// the lock free, where a writer that writes again and again would otherwise
// take it between nearly all of them.
void GiveWayToWaiters(int fd, long long deadline) {
  const long long start = MonotonicNs();
  const long long until = deadline - start < kGiveWayNs ? deadline : start + kGiveWayNs;
  for (long long now = start; now < until && SomeoneWaits(fd); now = MonotonicNs()) {
    Sleep(until - now < kGiveWayCheckNs ? static_cast<long>(until - now) : kGiveWayCheckNs);
  }
}

enum class LockWait { kLocked, kTimedOut, kFailed };

// Tries the lock, marked as waiting, and sleeps between tries, until it is
// taken or deadline has passed; the last sleep ends at deadline. The mark is
// gone when this returns.
LockWait TryUntil(int fd, long long deadline) {
  __atomic_add_fetch(&g_waiting_threads, 1, __ATOMIC_RELAXED);
  LockWait waited = LockWait::kLocked;
  for (std::size_t tries = 0;; ++tries) {
    Mark(fd, F_RDLCK);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      waited = LockWait::kFailed;
      break;
    }
    const long long left = deadline - MonotonicNs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      waited = LockWait::kTimedOut;
      break;
    }
    const long pause =
        tries < sizeof kFirstPausesNs / sizeof kFirstPausesNs[0] ? kFirstPausesNs[tries] : kPauseNs;
    Sleep(left < pause ? static_cast<long>(left) : pause);
  }
  const int error = errno;
  Mark(fd, F_UNLCK);
  __atomic_sub_fetch(&g_waiting_threads, 1, __ATOMIC_RELAXED);
  errno = error;
  return waited;
}

// Takes fd's lock within wait_ms of start: after giving way to waiters, at
// once if it is free, else by trying again and again.
LockWait TakeLock(int fd, long long start, std::uint32_t wait_ms) {
  const long long deadline = start + static_cast<long long>(wait_ms) * 1000000LL;
  GiveWayToWaiters(fd, deadline);
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockWait::kLocked;
  if (errno != EWOULDBLOCK) return LockWait::kFailed;
  if (wait_ms == 0) {
    errno = ETIMEDOUT;
    return LockWait::kTimedOut;
  }
  return TryUntil(fd, deadline);
}

// The timeout's line, which says how long this writer waited.
std::int32_t TimedOut(const char* path, std::uint32_t wait_ms) {
  if (wait_ms == 0) {
    Report(CPLD_PARAM_LOG_ERROR, "lock", path,
           "lock %s failed: another writer holds it, and this writer was set not to wait!", path);
    return -1;
  }
  const unsigned whole = wait_ms / 1000;
  const unsigned part = wait_ms % 1000;
  char waited[32];
  if (part == 0) {
    std::snprintf(waited, sizeof waited, "%u second%s", whole, whole == 1 ? "" : "s");
  } else {
    std::snprintf(waited, sizeof waited, "%u.%03u seconds", whole, part);
  }
  Report(CPLD_PARAM_LOG_ERROR, "lock", path,
         "lock %s failed: another writer kept it for all the %s this writer waited!", path, waited);
  return -1;
}

}  // namespace

std::uint32_t CPLDParamSetLockWait(std::uint32_t milliseconds) {
  return __atomic_exchange_n(&g_wait_ms, milliseconds, __ATOMIC_RELAXED);
}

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

const char* CPLDParamReplacedFile(const char* path, char* resolved) {
  struct stat st;
  if (realpath(path, resolved) == nullptr || stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) ||
      std::strlen(resolved) + sizeof kCPLDParamStagingSuffix > PATH_MAX) {
    return path;
  }
  return resolved;
}

bool CPLDParamPathTooLong(const char* path) {
  return std::strlen(path) + sizeof kCPLDParamStagingSuffix > PATH_MAX;
}

// A null path, one that names no file, or one too long for its staging name:
// EINVAL or ENAMETOOLONG, before anything is touched.
bool CPLDParamPathRefused(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    Report(CPLD_PARAM_LOG_ERROR, nullptr, nullptr, "path is NULL!");
    return true;
  }
  if (CPLDParamPathNamesNoFile(path)) {
    errno = EINVAL;
  } else if (CPLDParamPathTooLong(path)) {
    errno = ENAMETOOLONG;
  } else {
    return false;
  }
  Fail("open", path);
  return true;
}

std::int32_t LockCPLDParamFile(const char* path, int* pLockFd) {
  const NoCancellation no_cancellation;
  const long long start = MonotonicNs();
  const std::uint32_t wait_ms = __atomic_load_n(&g_wait_ms, __ATOMIC_RELAXED);
  const int caller_error = errno;
  if (CPLDParamPathRefused(path)) return -1;
  // Only a symlink needs resolving: one call tells.
  char resolved[PATH_MAX];
  char byte;
  const char* replaced =
      readlink(path, &byte, 1) >= 0 ? CPLDParamReplacedFile(path, resolved) : path;
  char dir[PATH_MAX];
  CPLDParamDirectoryOf(replaced, dir);
  const int fd = OpenAbove(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open", path);
  const LockWait waited = TakeLock(fd, start, wait_ms);
  if (waited != LockWait::kLocked) {
    if (waited == LockWait::kTimedOut) {
      TimedOut(path, wait_ms);
    } else {
      Fail("lock", path);
    }
    return CloseAfterFailure(fd);
  }
  *pLockFd = fd;
  errno = caller_error;
  return 0;
}

std::int32_t UnlockCPLDParamFile(const char* path, int lockFd) {
  const NoCancellation no_cancellation;
  if (flock(lockFd, LOCK_UN) != 0) {
    Fail("close", path);
    return CloseAfterFailure(lockFd);
  }
  return CloseChecked(lockFd, path);
}

void ReleaseCPLDParamLock(int lockFd) {
  const NoCancellation no_cancellation;
  const int error = errno;
  flock(lockFd, LOCK_UN);  // a second failure adds nothing to the first
  CloseAfterFailure(lockFd);
  errno = error;
}
