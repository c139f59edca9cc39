// SPDX-License-Identifier: MIT
#include "param_store/profile_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "param_store/kernel_call.h"
#include "param_store/store_calls.h"

using namespace cpld_param_internal;

// Linux's flag for waiting on a child with no exit signal; a C library whose
// headers do not spell it still passes it through to the kernel.
#ifndef __WCLONE
#define __WCLONE 0x80000000
#endif
#ifndef __WALL
#define __WALL 0x40000000
#endif

namespace {

// How long a writer waits for another one before it gives up.
constexpr long long kLockWaitNs = 10 * 1000000000LL;
// How often a wait that has no helper tries the lock.
constexpr long kRetryNs = 10 * 1000000L;
// How often a caller looks whether its helper is still there.
constexpr int kCheckMs = 100;
// How long one helper lives at most: it ends by itself then, and a wait with
// time left starts another.
constexpr long long kHelperLifeNs = 1000000000LL;
// How long after its life a helper may take to end by itself, and how often
// the caller looks meanwhile.
constexpr long long kHelperGraceNs = 100000000LL;
constexpr long kEndCheckNs = 1000000L;
// The helper's own stack, with a guard page below: it needs little, but
// where it calls the C library's syscall(), the dynamic linker's lazy
// binding may save the whole vector state there. With the few pages the
// kernel keeps for a process, all a wait costs in memory.
constexpr std::size_t kHelperStackBytes = 64 * 1024;
constexpr std::size_t kGuardBytes = 4096;
// How often the sleeper's alarm comes again after its life: one that came
// before the sleep began would leave it asleep.
constexpr long kAlarmAgainUs = 10000;
// What ps, top and pkill call the helper.
constexpr char kHelperName[] = "cpld_lock_wait";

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

void Sleep(long ns) {
  const timespec pause = {0, ns};
  nanosleep(&pause, nullptr);  // a signal only shortens it
}

// kBusy: another holds the lock, and there is time to try again.
enum class LockWait { kLocked, kTimedOut, kFailed, kBusy };

// One try of fd's lock, unless deadline has passed.
LockWait TryLock(int fd, long long deadline) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockWait::kLocked;
  if (errno != EWOULDBLOCK && errno != EINTR) return LockWait::kFailed;
  if (NowNs() < deadline) return LockWait::kBusy;
  errno = ETIMEDOUT;
  return LockWait::kTimedOut;
}

// A waiter that can only try the lock now and then would find it free only
// by chance while a writer takes it again and again, so it marks that it
// waits, and writers give way to the mark for a while before they take the
// lock. The mark is a read lock of fcntl's, which is apart from flock's, on
// one byte of the directory: the waiting thread's own, past kWaitMarks, far
// beyond any offset a program would lock in a directory (and within a 32-bit
// offset). The process's exit drops it, and a child never inherits it.
constexpr off_t kWaitMarks = 1L << 30;
constexpr long long kGiveWayNs = 5 * kRetryNs;

// Sets or clears this thread's mark; best effort, since without it a waiter
// only tries.
void MarkWaiting(int fd, bool waiting) {
  struct flock mark = {};
  mark.l_type = waiting ? F_RDLCK : F_UNLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = kWaitMarks + static_cast<off_t>(KernelCall(__NR_gettid));
  mark.l_len = 1;
  fcntl(fd, F_SETLK, &mark);
}

// Waits, for kGiveWayNs at most, while another process's waiter has its
// mark on fd's directory; its next try then finds the lock free.
void GiveWayToMarkedWaiters(int fd) {
  const long long until = NowNs() + kGiveWayNs;
  for (;;) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kWaitMarks;
    probe.l_len = 0;  // to the end
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || NowNs() >= until) return;
    Sleep(kEndCheckNs);
  }
}

// Tries kRetryNs apart until deadline, marked as waiting: the wait of a
// process that cannot start a helper (short of processes, descriptors or
// memory, or under an emulator that refuses the helper's clone).
LockWait RetryUntil(int fd, long long deadline) {
  for (;;) {
    // Again before each try: the close of any descriptor of the directory
    // in this process (another thread's write, say) drops the mark.
    MarkWaiting(fd, true);
    const LockWait tried = TryLock(fd, deadline);
    if (tried != LockWait::kBusy) {
      const int error = errno;
      MarkWaiting(fd, false);
      errno = error;
      return tried;
    }
    Sleep(kRetryNs);
  }
}

struct HelperJob {
  int lock_fd;    // the caller's open directory
  int report_fd;  // takes 0, or flock's errno
  pid_t parent;
  KernelTimer life;        // when the sleeper ends by itself, and again each 10 ms
  KernelAction interrupt;  // SIGALRM's handler, which ends the sleeper's flock
};

constexpr KernelSigset kAllButAlarm = KernelSigsetAllBut(SIGALRM);

#if defined(__clang__)
#define CPLD_UNINSTRUMENTED                                                         \
  __attribute__((no_sanitize("address", "undefined", "coverage"), no_stack_protector, \
                 no_instrument_function))
#elif __GNUC__ >= 12
#define CPLD_UNINSTRUMENTED                                                              \
  __attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage, \
                 no_stack_protector, no_instrument_function))
#else
#define CPLD_UNINSTRUMENTED                                                          \
  __attribute__((no_sanitize_address, no_sanitize_undefined, no_instrument_function, \
                 optimize("no-stack-protector")))
#endif

// The sleeper's alarm: it only makes its flock return EINTR.
CPLD_UNINSTRUMENTED void EndTheSleep(int) {}

// The helper: a process of its own that shares the caller's descriptor table
// (so it holds no file of the program's a second time) and, where the store
// can make its system calls straight to the kernel, the caller's memory (so
// that a program writing its memory during a wait pays for no copy of it):
// it makes no call but those, and writes nothing but its own stack. Every
// signal is blocked from its first instruction. It dies with the thread that
// started it, and ends by itself: the store never signals it, since another
// thread of the program may have reaped it meanwhile and its pid gone to
// another process.
//
// It is two processes. The first, the program's child, starts the second
// with vfork's flags and waits for it to end, in the kernel's vfork wait,
// where no stop takes hold: so the kernel never has a stop or a continue of
// the program's child to report to the program (SIGCHLD, CLD_STOPPED). The
// second, the sleeper, is the first one's child: its stops and its end are
// reported to the first alone, where every signal is blocked. It sleeps in
// flock, on the open directory, so the lock it takes is the caller's; its
// alarm ends the sleep at the end of its life (and comes again, should it
// have come before the sleep began); and before it ends it sends
// SIGCONT to its own process group, the two of them, which drops a stop
// someone sent the first meanwhile, unseen. The first then reaps the
// sleeper, and ends, reading nothing the sleeper may have written on the
// stack they share. Built with no instrumentation (sanitizers, coverage,
// profiling, the stack protector), which would write, or read, the calling
// thread's memory.
CPLD_UNINSTRUMENTED int SleepInFlock(void* argument) {
  const HelperJob& job = *static_cast<const HelperJob*>(argument);
  KernelCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (KernelCall(SYS_getppid) != job.parent) KernelCall(SYS_exit, 1);  // the caller is gone
  KernelCall(SYS_setpgid, 0, 0);  // no signal sent to the program's process group reaches it
  // A name of its own: what is aimed at the program by name misses it.
  KernelCall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kHelperName));
  const long first = KernelCall(SYS_getpid);
  // No new stack: the sleeper runs on this one while this process waits.
  const long sleeper = KernelCall(SYS_clone, CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, 0);
  if (sleeper != 0) {
    // The sleeper is gone, or never started: once it is reaped (its SIGCHLD
    // waits, blocked, with the end of this process), this one ends.
    long waited;
    do {
      waited = KernelCall(SYS_wait4, -1, 0, __WALL, 0);
    } while (waited != -ECHILD && (waited >= 0 || waited == -EINTR));
    KernelCall(SYS_exit, 0);
  }
  // The sleeper.
  KernelCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (KernelCall(SYS_getppid) != first) KernelCall(SYS_exit, 1);
  KernelCall(SYS_rt_sigaction, SIGALRM, reinterpret_cast<long>(&job.interrupt), 0,
             kKernelSigsetBytes);
  if (KernelCall(SYS_setitimer, ITIMER_REAL, reinterpret_cast<long>(&job.life), 0) == 0) {
    KernelCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&kAllButAlarm), 0,
               kKernelSigsetBytes);
    // A stop does not end the call (the kernel restarts it); the alarm, the
    // only signal let through, does, with EINTR: its life is over, and it
    // ends without a word.
    const long locked = KernelCall(SYS_flock, job.lock_fd, LOCK_EX);
    if (locked != -EINTR) {
      const int error = static_cast<int>(-locked);
      while (KernelCall(SYS_write, job.report_fd, reinterpret_cast<long>(&error),
                        sizeof error) == -EINTR) {
      }
    }
  }
  // To the group by its number, not 0: were it not the helper's own (a
  // setpgid refused), this reaches no one rather than the program's job.
  KernelCall(SYS_kill, -first, SIGCONT);
  KernelCall(SYS_exit, 0);
  return 0;
}

// Waits for the helper to end by itself, at the latest at the end of its
// life (end), and reaps it: no signal announces it, and the program's own
// wait() never sees it, since it has no exit signal. One that another thread
// reaped first (waitpid with __WALL) is gone, and is never signalled: its pid
// may be another process's by now. One still there after its life means that
// someone stopped its sleeper (a stopped process does not take its alarm):
// the helper's process group, its own and its sleeper's, is continued, and
// the sleeper ends at once. Only one stopped again for a whole life more is
// killed. Both are sent while the helper is, that instant, this process's
// child that no one has reaped, so that its pid, and its group's number, are
// still its own. True once it is gone; false when waitid fails otherwise (a
// seccomp filter, say), and the helper may still run: its stack and
// descriptors must then stay.
bool EndHelper(pid_t helper, long long end) {
  bool continued = false;
  for (;;) {
    siginfo_t state = {};
    if (waitid(P_PID, helper, &state, WEXITED | WNOHANG | WNOWAIT | __WCLONE) != 0) {
      if (errno == EINTR) continue;
      return errno == ECHILD;  // reaped by another thread, or unknown
    }
    if (state.si_pid == helper) break;  // ended
    const long long now = NowNs();
    if (now > end + kHelperGraceNs + kHelperLifeNs) {
      kill(helper, SIGKILL);
      break;
    }
    if (now > end + kHelperGraceNs && !continued) {
      kill(-helper, SIGCONT);
      kill(helper, SIGCONT);  // stopped before it had a group of its own
      continued = true;
    }
    Sleep(kEndCheckNs);
  }
  siginfo_t ended;
  for (;;) {
    if (waitid(P_PID, helper, &ended, WEXITED | __WCLONE) == 0) return true;
    if (errno != EINTR) return errno == ECHILD;
  }
}

// Starts the helper on fd. Returns its pid and the descriptor it reports on
// in *pReport (the other end in *pReportEnd, its stack in *pStack), or -1
// with errno set and nothing left.
pid_t StartHelper(int fd, long long life_ns, int* pReport, int* pReportEnd, void** pStack) {
  void* stack = mmap(nullptr, kHelperStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // A child forked during the wait gets no copy of it; but a helper that
  // is itself a copy of the program (no CLONE_VM) is such a child, and needs
  // its stack there.
  if (kKernelCallsTouchNoMemory) madvise(stack, kHelperStackBytes, MADV_DONTFORK);
  if (mprotect(stack, kGuardBytes, PROT_NONE) != 0) {
    const int error = errno;
    munmap(stack, kHelperStackBytes);
    errno = error;
    return -1;
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    munmap(stack, kHelperStackBytes);
    errno = error;
    return -1;
  }
  report[0] = AboveStandardStreams(report[0]);
  report[1] = AboveStandardStreams(report[1]);
  if (report[0] < 0 || report[1] < 0) {
    for (int end : report) {
      if (end >= 0) CloseAfterFailure(end);
    }
    const int error = errno;
    munmap(stack, kHelperStackBytes);
    errno = error;
    return -1;
  }
  // Seconds and microseconds without a 64-bit division (a 32-bit camera
  // would need the compiler's support library): life_ns is under 2^31.
  const long life = static_cast<long>(life_ns);
  // The job lives as long as the helper's stack, at its far end: the helper
  // may read it, in the caller's memory, after this frame is gone.
  HelperJob& job = *new (static_cast<char*>(stack) + kGuardBytes)
      HelperJob{fd, report[1], getpid(),
                {0, kAlarmAgainUs, life / 1000000000L, life % 1000000000L / 1000},
                KernelHandler(EndTheSleep)};
  if (job.life.value_sec == 0 && job.life.value_usec == 0) job.life.value_usec = 1;
  // Blocked only across the clone, as posix_spawn does, so that the helper
  // starts with every signal blocked; a signal sent meanwhile waits these few
  // microseconds for the caller.
  sigset_t all;
  sigset_t caller_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  const pid_t helper = clone(SleepInFlock, static_cast<char*>(stack) + kHelperStackBytes,
                             CLONE_FILES | (kKernelCallsTouchNoMemory ? CLONE_VM : 0), &job);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (helper < 0) {
    CloseAfterFailure(report[0]);
    CloseAfterFailure(report[1]);
    munmap(stack, kHelperStackBytes);
    errno = error;
    return -1;
  }
  *pReport = report[0];
  *pReportEnd = report[1];
  *pStack = stack;
  return helper;
}

// Waits on the directory until deadline through helpers that sleep in flock,
// one after another, each for at most kHelperLifeNs, so that this waiter is
// served the moment the lock is free rather than polling and losing every
// race to a busy writer. Each helper ends by itself at the end of its life
// (or is ended, stopped, just after), and this thread waits for that before
// it goes on, so that whatever happens no helper is left when this returns,
// and no lock is taken after the caller has given up. At each check the
// caller tries the lock too, so a helper someone stopped costs the wait a
// check and the helper's grace at most; one someone killed makes the wait
// go on by trying. The caller's signals go to the caller's
// own threads and handlers, untouched: one that interrupts the wait only
// shortens a poll.
LockWait WaitWithHelper(int fd, long long deadline) {
  for (;;) {
    const long long now = NowNs();
    if (now >= deadline) {
      // The last helper may have taken the lock as its life ran out.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockWait::kLocked;
      errno = ETIMEDOUT;
      return LockWait::kTimedOut;
    }
    const long long end = deadline - now < kHelperLifeNs ? deadline : now + kHelperLifeNs;
    int report = -1;
    int report_end = -1;
    void* stack = nullptr;
    const pid_t helper = StartHelper(fd, end - now, &report, &report_end, &stack);
    if (helper < 0) return RetryUntil(fd, deadline);
    // Taken by this thread's own try at a check: a helper someone stopped
    // does not make the wait miss a free lock.
    bool taken = false;
    for (;;) {
      pollfd reported = {report, POLLIN, 0};
      const int left = MsLeft(end);
      const int ready = poll(&reported, 1, left < kCheckMs ? left : kCheckMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 0 || left == 0) break;  // its word, or the end of its life
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The helper's own flock, on the same open directory, now succeeds
        // at once: it ends, unless it is stopped.
        taken = true;
        break;
      }
      siginfo_t ended = {};
      if (waitid(P_PID, helper, &ended, WEXITED | WNOHANG | WNOWAIT | __WCLONE) != 0 ||
          ended.si_pid == helper) {
        break;  // gone, or reaped by another thread of the program
      }
    }
    if (!EndHelper(helper, taken ? NowNs() : end)) {
      // It may still run in this memory and write to its descriptor: both
      // stay, 64 KiB and a pipe given up rather than memory corrupted.
      return taken ? LockWait::kLocked : RetryUntil(fd, deadline);
    }
    munmap(stack, kHelperStackBytes);
    pollfd reported = {report, POLLIN, 0};
    int word = -1;
    const bool spoke =
        poll(&reported, 1, 0) == 1 && read(report, &word, sizeof word) == sizeof word;
    CloseAfterFailure(report);  // a pipe's close reports nothing
    CloseAfterFailure(report_end);
    if (taken || (spoke && word == 0)) return LockWait::kLocked;
    if (spoke) {
      errno = word;
      return LockWait::kFailed;
    }
    // Ended without a word long before its life was over: killed from
    // outside. The wait goes on by trying.
    if (NowNs() + kCheckMs * 1000000LL < end) return RetryUntil(fd, deadline);
  }
}

// Waits up to kLockWaitNs on the directory. Each waiting thread has a
// helper of its own: one shares the program's memory, so that many cost
// little more than their stacks, and no thread's wait depends on another's.
LockWait WaitForLock(int fd) { return WaitWithHelper(fd, NowNs() + kLockWaitNs); }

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

const char* CPLDParamReplacedFile(const char* path, char* resolved) {
  struct stat st;
  if (realpath(path, resolved) == nullptr || stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) ||
      std::strlen(resolved) + sizeof kCPLDParamStagingSuffix > PATH_MAX) {
    return path;
  }
  return resolved;
}

// A null path, one that names no file, or one too long for its staging name:
// EINVAL or ENAMETOOLONG, before anything is touched.
bool CPLDParamPathRefused(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    Report(CPLD_PARAM_LOG_ERROR, "path is NULL!");
    return true;
  }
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
  const NoCancellation no_cancellation;
  if (CPLDParamPathRefused(path)) return -1;
  char resolved[PATH_MAX];
  char dir[PATH_MAX];
  CPLDParamDirectoryOf(CPLDParamReplacedFile(path, resolved), dir);
  const int fd = OpenAbove(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open %s failed!\n", path);
  GiveWayToMarkedWaiters(fd);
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
  const NoCancellation no_cancellation;
  if (flock(lockFd, LOCK_UN) != 0) {
    Fail("close %s failed!\n", path);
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
