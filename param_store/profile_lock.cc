// SPDX-License-Identifier: MIT
#include "param_store/profile_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "param_store/store_calls.h"

using namespace cpld_param_internal;

namespace {

// How long a writer waits for another one before it gives up.
constexpr long long kLockWaitNs = 10 * 1000000000LL;
// The waiting thread only sleeps in flock and writes one word.
constexpr std::size_t kWaiterStackBytes = 64 * 1024;

long long NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// What poll may wait of what is left until deadline, in milliseconds: about
// left / 2^20 ns, a little short (a 64-bit division would need the compiler's
// support library on a 32-bit camera), and at least 1 while any is left; the
// caller polls again until none is.
int MsLeft(long long deadline) {
  const long long left = deadline - NowNs();
  return left <= 0 ? 0 : static_cast<int>(left >> 20) + 1;
}

// A wait that times out leaves its thread sleeping in flock until the holder
// lets go; while one does, later waits of the process poll instead of
// starting another. However often a program retries against a holder that
// never lets go, it keeps at most one such thread, with its two descriptors.
int g_abandoned_waiters = 0;

// Who is done with a Waiter: the thread, once it has the lock (the caller
// then takes its word and frees it), or the caller, once it gives up (the
// thread then frees it).
enum WaiterState { kWaiting, kFinished, kAbandoned };

struct Waiter {
  // A second descriptor of the caller's open directory: the flock it takes
  // belongs to the open file, so it is the caller's lock. After a timeout the
  // caller has closed its own, and closing this one lets the lock go.
  int lock_fd;
  int done_fd;  // the caller reads 0, or flock's errno, from the other end
  int state;    // a WaiterState, changed only by compare-and-swap
};

bool Claim(Waiter* waiter, int state) {
  int waiting = kWaiting;
  return __atomic_compare_exchange_n(&waiter->state, &waiting, state, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

void* SleepInFlock(void* argument) {
  Waiter* waiter = static_cast<Waiter*>(argument);
  const int lock_fd = waiter->lock_fd;
  const int done_fd = waiter->done_fd;
  int error = 0;
  while (flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  const bool abandoned = !Claim(waiter, kFinished);
  if (abandoned) {
    free(waiter);
  } else {
    const ssize_t written = write(done_fd, &error, sizeof error);
    (void)written;  // the caller is waiting for it: the pipe has room
  }
  close(done_fd);
  close(lock_fd);  // after a timeout, lets the lock go
  if (abandoned) __atomic_sub_fetch(&g_abandoned_waiters, 1, __ATOMIC_ACQ_REL);
  return nullptr;
}

enum class LockWait { kLocked, kTimedOut, kFailed };

// Starts the thread that sleeps in flock for fd, every signal blocked from
// its first instruction, so that no signal of the caller's reaches it.
// Returns the descriptor it reports on, and its Waiter in *pWaiter, or -1.
int StartWaiter(int fd, Waiter** pWaiter) {
  int done[2];
  if (pipe2(done, O_CLOEXEC) != 0) return -1;
  done[0] = AboveStandardStreams(done[0]);
  done[1] = AboveStandardStreams(done[1]);
  const int lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  Waiter* waiter = static_cast<Waiter*>(malloc(sizeof(Waiter)));
  int error = done[0] < 0 || done[1] < 0 || lock_fd < 0 ? errno : waiter == nullptr ? ENOMEM : 0;
  pthread_attr_t attributes;
  if (error == 0) error = pthread_attr_init(&attributes);
  if (error == 0) {
    sigset_t all;
    sigfillset(&all);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWaiterStackBytes);
    error = pthread_attr_setsigmask_np(&attributes, &all);
    if (error == 0) {
      *waiter = {lock_fd, done[1], kWaiting};
      pthread_t thread;
      error = pthread_create(&thread, &attributes, SleepInFlock, waiter);
    }
    pthread_attr_destroy(&attributes);
  }
  if (error == 0) {
    *pWaiter = waiter;
    return done[0];
  }
  for (int unused : {done[0], done[1], lock_fd}) {
    if (unused >= 0) close(unused);
  }
  free(waiter);
  errno = error;
  return -1;
}

// While an earlier wait's thread still sleeps in flock: tries 10 ms apart
// for the whole of the wait.
LockWait PollForLock(int fd) {
  const long long deadline = NowNs() + kLockWaitNs;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockWait::kLocked;
    if (errno != EWOULDBLOCK && errno != EINTR) return LockWait::kFailed;
    const int left = MsLeft(deadline);
    if (left == 0) {
      errno = ETIMEDOUT;
      return LockWait::kTimedOut;
    }
    poll(nullptr, 0, left < 10 ? left : 10);
  }
}

// Waits up to kLockWaitNs for the thread that sleeps in flock, so that this
// waiter is served the moment the lock is free rather than polling and losing
// every race to a busy writer. The caller's signals go to the caller's own
// threads and handlers, untouched: one that interrupts the wait only shortens
// a poll, whose timeout is what is left of the wait.
LockWait WaitForLock(int fd) {
  if (__atomic_load_n(&g_abandoned_waiters, __ATOMIC_ACQUIRE) > 0) return PollForLock(fd);
  Waiter* waiter = nullptr;
  const int done = StartWaiter(fd, &waiter);
  if (done < 0) return LockWait::kFailed;
  const long long deadline = NowNs() + kLockWaitNs;
  for (;;) {
    const int left = MsLeft(deadline);
    pollfd report = {done, POLLIN, 0};
    const int ready = poll(&report, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) break;
    if (ready == 0 && left > 0) continue;  // woken a little early: the time is not up
    // Out of time (or poll failed): give up, unless the thread has just
    // taken the lock; then its word is on its way.
    const int error = ready == 0 ? ETIMEDOUT : errno;
    __atomic_add_fetch(&g_abandoned_waiters, 1, __ATOMIC_ACQ_REL);
    if (Claim(waiter, kAbandoned)) {
      CloseAfterFailure(done);
      errno = error;
      return ready == 0 ? LockWait::kTimedOut : LockWait::kFailed;
    }
    __atomic_sub_fetch(&g_abandoned_waiters, 1, __ATOMIC_ACQ_REL);
    break;
  }
  int error = EIO;
  ssize_t got;
  while ((got = read(done, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  free(waiter);
  if (got != static_cast<ssize_t>(sizeof error)) error = got < 0 ? errno : EIO;
  CloseAfterFailure(done);  // a pipe's close reports nothing
  errno = error;
  return error == 0 ? LockWait::kLocked : LockWait::kFailed;
}

}  // namespace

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

// A path that names no file, or one too long for its staging name: EINVAL
// or ENAMETOOLONG, before anything is touched.
bool CPLDParamPathRefused(const char* path) {
  if (CPLDParamPathNamesNoFile(path)) {
    errno = EINVAL;
  } else if (std::strlen(path) + sizeof kCPLDParamStagingSuffix > PATH_MAX) {
    errno = ENAMETOOLONG;
  } else {
    return false;
  }
  Fail("open %s failed!\n", path);
  return true;
}

std::int32_t LockCPLDParamFile(const char* path, int* pLockFd) {
  if (CPLDParamPathRefused(path)) return -1;
  char dir[PATH_MAX];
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
