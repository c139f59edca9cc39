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
#include "param_store/kernel_call.h"
#include "test_support/as_nobody.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"

using namespace testsupport;

// The store's own pipe2 and clone, wrapped in this binary only (linker
// --wrap), to fail on request.
namespace {
const char* g_failing = "";  // "pipe2", "clone" or ""
int g_failure = 0;           // the errno it fails with
std::atomic<int> g_clones{0};  // the store's clone calls
}  // namespace

extern "C" {
int __real_pipe2(int fds[2], int flags);
int __real_clone(int (*start)(void*), void* stack, int flags, void* argument, ...);

int __wrap_pipe2(int fds[2], int flags) {
  if (std::strcmp(g_failing, "pipe2") == 0) {
    errno = g_failure;
    return -1;
  }
  return __real_pipe2(fds, flags);
}

// The store passes no thread or TLS arguments.
int __wrap_clone(int (*start)(void*), void* stack, int flags, void* argument, ...) {
  ++g_clones;
  if (std::strcmp(g_failing, "clone") == 0) {
    errno = g_failure;
    return -1;
  }
  return __real_clone(start, stack, flags, argument);
}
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
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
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

// A program that sets SIGALRM to its default, then forks while one of its
// threads waits for the lock: the child starts with that default, so its own
// alarm() ends it.
TEST_F(LockWaitTest, AChildForkedDuringAWaitStartsWithTheProgramsDispositions) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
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
    if (child == 0) {
      struct sigaction inherited;
      sigaction(SIGALRM, nullptr, &inherited);
      if (inherited.sa_handler != SIG_DFL) _exit(3);
      alarm(1);
      pause();
      _exit(4);  // a handler took the alarm
    }
    const int child_exit = ExitOf(child);
    waiter.join();
    if (child_exit != 128 + SIGALRM) _exit(child_exit == 3 || child_exit == 4 ? child_exit : 5);
    _exit(updated == 0 ? 0 : 6);
  }
  ASSERT_TRUE(SomeoneWaitsToLock(DirName(kPath), 10000));
  usleep(500000);  // the program forks during the wait
  held.Release();
  EXPECT_EQ(0, ExitOf(program)) << "3: the child's SIGALRM was not the default; 4: a "
                                   "handler took its alarm; 6: the update failed; 7: no wait";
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

// Whether the process has a child of any kind, a helper started with no exit
// signal included, running or not yet reaped.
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
// would leave behind (a helper waiting on a held lock, a descriptor, an
// unreaped helper) stays for good.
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

// The pids that wait on the profile's directory, as /proc/locks shows them:
// "2: -> FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0 EOF".
std::vector<pid_t> WaiterPids() {
  std::vector<pid_t> pids;
  struct stat st;
  if (stat(DirName(kPath).c_str(), &st) != 0) return pids;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string locks = ReadFileBytes("/proc/locks");
  for (std::size_t at = locks.find("->"); at != std::string::npos; at = locks.find("->", at + 2)) {
    const std::string line = locks.substr(at, locks.find('\n', at) - at);
    if (line.find(inode) == std::string::npos) continue;
    int pid = -1;
    if (std::sscanf(line.c_str(), "-> %*s %*s %*s %d", &pid) == 1) pids.push_back(pid);
  }
  return pids;
}

// The first of them, or -1.
pid_t WaiterPid() {
  const std::vector<pid_t> pids = WaiterPids();
  return pids.empty() ? -1 : pids[0];
}

// The parent and the process group of pid, from /proc; 0 when it is gone.
struct Lineage {
  int ppid = 0;
  int pgrp = 0;
};
Lineage LineageOf(pid_t pid) {
  Lineage lineage;
  if (pid <= 0) return lineage;
  const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');  // the name may hold anything
  if (end != std::string::npos) {
    std::sscanf(stat.c_str() + end + 1, " %*c %d %d", &lineage.ppid, &lineage.pgrp);
  }
  return lineage;
}

// Whether pid is a child of parent, a process this test started: only such
// a pid is ever signalled (never -1 or 0, which would reach every process).
bool ChildOf(pid_t pid, pid_t parent) {
  return pid > 0 && parent > 0 && LineageOf(pid).ppid == parent;
}

// Whether pid is one of the store's helper processes under parent: a
// child of parent's named cpld_lock_wait, or that one's own child, the
// sleeper. Only such a pid, or a child of the test's own, is ever signalled.
bool HelperProcessOf(pid_t pid, pid_t parent) {
  const auto named = [](pid_t p) {
    return ReadFileBytes("/proc/" + std::to_string(p) + "/comm") == "cpld_lock_wait\n";
  };
  if (pid <= 0 || parent <= 0 || !named(pid)) return false;
  const pid_t up = LineageOf(pid).ppid;
  return up == parent || (up > 0 && named(up) && LineageOf(up).ppid == parent);
}

// The sleeper of a helper of parent's, which waits in flock on the
// profile's directory, within timeout_ms, or -1.
pid_t HelperOf(pid_t parent, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    for (const pid_t pid : WaiterPids()) {
      if (HelperProcessOf(pid, parent)) return pid;
    }
    usleep(10000);
  }
  return -1;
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
// seconds, and then no thread, descriptor or helper of the store's is left.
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
    kill(worker, SIGKILL);  // our own child: fork gave it, above
    waitpid(worker, nullptr, 0);
    if (rc[0] != 0 || waited_again > std::chrono::seconds(2)) return 42;
    for (int log : logs) {
      if (fcntl(log, F_GETFD) < 0) return 43;
    }
    return 0;
  });
  const bool asked = program.Asked(60000);
  held.Release();
  if (!asked && program.pid() > 0) kill(program.pid(), SIGKILL);
  EXPECT_TRUE(asked) << "the program's waits did not end";
  EXPECT_EQ(0, program.Exit())
      << "1x: no timeout; 2x: not within 10 to 15 seconds; 30: a thread, descriptor or helper "
         "left; 41: the lock still held after the holder let go; 42: the next write did not "
         "land at once; 43: a descriptor of the program's was closed; 44: no worker (x: the "
         "thread)";
  EXPECT_EQ(Profile(1, {{ARG_MODULE_LED, 3}}), ReadFileBytes(kPath));
}

// A thread cancelled while it waits: the call runs to its end (the write
// lands once the holder lets go), the cancellation takes effect after it, and
// nothing is left to wedge the lock for the program's next write.
TEST_F(LockWaitTest, ACancelledWaitLeavesNothingAndTheNextWriteLands) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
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

// The helper is the program's secret: a signal sent to either of its
// processes runs none of the program's handlers; its end, and a stop and a
// continue of either (someone's SIGSTOP and SIGCONT, or a SIGSTOP left for
// its end), send no SIGCHLD; and the program's own wait() never sees it.
int g_handler_pipe = -1;
volatile std::sig_atomic_t g_sigchld = 0;

void OnUser1(int) {
  const pid_t self = getpid();
  const ssize_t written = write(g_handler_pipe, &self, sizeof self);
  (void)written;
}

void OnChild(int) { g_sigchld = 1; }

TEST_F(LockWaitTest, TheHelperRunsNoHandlerAndIsNoChildOfTheProgramsOwn) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
  int handled[2];
  ASSERT_EQ(0, pipe2(handled, O_NONBLOCK));
  HeldLock held;
  Program program(&held, [&](int ask) {
    g_handler_pipe = handled[1];
    std::signal(SIGUSR1, OnUser1);
    std::signal(SIGCHLD, OnChild);
    CPLDParam table{};
    table[ARG_MODULE_LED] = 3;
    std::thread asker([&] {
      if (SomeoneWaitsToLock(DirName(kPath), 10000)) {
        usleep(700000);  // the test signals the helper meanwhile
        Ask(ask);
      }
    });
    const std::int32_t rc = WriteCPLDParamFile(kPath.c_str(), &table, 1);
    asker.join();
    if (rc != 0) return 10;
    if (g_sigchld != 0) return 11;
    errno = 0;
    if (wait(nullptr) != -1 || errno != ECHILD) return 12;
    return 0;
  });
  close(handled[1]);
  ASSERT_TRUE(SomeoneWaitsToLock(DirName(kPath), 10000));
  const pid_t waiter = WaiterPid();
  EXPECT_NE(program.pid(), waiter) << "the program itself sleeps in flock";
  ASSERT_TRUE(HelperProcessOf(waiter, program.pid())) << waiter << " is not the program's helper";
  const pid_t parked = LineageOf(waiter).ppid;
  ASSERT_TRUE(ChildOf(parked, program.pid()) && HelperProcessOf(parked, program.pid()))
      << "the sleeper's parent " << parked << " is not the program's helper";
  for (const pid_t pid : {waiter, parked}) {
    ASSERT_TRUE(HelperProcessOf(pid, program.pid()));
    EXPECT_EQ(0, kill(pid, SIGUSR1));
    EXPECT_EQ(0, kill(pid, SIGSTOP));
    usleep(20000);
    ASSERT_TRUE(HelperProcessOf(pid, program.pid()));
    EXPECT_EQ(0, kill(pid, SIGCONT));
    usleep(20000);
  }
  // A stop left for the helper's end.
  ASSERT_TRUE(HelperProcessOf(parked, program.pid()));
  EXPECT_EQ(0, kill(parked, SIGSTOP));
  EXPECT_TRUE(program.Asked(10000));
  held.Release();
  EXPECT_EQ(0, program.Exit()) << "10: the write failed; 11: SIGCHLD; 12: wait() saw a child";
  pid_t ran_in = 0;
  EXPECT_EQ(0, read(handled[0], &ran_in, sizeof ran_in)) << "a handler ran in " << ran_in;
  close(handled[0]);
  EXPECT_EQ(Profile(1, {{ARG_MODULE_LED, 3}}), ReadFileBytes(kPath));
}

// A thread whose own directory comes free takes its lock at once, whatever
// another thread of the program waits for elsewhere; and a wait whose helper
// someone else kills goes on trying, and lands the moment the lock is free.
TEST_F(LockWaitTest, AWaitEndsWhenItsOwnLockIsFreeWhateverElseHappens) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
  const std::string other = DirName(kPath) + "/other/CPLD.conf";
  MakeDirs(DirName(other));
  HeldLock held;  // on kPath's directory, for the whole test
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

  // The stuck writer's helper, killed from outside: the wait goes on.
  const pid_t helper = WaiterPid();
  ASSERT_TRUE(HelperProcessOf(helper, getpid())) << helper << " is not this test's helper";
  ASSERT_EQ(0, kill(helper, SIGKILL));
  usleep(300000);
  const auto released = std::chrono::steady_clock::now();
  held.Release();
  stuck_writer.join();
  EXPECT_EQ(0, stuck);
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(2));
  EXPECT_EQ(Profile(1, {{ARG_MODULE_LED, 3}}), ReadFileBytes(kPath));
  RemovePath(other);
  RemovePath(DirName(other));
}

// Short of processes or descriptors for the helper, a wait still lasts until
// the holder lets go: the store tries the lock again and again.
struct ShortCase {
  const char* name;
  const char* failing;  // the wrapped call that fails, or null
  int error;
  int resource;  // or a limit to set: RLIMIT_NOFILE or RLIMIT_NPROC
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortOfResourcesTest : public LockWaitTest,
                             public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortOfResourcesTest, ABusyLockIsStillWaitedFor) {
  const ShortCase& c = GetParam();
  ScratchForNobody scratch;
  const bool as_nobody = c.resource == RLIMIT_NPROC;
  const std::string why = as_nobody ? NobodyCannotRun(scratch) : "";
  if (!why.empty()) GTEST_SKIP() << why;
  if (as_nobody) {
    ASSERT_EQ(0, chmod(scratch.dir().c_str(), 0777));  // for its first profile
  }
  const std::string path = as_nobody ? scratch.profile() : kPath;
  const int dir = open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(0, flock(dir, LOCK_EX));
  std::thread releaser([&] {
    usleep(1500000);
    close(dir);
  });
  const auto body = [&]() {
    close(dir);  // the holder's: a copy here would hold its lock too
    if (c.failing != nullptr) {
      g_failing = c.failing;
      g_failure = c.error;
    }
    if (c.resource == RLIMIT_NOFILE) {
      // Room for the directory and the staging file, none for a pipe.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      const rlimit few = {5, 5};
      if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 20;
    } else if (c.resource == RLIMIT_NPROC) {
      const rlimit one = {1, 1};
      if (setrlimit(RLIMIT_NPROC, &one) != 0) return 20;
    }
    const Traces before = Now();
    CPLDParam table{};
    table[ARG_MODULE_LED] = 3;
    std::int32_t rc = -1;
    const auto waited = Timed([&] { rc = WriteCPLDParamFile(path.c_str(), &table, 1); });
    if (rc != 0) return 10;
    if (waited < std::chrono::milliseconds(1000)) return 11;
    return BackTo(before) ? 0 : 12;
  };
  int status = -1;
  if (as_nobody) {
    status = AsNobody(body);
  } else {
    const pid_t program = fork();
    if (program == 0) _exit(body());
    status = ExitOf(program);
  }
  releaser.join();
  EXPECT_EQ(0, status) << "10: the write failed; 11: it did not wait; 12: something left";
  EXPECT_EQ(Profile(1, {{ARG_MODULE_LED, 3}}), ReadFileBytes(path));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ShortOfResourcesTest,
    ::testing::Values(ShortCase{"PipeFails", "pipe2", EMFILE, -1},
                      ShortCase{"CloneFails", "clone", EAGAIN, -1},
                      ShortCase{"DescriptorLimit", nullptr, 0, RLIMIT_NOFILE},
                      ShortCase{"ProcessLimit", nullptr, 0, RLIMIT_NPROC}),
    CaseName());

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
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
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
  EXPECT_FALSE(HasChild()) << "a wait left a helper";
  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_EQ(sigismember(&mask_before, signal), sigismember(&mask_during, signal)) << signal;
  }
  EXPECT_EQ(before, Dispositions());
}

// A helper sleeps in flock apart from the program's job: in a process group
// of its own, so that a job's SIGSTOP or SIGKILL does not reach it, and by a
// name of its own, so that what is aimed at the program by name misses it. And it
// dies with the program: killed mid-wait, the program leaves nothing waiting
// on the lock, to take it later.
TEST_F(LockWaitTest, TheHelperStandsApartFromTheJobAndDiesWithTheProgram) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
  HeldLock held;
  Program program(&held, [](int) {
    CPLDParam table{};
    table[ARG_MODULE_LED] = 3;
    return WriteCPLDParamFile(kPath.c_str(), &table, 1) == 0 ? 0 : 10;
  });
  const pid_t helper = HelperOf(program.pid(), 10000);
  ASSERT_GT(helper, 0) << "the program's wait has no helper";
  EXPECT_NE(LineageOf(program.pid()).pgrp, LineageOf(helper).pgrp);
  EXPECT_EQ("cpld_lock_wait\n", ReadFileBytes("/proc/" + std::to_string(helper) + "/comm"));
  ASSERT_GT(program.pid(), 0);
  ASSERT_EQ(0, kill(program.pid(), SIGKILL));  // our own child, not yet reaped
  EXPECT_EQ(128 + SIGKILL, program.Exit());
  bool gone = false;
  for (int waited = 0; waited < 2000 && !gone; waited += 10) {
    gone = WaiterPids().empty();
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "the helper outlived the program";
  held.Release();
  EXPECT_TRUE(LockIsFree());
}

// A child forked while a thread of its parent waits, and a later wait of
// the parent, each get a helper of their own rather than polling.
TEST_F(LockWaitTest, EveryWaitGetsAHelperInAForkedChildAndAfterAnEarlierWait) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
  HeldLock held;
  Program program(&held, [](int ask) {
    CPLDParam table{};
    table[ARG_MODULE_LED] = 3;
    std::int32_t first = -1;
    std::thread waiting([&] { first = WriteCPLDParamFile(kPath.c_str(), &table, 1); });
    if (HelperOf(getpid(), 10000) < 0) return 10;  // the first wait has its helper
    const pid_t child = fork();
    if (child == 0) _exit(WriteCPLDParamFile(kPath.c_str(), &table, 1) == 0 ? 0 : 1);
    const bool child_helped = HelperOf(child, 3000) > 0;
    Ask(ask);
    waiting.join();
    const int child_status = ExitOf(child);
    if (!child_helped) return 11;
    if (first != 0 || child_status != 0) return 12;
    // A second wait of this process, on a lock it holds itself.
    const int holder = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (holder < 0 || flock(holder, LOCK_EX) != 0) return 13;
    std::int32_t second = -1;
    std::thread again([&] { second = WriteCPLDParamFile(kPath.c_str(), &table, 1); });
    const bool helped_again = HelperOf(getpid(), 3000) > 0;
    close(holder);
    again.join();
    if (!helped_again) return 14;
    return second == 0 ? 0 : 15;
  });
  EXPECT_TRUE(program.Asked(20000));
  held.Release();
  EXPECT_EQ(0, program.Exit()) << "10: no helper; 11: none for the child; 12: a write failed; "
                                  "14: none for a later wait";
}

// Threads that start waiting at the same moment each have a helper of their
// own, all sleeping in flock at once, round after round, and every write
// lands once the holder lets go.
TEST_F(LockWaitTest, ThreadsThatWaitAtOnceEachHaveAHelper) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
  CPLDParam table{};
  table[ARG_MODULE_LED] = 3;
  constexpr int kThreads = 8;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HeldLock held;
    pthread_barrier_t start;
    ASSERT_EQ(0, pthread_barrier_init(&start, nullptr, kThreads));
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kThreads; ++i) {
      writers.emplace_back([&] {
        pthread_barrier_wait(&start);
        if (WriteCPLDParamFile(kPath.c_str(), &table, 1) != 0) ++failed;
      });
    }
    std::size_t most = 0;
    for (int sample = 0; sample < 400 && most < kThreads; ++sample) {
      std::size_t helpers = 0;
      for (const pid_t pid : WaiterPids()) helpers += HelperProcessOf(pid, getpid()) ? 1 : 0;
      most = std::max(most, helpers);
      usleep(5000);
    }
    held.Release();
    for (std::thread& writer : writers) writer.join();
    pthread_barrier_destroy(&start);
    EXPECT_EQ(0, failed);
    EXPECT_EQ(static_cast<std::size_t>(kThreads), most) << "waits without a helper of their own";
  }
}

// An execve() by another thread while a thread waits ends the waiting
// thread, and the helper with it: what is left is the helper's zombie (its
// sleeper ends with it), a child of the new image that holds nothing (no
// lock, no wait, no memory) and that only waitpid() with __WALL or __WCLONE
// reports.
TEST_F(LockWaitTest, AnExecveMidWaitLeavesOnlyTheHelpersZombie) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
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
    const pid_t sleeper = HelperOf(getpid(), 10000);
    const pid_t helper = sleeper > 0 ? LineageOf(sleeper).ppid : -1;
    if (helper <= 0) _exit(11);
    // The new image says what its child is: its state and its parent.
    const std::string script =
        "sleep 0.3; set -- $(sed 's/.*) //' /proc/" + std::to_string(helper) +
        "/stat); echo \"$1 $(($2 == $$))\"";
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(12);
  }
  close(seen[1]);
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = read(seen[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(seen[0]);
  EXPECT_EQ(0, ExitOf(program));
  EXPECT_EQ("Z 1\n", out) << "the helper is not a zombie child of the new image";
  EXPECT_TRUE(WaiterPids().empty()) << "something still waits on the lock";
}

// A thread of the program reaps every child with __WALL, and someone kills
// the helper: its pid is free, and here (in a pid namespace of the test's
// own, whose next pid the test sets) it goes to another process. The store
// never signals that process: the wait goes on and times out, and the other
// process lives.
TEST_F(LockWaitTest, AHelpersPidGivenToAnotherProcessIsNeverSignalled) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
  HeldLock held;
  const pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    held.Release();  // the parent's: a copy here would hold its lock too
    // 3: no pid namespace here.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(3);
    const pid_t program = fork();  // pid 1 of the new namespace
    if (program < 0) _exit(4);
    if (program > 0) _exit(ExitOf(program));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0) {
      _exit(3);
    }
    std::atomic<bool> reaping{true};
    std::thread reaper([&] {
      while (reaping) {
        if (waitpid(-1, nullptr, __WALL | WNOHANG) <= 0) usleep(1000);
      }
    });
    std::int32_t rc = 0;
    int error = 0;
    std::thread writer([&] {
      CPLDParam table{};
      table[ARG_MODULE_LED] = 3;
      rc = WriteCPLDParamFile(kPath.c_str(), &table, 1);
      error = errno;
    });
    // /proc/locks here shows no lock whose holder is outside the namespace:
    // the helper is found by its name.
    pid_t helper = -1;
    for (int waited = 0; waited < 5000 && helper < 0; waited += 10) {
      usleep(10000);
      DIR* procs = opendir("/proc");
      while (dirent* entry = procs != nullptr ? readdir(procs) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid > 0 && ChildOf(pid, getpid()) &&
            ReadFileBytes("/proc/" + std::to_string(pid) + "/comm") == "cpld_lock_wait\n") {
          helper = pid;
        }
      }
      if (procs != nullptr) closedir(procs);
    }
    int status = 0;
    pid_t other = -1;
    if (helper < 0) {
      status = 10;
    } else if (kill(helper, SIGKILL) != 0) {  // our own child, alive
      status = 11;
    } else {
      for (int waited = 0; waited < 2000 && access(("/proc/" + std::to_string(helper)).c_str(), F_OK) == 0; waited += 10) {
        usleep(10000);  // until the reaper has it
      }
      const std::string last = std::to_string(helper - 1);
      const int next = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
      if (next >= 0 && write(next, last.data(), last.size()) == static_cast<ssize_t>(last.size())) {
        other = fork();
        if (other == 0) {
          pause();
          _exit(0);
        }
      }
      if (next >= 0) close(next);
      if (other != helper) status = 3;  // the pid could not be given again
    }
    writer.join();
    // Still ours, still pausing: neither reaped nor a zombie.
    const std::string stat = other > 0 ? ReadFileBytes("/proc/" + std::to_string(other) + "/stat") : "";
    const std::size_t name_end = stat.rfind(')');
    const bool lives = name_end != std::string::npos && stat.compare(name_end, 4, ") S ") == 0 &&
                       LineageOf(other).ppid == getpid();
    if (other > 0) kill(other, SIGKILL);  // our own child
    reaping = false;
    reaper.join();
    while (waitpid(-1, nullptr, __WALL) > 0) {
    }
    if (status != 0) _exit(status);
    if (!lives) _exit(12);
    _exit(rc == -1 && error == ETIMEDOUT ? 0 : 13);
  }
  const int status = ExitOf(outer);
  if (status == 3) GTEST_SKIP() << "no pid namespace whose next pid can be set here";
  EXPECT_EQ(0, status) << "10: no helper; 11: it could not be killed; 12: the process given its "
                          "pid was killed; 13: the wait did not time out";
}

// A helper someone stopped does not make the wait miss a free lock: the
// waiter takes it by its own try, with no second helper after the stopped
// one's life; the write lands soon after the holder lets go, not at the end
// of the wait, and the stopped helper (its sleeper, continued by the store)
// is gone when the call returns.
TEST_F(LockWaitTest, AStoppedHelperDoesNotMakeTheWaitMissAFreeLock) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
  HeldLock held;
  CPLDParam table{};
  table[ARG_MODULE_LED] = 3;
  std::int32_t rc = -1;
  std::chrono::steady_clock::time_point done;
  g_clones = 0;
  std::thread writer([&] {
    rc = WriteCPLDParamFile(kPath.c_str(), &table, 1);
    done = std::chrono::steady_clock::now();
  });
  const pid_t helper = HelperOf(getpid(), 10000);
  ASSERT_TRUE(HelperProcessOf(helper, getpid())) << helper << " is not this test's helper";
  ASSERT_EQ(0, kill(helper, SIGSTOP));
  usleep(200000);
  const auto released = std::chrono::steady_clock::now();
  held.Release();
  writer.join();
  EXPECT_EQ(0, rc);
  EXPECT_LT(done - released, std::chrono::seconds(3)) << "the wait missed the free lock";
  EXPECT_EQ(1, g_clones.load()) << "the wait waited out the stopped helper's life";
  EXPECT_NE(0, access(("/proc/" + std::to_string(helper)).c_str(), F_OK))
      << "the stopped helper outlived the call";
  EXPECT_EQ(Profile(1, {{ARG_MODULE_LED, 3}}), ReadFileBytes(kPath));
}

// A waiter that cannot start a helper (here its clone fails; under qemu-user
// every wait is such a one) only tries the lock now and then, and a library
// writer that rewrites the profile in a tight loop would take it again
// between nearly all of its tries. Such a waiter marks that it waits, and
// the busy writer gives way: each of the waiter's updates lands after no
// more than a few of the busy writer's, and none is lost.
TEST_F(LockWaitTest, AWaiterThatOnlyTriesIsServedBesideABusyWriter) {
  const pid_t busy = fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    for (;;) {
      const std::int32_t rc = UpdateCPLDParamFile(
          kPath.c_str(),
          [](CPLDParam* t, std::int32_t*, void*) -> std::int32_t {
            ++(*t)[200];
            return 0;
          },
          nullptr);
      if (rc != 0) _exit(1);
    }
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
    g_failing = "clone";
    g_failure = EAGAIN;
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
    g_failing = "";
  }
  kill(busy, SIGKILL);  // our own child (fork gave it), not yet reaped
  ExitOf(busy);
  RemovePath(kPath + ".new");  // the killed writer's, if it was cut mid-write
  ASSERT_GE(seen[200], 3u) << "the busy writer did not start";
  EXPECT_EQ(0, failed);
  CPLDParam end{};
  ASSERT_EQ(0, ReadCPLDParamFile(kPath.c_str(), &end, nullptr));
  EXPECT_EQ(static_cast<std::uint32_t>(kUpdates), end[201]) << "an update was lost";
  ASSERT_EQ(static_cast<std::size_t>(kUpdates), busy_counts.size());
  // Each wait may see the busy writer finish a write, and a waiter the
  // scheduler keeps off the processor a few more; a busy writer that never
  // gives way writes hundreds of times before the first of them lands
  // (counted from before it: once it has landed, the waiter retakes the
  // lock before the busy writer's own wait wakes, and the rest land at once).
  const std::uint32_t busy_writes = busy_counts.back() - seen[200];
  EXPECT_LE(busy_writes, 4u * kUpdates) << "the busy writer wrote " << busy_writes
                                        << " times while the waiter made " << kUpdates
                                        << " updates";
}

// A program that writes its memory while it waits pays nothing for the
// helper: the helper runs in the program's memory rather than in a copy of
// it, so rewriting 32 MiB that is already in place takes no page fault,
// where a copy-on-write helper costs one per page, and as many new pages.
TEST_F(LockWaitTest, AWaitCopiesNoneOfTheProgramsMemory) {
  if (const std::string why = LockHelperCannotStart(); !why.empty()) GTEST_SKIP() << why;
  if (!cpld_param_internal::kKernelCallsTouchNoMemory) {
    GTEST_SKIP() << "built for a processor where the helper is a copy of the program";
  }
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = (32u << 20) / page;
  std::vector<char> memory(pages * page, 1);
  HeldLock held;
  CPLDParam table{};
  table[ARG_MODULE_LED] = 3;
  std::int32_t rc = -1;
  std::thread writer([&] { rc = WriteCPLDParamFile(kPath.c_str(), &table, 1); });
  long faults = -1;
  // One helper must be there all the while the pages are written: each lives
  // only a second.
  for (int tries = 0; tries < 5 && faults < 0; ++tries) {
    const pid_t helper = HelperOf(getpid(), 10000);
    ASSERT_GT(helper, 0) << "the wait has no helper";
    rusage before = {};
    rusage after = {};
    getrusage(RUSAGE_SELF, &before);
    for (std::size_t at = 0; at < memory.size(); at += page) memory[at] = static_cast<char>(tries);
    getrusage(RUSAGE_SELF, &after);
    const std::vector<pid_t> waiting = WaiterPids();
    if (std::find(waiting.begin(), waiting.end(), helper) != waiting.end()) {
      faults = after.ru_minflt - before.ru_minflt;
    }
  }
  held.Release();
  writer.join();
  EXPECT_EQ(0, rc);
  ASSERT_GE(faults, 0) << "no helper lived through the writes";
  EXPECT_LT(faults, static_cast<long>(pages / 16)) << "of " << pages << " pages written";
}

}  // namespace
