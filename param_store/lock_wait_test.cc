// SPDX-License-Identifier: MIT
// The writers' lock as a camera program meets it: with timers and signal
// handlers of its own, with threads, with children. While another writer
// holds the lock, a wait changes no signal disposition or mask, lets the
// caller's own signals through as they were sent, and may happen on several
// threads at once.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"
#include "param_store/profile_lock.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"
#include "test_support/run_process.h"

using namespace testsupport;

// The store's fcntl and nanosleep, wrapped in this binary only (linker
// --wrap): fcntl to refuse the locks of an open file description, as kernels
// before 3.15 do, and nanosleep to record what each wait asks to sleep.
namespace {
std::atomic<bool> g_no_ofd_locks{false};
thread_local long long g_slept_ns = 0;  // asked for, by this thread
thread_local int g_sleeps = 0;

bool Refused(int command) {
  if (!g_no_ofd_locks || (command != 36 && command != 37 && command != 38)) return false;
  errno = EINVAL;
  return true;
}

void Record(const timespec* pause) {
  g_slept_ns += pause->tv_sec * 1000000000LL + pause->tv_nsec;
  ++g_sleeps;
}
}  // namespace

extern "C" {
int __real_fcntl(int fd, int command, void* argument);
int __wrap_fcntl(int fd, int command, void* argument) {
  return Refused(command) ? -1 : __real_fcntl(fd, command, argument);
}
int __real_fcntl64(int fd, int command, void* argument);
int __wrap_fcntl64(int fd, int command, void* argument) {
  return Refused(command) ? -1 : __real_fcntl64(fd, command, argument);
}
int __real_nanosleep(const timespec* pause, timespec* left);
int __wrap_nanosleep(const timespec* pause, timespec* left) {
  Record(pause);
  return __real_nanosleep(pause, left);
}
#ifdef __USE_TIME_BITS64
int __real___fcntl_time64(int fd, int command, void* argument);
int __wrap___fcntl_time64(int fd, int command, void* argument) {
  return Refused(command) ? -1 : __real___fcntl_time64(fd, command, argument);
}
int __real___nanosleep64(const timespec* pause, timespec* left);
int __wrap___nanosleep64(const timespec* pause, timespec* left) {
  Record(pause);
  return __real___nanosleep64(pause, left);
}
#endif
}  // extern "C"

namespace {

const std::string kPath = CPLD_PARAM_FILE;

// Another writer, holding the lock from its own open directory.
class HeldLock {
 public:
  HeldLock() : fd_(open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(0, flock(fd_, LOCK_EX));
  }
  ~HeldLock() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class LockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartWithNoFile(kPath);
    WriteFileBytes(kPath, Profile(1, {{1, 11}}));
  }
  void TearDown() override { RemovePath(kPath); }
};

// Sets the slot that context names to ten times its number.
std::int32_t SetSlot(CPLDParam* table, std::int32_t*, void* context) {
  const int slot = *static_cast<const int*>(context);
  (*table)[slot] = static_cast<std::uint32_t>(slot * 10);
  return 0;
}

// Waits for a child and returns its exit status, or 128 + the signal that
// ended it.
int ExitOf(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the caller's SA_SIGINFO handler saw.
volatile std::sig_atomic_t g_alarms = 0;
volatile int g_alarm_code = 0;
void* volatile g_alarm_value = nullptr;
int g_job;  // the caller's timer carries its address

void OnAlarm(int, siginfo_t* info, void*) {
  ++g_alarms;
  g_alarm_code = info->si_code;
  g_alarm_value = info->si_value.sival_ptr;
}

// A program with a POSIX timer of its own that fires while it waits for the
// lock: its handler runs once, with the timer's own code and value; after the
// wait the handler and the mask are as the program set them.
TEST_F(LockWaitTest, TheCallersOwnTimerReachesItsHandlerOnceWithItsValue) {
  HeldLock held;
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    held.Release();  // the parent's: a copy here would hold its lock too
    struct sigaction action = {};
    action.sa_sigaction = OnAlarm;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigset_t mask_before;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    event.sigev_value.sival_ptr = &g_job;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) _exit(10);
    // The timer's own code, as it fires with no wait under way (an emulator
    // may not give the target's SI_TIMER).
    const itimerspec soon = {{0, 0}, {0, 10000000L}};
    if (timer_settime(timer, 0, &soon, nullptr) != 0) _exit(11);
    while (g_alarms == 0) usleep(1000);
    const int own_code = g_alarm_code;
    g_alarms = 0;
    g_alarm_value = nullptr;
    const itimerspec once = {{0, 0}, {0, 500000000L}};
    if (timer_settime(timer, 0, &once, nullptr) != 0) _exit(11);
    int slot = 7;
    if (UpdateCPLDParamFile(kPath.c_str(), SetSlot, &slot) != 0) _exit(12);
    if (g_alarms != 1) _exit(20 + (g_alarms > 9 ? 9 : static_cast<int>(g_alarms)));
    if (g_alarm_code != own_code || own_code == SI_TKILL) _exit(13);
    if (g_alarm_value != &g_job) _exit(14);
    struct sigaction after;
    sigaction(SIGALRM, nullptr, &after);
    if (after.sa_sigaction != OnAlarm || (after.sa_flags & SA_SIGINFO) == 0) _exit(15);
    sigset_t mask_after;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&mask_before, signal) != sigismember(&mask_after, signal)) _exit(16);
    }
    _exit(0);
  }
  // The timer fires 500 ms after the program starts, well into its wait.
  ASSERT_TRUE(SomeoneWaitsToLock(DirName(kPath), 10000));
  usleep(1000000);
  held.Release();
  EXPECT_EQ(0, ExitOf(program)) << "10-16: see the child; 2n: the handler ran n times";
  EXPECT_EQ(Profile(1, {{1, 11}, {7, 70}}), ReadFileBytes(kPath));
}

bool LockIsFree();

// A program that sets SIGALRM to its default, then forks while one of its
// threads waits for the lock: the child starts with that default, so its own
// alarm() ends it; and the child, which holds a copy of the waiter's open
// directory, keeps neither the mark nor the lock once the wait is over.
TEST_F(LockWaitTest, AChildForkedDuringAWaitKeepsNothingOfIt) {
  if (const std::string why = ForksOfThreadsMayHang(); !why.empty()) GTEST_SKIP() << why;
  HeldLock held;
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    held.Release();  // the parent's: a copy here would hold its lock too
    std::signal(SIGALRM, SIG_DFL);
    std::int32_t updated = -1;
    std::thread waiter([&] {
      int slot = 8;
      updated = UpdateCPLDParamFile(kPath.c_str(), SetSlot, &slot);
    });
    if (!SomeoneWaitsToLock(DirName(kPath), 10000)) _exit(7);
    const pid_t child = fork();
    if (child < 0) _exit(8);  // never signal what fork did not give
    if (child == 0) {
      struct sigaction inherited;
      sigaction(SIGALRM, nullptr, &inherited);
      if (inherited.sa_handler != SIG_DFL) _exit(3);
      alarm(3);
      pause();
      _exit(4);  // a handler took the alarm
    }
    waiter.join();
    // The child lives on, its copy of the directory open.
    const bool marked = SomeoneWaitsToLock(DirName(kPath), 0);
    const bool free = LockIsFree();
    const int child_exit = ExitOf(child);
    if (child_exit != 128 + SIGALRM) _exit(child_exit == 3 || child_exit == 4 ? child_exit : 5);
    if (marked) _exit(9);
    if (!free) _exit(10);
    _exit(updated == 0 ? 0 : 6);
  }
  ASSERT_TRUE(SomeoneWaitsToLock(DirName(kPath), 10000));
  usleep(500000);  // the program forks during the wait
  held.Release();
  EXPECT_EQ(0, ExitOf(program))
      << "3: the child's SIGALRM was not the default; 4: a handler took its alarm; 6: the "
         "update failed; 7: no wait; 9: the child kept the mark; 10: the child kept the lock";
  EXPECT_EQ(Profile(1, {{1, 11}, {8, 80}}), ReadFileBytes(kPath));
}

// How many entries a /proc/self directory has: descriptors, or threads.
int Entries(const char* directory) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - (std::strcmp(directory, "/proc/self/fd") == 0);  // the directory's own
}

// Whether the process has a child of any kind, running or not yet reaped.
bool HasChild() {
  siginfo_t info = {};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

// What a program leaves: its threads, descriptors and children.
struct Traces {
  int threads;
  int fds;
  bool child;
  bool operator==(const Traces& other) const {
    return threads == other.threads && fds == other.fds && child == other.child;
  }
};

Traces Now() { return {Entries("/proc/self/task"), Entries("/proc/self/fd"), HasChild()}; }

// Whether the program is back to what it was within a second: a joined
// thread may take a moment to leave /proc under an emulator. What the store
// would leave behind (a thread, a descriptor, a child) stays for good.
bool BackTo(const Traces& before) {
  for (int waited = 0; waited <= 1000; waited += 10) {
    if (Now() == before) return true;
    usleep(10000);
  }
  return false;
}

// Whether the lock on the profile's directory is free this moment, as an
// outside `flock -n` would find it.
bool LockIsFree() {
  const int fd = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// A program, forked, that tells the test when to let the holder go, and
// what happened, through two pipes: the test lets go when the program
// writes 'r', and the program's exit status says what went wrong.
class Program {
 public:
  template <typename Body>
  Program(HeldLock* held, Body body) {
    EXPECT_EQ(0, pipe(ask_));
    pid_ = fork();
    EXPECT_GE(pid_, 0) << "fork: " << strerror(errno);
    if (pid_ == 0) {
      held->Release();  // the parent's: a copy here would hold its lock too
      close(ask_[0]);
      _exit(body(ask_[1]));
    }
    close(ask_[1]);
  }
  // Waits up to timeout_ms for the program to ask for the holder to go.
  bool Asked(int timeout_ms) {
    pollfd request = {ask_[0], POLLIN, 0};
    char byte = 0;
    return poll(&request, 1, timeout_ms) == 1 && read(ask_[0], &byte, 1) == 1;
  }
  int Exit() {
    close(ask_[0]);
    return ExitOf(pid_);
  }
  pid_t pid() const { return pid_; }

 private:
  int ask_[2];
  pid_t pid_;
};

// Asks the test to let the holder go.
bool Ask(int fd) { return write(fd, "r", 1) == 1; }

std::chrono::steady_clock::duration Timed(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - start;
}

void OnTick(int) {}

// Three threads of a program with a timer that interrupts it every 50 ms
// write against a holder that does not let go: each gives up after its 10
// seconds, and then no thread, descriptor or child of the store's is left.
// A worker forked after that holds nothing of the store's: the moment the
// holder lets go, the lock is free, and the program's next write lands at
// once. The descriptors the program opens afterwards stay its own.
TEST_F(LockWaitTest, TimedOutWaitsLeaveNothingForLaterChildrenOrDescriptors) {
  HeldLock held;
  Program program(&held, [](int ask) {
    struct sigaction action = {};
    action.sa_handler = OnTick;
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every_50ms = {{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &every_50ms, nullptr);
    const Traces before = Now();
    CPLDParam table{};
    table[ARG_MODULE_LED] = 3;
    std::int32_t rc[3];
    int error[3];
    std::chrono::steady_clock::duration waited[3];
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
      writers.emplace_back([&, i] {
        waited[i] = Timed([&] { rc[i] = WriteCPLDParamFile(kPath.c_str(), &table, 1); });
        error[i] = errno;
      });
    }
    for (std::thread& writer : writers) writer.join();
    for (int i = 0; i < 3; ++i) {
      if (rc[i] != -1 || error[i] != ETIMEDOUT) return 10 + i;
      if (waited[i] < std::chrono::seconds(10) || waited[i] > std::chrono::seconds(15)) return 20 + i;
    }
    if (!BackTo(before)) return 30;
    // A worker that never calls the store, and descriptors opened over the
    // numbers the store used.
    const pid_t worker = fork();
    if (worker < 0) return 44;  // never signal what fork did not give
    if (worker == 0) {
      pause();
      _exit(0);
    }
    int logs[4];
    for (int& log : logs) log = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!Ask(ask)) return 40;
    for (int tries = 0; !LockIsFree(); ++tries) {
      if (tries == 200) return 41;  // 2 s: the worker holds it
      usleep(10000);
    }
    const auto waited_again =
        Timed([&] { rc[0] = WriteCPLDParamFile(kPath.c_str(), &table, 1); });
    KillOwnChild(worker);
    waitpid(worker, nullptr, 0);
    if (rc[0] != 0 || waited_again > std::chrono::seconds(2)) return 42;
    for (int log : logs) {
      if (fcntl(log, F_GETFD) < 0) return 43;
    }
    return 0;
  });
  const bool asked = program.Asked(60000);
  held.Release();
  if (!asked) KillOwnChild(program.pid());
  EXPECT_TRUE(asked) << "the program's waits did not end";
  EXPECT_EQ(0, program.Exit())
      << "1x: no timeout; 2x: not within 10 to 15 seconds; 30: a thread, descriptor or child "
         "left; 41: the lock still held after the holder let go; 42: the next write did not "
         "land at once; 43: a descriptor of the program's was closed; 44: no worker (x: the "
         "thread)";
  EXPECT_EQ(Profile(1, {{ARG_MODULE_LED, 3}}), ReadFileBytes(kPath));
}

// A thread cancelled while it waits: the call runs to its end (the write
// lands once the holder lets go), the cancellation takes effect after it, and
// nothing is left to wedge the lock for the program's next write.
TEST_F(LockWaitTest, ACancelledWaitLeavesNothingAndTheNextWriteLands) {
  HeldLock held;
  Program program(&held, [](int ask) {
    const Traces before = Now();
    struct Job {
      std::int32_t rc = -2;
      CPLDParam table{};
    } job;
    job.table[ARG_MODULE_LED] = 2;
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void* argument) -> void* {
          Job& j = *static_cast<Job*>(argument);
          j.rc = WriteCPLDParamFile(kPath.c_str(), &j.table, 1);
          pthread_testcancel();
          return nullptr;
        },
        &job);
    if (!SomeoneWaitsToLock(DirName(kPath), 10000)) return 10;
    pthread_cancel(thread);
    usleep(200000);
    if (!Ask(ask)) return 11;
    void* result = nullptr;
    pthread_join(thread, &result);
    if (result != PTHREAD_CANCELED) return 12;
    if (job.rc != 0) return 13;
    if (!BackTo(before)) return 14;
    CPLDParam table{};
    table[ARG_MODULE_LED] = 3;
    std::int32_t rc = -1;
    if (Timed([&] { rc = WriteCPLDParamFile(kPath.c_str(), &table, 1); }) >
            std::chrono::seconds(2) ||
        rc != 0) {
      return 15;
    }
    return 0;
  });
  const bool asked = program.Asked(20000);
  held.Release();
  EXPECT_TRUE(asked);
  EXPECT_EQ(0, program.Exit()) << "10: no wait; 12: not cancelled; 13: the write failed; 14: "
                                  "something left; 15: the next write did not land at once";
  EXPECT_EQ(Profile(1, {{ARG_MODULE_LED, 3}}), ReadFileBytes(kPath));
}

// A thread whose own directory comes free takes its lock at once, whatever
// another thread of the program waits for elsewhere.
TEST_F(LockWaitTest, AWaitEndsWhenItsOwnLockIsFreeWhateverElseHappens) {
  const std::string other = DirName(kPath) + "/other/CPLD.conf";
  MakeDirs(DirName(other));
  HeldLock held;  // on kPath's directory, until the end
  const int other_dir = open(DirName(other).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(0, flock(other_dir, LOCK_EX));
  CPLDParam table{};
  table[ARG_MODULE_LED] = 3;
  std::int32_t stuck = 0;
  std::thread stuck_writer([&] { stuck = WriteCPLDParamFile(kPath.c_str(), &table, 1); });
  ASSERT_TRUE(SomeoneWaitsToLock(DirName(kPath), 10000));
  std::thread releaser([&] {
    usleep(300000);
    close(other_dir);
  });
  std::int32_t rc = -1;
  const auto waited = Timed([&] { rc = WriteCPLDParamFile(other.c_str(), &table, 1); });
  releaser.join();
  EXPECT_EQ(0, rc);
  EXPECT_LT(waited, std::chrono::seconds(2));
  held.Release();
  stuck_writer.join();
  EXPECT_EQ(0, stuck);
  EXPECT_EQ(Profile(1, {{ARG_MODULE_LED, 3}}), ReadFileBytes(kPath));
  RemovePath(other);
  RemovePath(DirName(other));
}

// Every signal's disposition, as sigaction reports it.
std::vector<std::string> Dispositions() {
  std::vector<std::string> all;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) != 0) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%d:%p:%x", signal,
                  reinterpret_cast<void*>(action.sa_handler), static_cast<unsigned>(action.sa_flags));
    all.push_back(text);
  }
  return all;
}

// Two threads of one program wait at once: both get the lock in turn, each
// update sees the other's, and while they wait no disposition and no mask of
// the program's changes.
TEST_F(LockWaitTest, TwoThreadsWaitAtOnceAndNeitherChangeIsLost) {
  const std::vector<std::string> before = Dispositions();
  const int threads_before = Entries("/proc/self/task");
  const int fds_before = Entries("/proc/self/fd");
  sigset_t mask_before;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
  HeldLock held;
  std::int32_t updated[2] = {-1, -1};
  int slots[2] = {7, 8};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { updated[i] = UpdateCPLDParamFile(kPath.c_str(), SetSlot, &slots[i]); });
  }
  ASSERT_TRUE(SomeoneWaitsToLock(DirName(kPath), 10000));
  usleep(100000);  // both threads under way
  EXPECT_EQ(before, Dispositions());
  sigset_t mask_during;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_during);
  held.Release();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, updated[0]);
  EXPECT_EQ(0, updated[1]);
  EXPECT_EQ(Profile(1, {{1, 11}, {7, 70}, {8, 80}}), ReadFileBytes(kPath));
  EXPECT_EQ(threads_before, Entries("/proc/self/task")) << "a wait left a thread";
  EXPECT_EQ(fds_before, Entries("/proc/self/fd")) << "a wait left a descriptor";
  EXPECT_FALSE(HasChild()) << "a wait left a child";
  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_EQ(sigismember(&mask_before, signal), sigismember(&mask_during, signal)) << signal;
  }
  EXPECT_EQ(before, Dispositions());
}

// An execve() by another thread while a thread waits ends the wait: the
// new image holds nothing of it (no thread, no open directory, no child),
// no mark is left, and the lock, once its holder lets go, is free.
TEST_F(LockWaitTest, AnExecveMidWaitLeavesNothing) {
  if (const std::string why = ForksOfThreadsMayHang(); !why.empty()) GTEST_SKIP() << why;
  HeldLock held;
  int seen[2];
  ASSERT_EQ(0, pipe(seen));
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    held.Release();  // the parent's: a copy here would hold its lock too
    close(seen[0]);
    if (dup2(seen[1], STDOUT_FILENO) < 0) _exit(10);
    std::thread([] {
      CPLDParam table{};
      table[ARG_MODULE_LED] = 3;
      WriteCPLDParamFile(kPath.c_str(), &table, 1);
    }).detach();
    if (!SomeoneWaitsToLock(DirName(kPath), 10000)) _exit(11);
    // The new image says what it has: its threads, what its descriptors
    // lead to, and its children.
    const char* script =
        "ls /proc/$$/task | wc -l; for fd in /proc/$$/fd/*; do readlink $fd; done; "
        "cat /proc/$$/task/$$/children 2>/dev/null; echo; sleep 1";
    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    _exit(12);
  }
  close(seen[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(seen[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, n);
    if (out.size() > 1 && out.compare(out.size() - 2, 2, "\n\n") == 0) break;
  }
  const bool marked = SomeoneWaitsToLock(DirName(kPath), 0);  // while the new image runs
  close(seen[0]);
  EXPECT_EQ(0, ExitOf(program));
  EXPECT_EQ(0u, out.find("1\n")) << out;
  EXPECT_EQ(std::string::npos, out.find(DirName(kPath) + "\n")) << out;
  EXPECT_FALSE(marked) << "the ended wait's mark is left";
  held.Release();
  EXPECT_TRUE(LockIsFree());
}

// A writer that rewrites the profile in a tight loop would take the lock
// again between nearly all of a waiter's tries. The waiter marks that it
// waits, and the busy writer gives way, whether it is another program or
// another thread of the waiter's own: each of the waiter's updates lands
// after no more than a few of the busy writer's, and none is lost. Where the
// kernel has no locks of an open file description (before 3.15), marks are
// the process's, which another thread's close of the directory drops, so a
// waiter marks again before each try.
struct BusyCase {
  const char* name;
  bool same_program;   // the busy writer is a thread of the waiter's program
  bool process_marks;  // the kernel refuses locks of an open file description
  bool closer;         // another thread of the waiter's opens and closes the directory
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyWriterTest : public LockWaitTest, public ::testing::WithParamInterface<BusyCase> {
 protected:
  void TearDown() override {
    g_no_ofd_locks = false;
    LockWaitTest::TearDown();
  }
};

std::int32_t CountInSlot200(CPLDParam* t, std::int32_t*, void*) {
  ++(*t)[200];
  return 0;
}

TEST_P(BusyWriterTest, AWaiterGetsItsTurn) {
  const BusyCase& c = GetParam();
  g_no_ofd_locks = c.process_marks;
  std::atomic<bool> running{true};
  std::atomic<int> busy_failed{0};
  pid_t busy = -1;
  std::thread busy_thread;
  if (c.same_program) {
    busy_thread = std::thread([&] {
      while (running) {
        if (UpdateCPLDParamFile(kPath.c_str(), CountInSlot200, nullptr) != 0) ++busy_failed;
      }
    });
  } else {
    busy = fork();
    ASSERT_GE(busy, 0);
    if (busy == 0) {
      for (;;) {
        if (UpdateCPLDParamFile(kPath.c_str(), CountInSlot200, nullptr) != 0) _exit(1);
      }
    }
  }
  std::thread closer;
  if (c.closer) {
    // Each time it sees the mark, which its close then drops.
    closer = std::thread([&] {
      while (running) {
        if (!SomeoneWaitsToLock(DirName(kPath), 0)) continue;
        const int fd = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) close(fd);
        usleep(20000);
      }
    });
  }
  CPLDParam seen{};
  for (int i = 0; i < 5000 && seen[200] < 3; ++i) {
    usleep(1000);
    seen.fill(0);
    ReadCPLDParamFile(kPath.c_str(), &seen, nullptr);
  }
  constexpr int kUpdates = 20;
  std::vector<std::uint32_t> busy_counts;
  int failed = 0;
  if (seen[200] >= 3) {
    for (int i = 0; i < kUpdates; ++i) {
      const std::int32_t rc = UpdateCPLDParamFile(
          kPath.c_str(),
          [](CPLDParam* t, std::int32_t*, void* context) -> std::int32_t {
            static_cast<std::vector<std::uint32_t>*>(context)->push_back((*t)[200]);
            ++(*t)[201];
            return 0;
          },
          &busy_counts);
      if (rc != 0) ++failed;
    }
  }
  running = false;
  if (busy_thread.joinable()) busy_thread.join();
  if (closer.joinable()) closer.join();
  if (busy > 0) {
    EXPECT_TRUE(KillOwnChild(busy));
    ExitOf(busy);
    RemovePath(kPath + ".new");  // the killed writer's, if it was cut mid-write
  }
  ASSERT_GE(seen[200], 3u) << "the busy writer did not start";
  EXPECT_EQ(0, failed);
  EXPECT_EQ(0, busy_failed);
  CPLDParam end{};
  ASSERT_EQ(0, ReadCPLDParamFile(kPath.c_str(), &end, nullptr));
  EXPECT_EQ(static_cast<std::uint32_t>(kUpdates), end[201]) << "an update was lost";
  ASSERT_EQ(static_cast<std::size_t>(kUpdates), busy_counts.size());
  // Each wait may see the busy writer finish a write, and a waiter the
  // scheduler keeps off the processor a few more; a busy writer that never
  // gives way writes hundreds of times before the first of them lands.
  const std::uint32_t busy_writes = busy_counts.back() - seen[200];
  EXPECT_LE(busy_writes, 4u * kUpdates) << "the busy writer wrote " << busy_writes
                                        << " times while the waiter made " << kUpdates
                                        << " updates";
}

INSTANTIATE_TEST_SUITE_P(
    Writers, BusyWriterTest,
    ::testing::Values(BusyCase{"AnotherProgram", false, false, false},
                      BusyCase{"AThreadOfTheSameProgram", true, false, false},
                      BusyCase{"AnotherProgramWithProcessMarks", false, true, true},
                      BusyCase{"AThreadOfTheSameProgramWithProcessMarks", true, true, false}),
    CaseName());

// Thirty-two threads of one program update one profile at once for a few
// seconds: none loses an update, and none gets far less than its share.
TEST_F(LockWaitTest, ThirtyTwoThreadsAtOnceEachGetAFairShare) {
  constexpr int kThreads = 32;
  std::atomic<bool> running{true};
  std::atomic<int> failed{0};
  std::vector<int> slots(kThreads);
  std::vector<std::uint32_t> made(kThreads, 0);
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    slots[i] = 100 + i;
    writers.emplace_back([&, i] {
      while (running) {
        const std::int32_t rc = UpdateCPLDParamFile(
            kPath.c_str(),
            [](CPLDParam* t, std::int32_t*, void* context) -> std::int32_t {
              ++(*t)[*static_cast<const int*>(context)];
              return 0;
            },
            &slots[i]);
        if (rc == 0) {
          ++made[i];
        } else {
          ++failed;
        }
      }
    });
  }
  usleep(4000000);
  running = false;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(0, failed);
  CPLDParam end{};
  ASSERT_EQ(0, ReadCPLDParamFile(kPath.c_str(), &end, nullptr));
  std::uint32_t total = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(made[i], end[slots[i]]) << "thread " << i << " lost an update";
    total += made[i];
  }
  const std::uint32_t fewest = *std::min_element(made.begin(), made.end());
  const std::uint32_t most = *std::max_element(made.begin(), made.end());
  EXPECT_GE(fewest * 4 * kThreads, total)
      << "the threads made from " << fewest << " to " << most << " updates, " << total << " in all";
}

// Returns after five seconds, or as soon as done is set.
void AfterFiveSecondsOr(const std::atomic<bool>& done) {
  for (int waited = 0; waited < 5000 && !done; waited += 10) usleep(10000);
}

// A mark no waiter tries behind (a stopped program's, say) holds a writer up
// for a while only: it gives way, then writes.
TEST_F(LockWaitTest, AWriterGivesWayToAMarkForAWhileOnly) {
  const int marked = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct flock mark = {};
  mark.l_type = F_RDLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = 1L << 30;
  mark.l_len = 1;
  ASSERT_EQ(0, fcntl(marked, F_OFD_SETLK, &mark)) << strerror(errno);
  ASSERT_TRUE(SomeoneWaitsToLock(DirName(kPath), 0));
  std::atomic<bool> done{false};
  std::thread unmark([&] {
    AfterFiveSecondsOr(done);  // a writer that gives way for good writes after this
    close(marked);
  });
  CPLDParam table{};
  table[ARG_MODULE_LED] = 3;
  std::int32_t rc = -1;
  const auto waited = Timed([&] { rc = WriteCPLDParamFile(kPath.c_str(), &table, 1); });
  done = true;
  unmark.join();
  EXPECT_EQ(0, rc);
  EXPECT_GE(waited, std::chrono::milliseconds(45)) << "the writer did not give way";
  EXPECT_LT(waited, std::chrono::seconds(2)) << "the writer gave way with no bound";
}

// The lock taken after a wait leaves the caller's errno as it was.
TEST_F(LockWaitTest, ALockTakenAfterAWaitLeavesErrnoAsItWas) {
  HeldLock held;
  std::thread releaser([&] {
    usleep(100000);
    held.Release();
  });
  int lock = -1;
  errno = EDOM;
  const std::int32_t rc = LockCPLDParamFile(kPath.c_str(), &lock);
  const int error = errno;
  releaser.join();
  ASSERT_EQ(0, rc);
  EXPECT_EQ(EDOM, error) << strerror(error);
  EXPECT_EQ(0, UnlockCPLDParamFile(kPath.c_str(), lock));
}

// The wait a program sets: a busy lock fails at once with 0, and otherwise
// after that long, counted from the start of the call; the sleeps asked for
// add up to no more than it, and the line says how long the writer waited.
struct WaitCase {
  const char* name;
  std::uint32_t ms;
  std::chrono::milliseconds least;
  std::chrono::milliseconds most;
  const char* line;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class SetWaitTest : public LockWaitTest, public ::testing::WithParamInterface<WaitCase> {};

std::vector<std::string> g_lines;
void Collect(void*, int, const char* line) { g_lines.push_back(line); }

TEST_P(SetWaitTest, ABusyLockFailsWhenTheWaitIsOver) {
  const WaitCase& c = GetParam();
  HeldLock held;
  // A wait with no end would take the lock when this lets go.
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    AfterFiveSecondsOr(done);
    held.Release();
  });
  EXPECT_EQ(10000u, CPLDParamSetLockWait(c.ms)) << "the default, or the last test's";
  g_lines.clear();
  CPLDParamSetLogHandler(Collect, nullptr);
  g_slept_ns = 0;
  g_sleeps = 0;
  CPLDParam table{};
  table[ARG_MODULE_LED] = 3;
  std::int32_t rc = 0;
  int error = 0;
  const auto waited = Timed([&] {
    rc = WriteCPLDParamFile(kPath.c_str(), &table, 1);
    error = errno;
  });
  CPLDParamSetLogHandler(nullptr, nullptr);
  EXPECT_EQ(c.ms, CPLDParamSetLockWait(10000));
  done = true;
  releaser.join();
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(ETIMEDOUT, error) << strerror(error);
  EXPECT_EQ(std::vector<std::string>{WithPath(c.line, kPath)}, g_lines);
  EXPECT_GE(waited, c.least);
  EXPECT_LT(waited, c.most);
  EXPECT_LE(g_slept_ns, static_cast<long long>(c.ms) * 1000000) << "the last sleep was not cut";
  EXPECT_EQ(c.ms == 0, g_sleeps == 0) << g_sleeps << " sleeps";
  EXPECT_EQ(Profile(1, {{1, 11}}), ReadFileBytes(kPath));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SetWaitTest,
    ::testing::Values(
        WaitCase{"None", 0, std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                 "lock %s failed: another writer holds it, and this writer was set not to wait!"},
        WaitCase{"FifteenMilliseconds", 15, std::chrono::milliseconds(15),
                 std::chrono::milliseconds(2000),
                 "lock %s failed: another writer kept it for all the 0.015 seconds this writer "
                 "waited!"},
        WaitCase{"OneSecond", 1000, std::chrono::milliseconds(1000),
                 std::chrono::milliseconds(3000),
                 "lock %s failed: another writer kept it for all the 1 second this writer "
                 "waited!"}),
    CaseName());

}  // namespace
