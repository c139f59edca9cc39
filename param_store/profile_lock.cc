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
constexpr long long kLockWaitMs = 10000;
// The waiting thread only sleeps in flock and writes one word.
constexpr std::size_t kWaiterStackBytes = 64 * 1024;

long long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// What the waiting thread owns, and frees when it is done.
struct Waiter {
  // A second descriptor of the caller's open directory: the flock it takes
  // belongs to the open file, so it is the caller's lock. After a timeout the
  // caller has closed its own, and closing this one lets the lock go.
  int lock_fd;
  int done_fd;  // writes 0, or flock's errno, to the caller
};

void* SleepInFlock(void* argument) {
  Waiter* waiter = static_cast<Waiter*>(argument);
  int error = 0;
  while (flock(waiter->lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  // After a timeout no one reads: the write fails with EPIPE, and the
  // SIGPIPE it raises stays blocked on this thread and ends with it.
  const ssize_t written = write(waiter->done_fd, &error, sizeof error);
  (void)written;
  close(waiter->done_fd);
  close(waiter->lock_fd);
  free(waiter);
  return nullptr;
}

enum class LockWait { kLocked, kTimedOut, kFailed };

// Starts the thread that sleeps in flock for fd, every signal blocked from
// its first instruction, so that no signal of the caller's reaches it. Returns
// the descriptor it reports on, or -1.
int StartWaiter(int fd) {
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
      waiter->lock_fd = lock_fd;
      waiter->done_fd = done[1];
      pthread_t thread;
      error = pthread_create(&thread, &attributes, SleepInFlock, waiter);
    }
    pthread_attr_destroy(&attributes);
  }
  if (error == 0) return done[0];
  for (int unused : {done[0], done[1], lock_fd}) {
    if (unused >= 0) close(unused);
  }
  free(waiter);
  errno = error;
  return -1;
}

// Waits up to kLockWaitMs for the thread that sleeps in flock, so that this
// waiter is served the moment the lock is free rather than polling and losing
// every race to a busy writer. The caller's signals go to the caller's own
// threads and handlers, untouched: one that interrupts the wait only shortens
// a poll.
LockWait WaitForLock(int fd) {
  const int done = StartWaiter(fd);
  if (done < 0) return LockWait::kFailed;
  const long long deadline = NowMs() + kLockWaitMs;
  LockWait result = LockWait::kTimedOut;
  for (;;) {
    const long long left = deadline - NowMs();
    pollfd report = {done, POLLIN, 0};
    const int ready = poll(&report, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      errno = ETIMEDOUT;
      break;
    }
    int error = EIO;
    if (ready < 0 || read(done, &error, sizeof error) != static_cast<ssize_t>(sizeof error)) {
      result = LockWait::kFailed;
      break;
    }
    result = error == 0 ? LockWait::kLocked : LockWait::kFailed;
    errno = error;
    break;
  }
  CloseAfterFailure(done);  // keeps errno; a pipe's close reports nothing
  return result;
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
