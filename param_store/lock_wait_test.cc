// SPDX-License-Identifier: MIT
// The writers' lock as a camera program meets it: with timers and signal
// handlers of its own, with threads, with children. While another writer
// holds the lock, a wait changes no signal disposition or mask, lets the
// caller's own signals through as they were sent, and may happen on several
// threads at once.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"
#include "test_support/file_util.h"

using namespace testsupport;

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
    const itimerspec once = {{0, 0}, {0, 500000000L}};
    if (timer_settime(timer, 0, &once, nullptr) != 0) _exit(11);
    int slot = 7;
    if (UpdateCPLDParamFile(kPath.c_str(), SetSlot, &slot) != 0) _exit(12);
    if (g_alarms != 1) _exit(20 + (g_alarms > 9 ? 9 : static_cast<int>(g_alarms)));
    if (g_alarm_code != SI_TIMER) _exit(13);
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
  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_EQ(sigismember(&mask_before, signal), sigismember(&mask_during, signal)) << signal;
  }
  EXPECT_EQ(before, Dispositions());
}

}  // namespace
