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
#include <sys/file.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"
#include "test_support/file_util.h"

using namespace testsupport;

// The store's own pipe2 and pthread_create, wrapped in this binary only
// (linker --wrap), to fail on request.
namespace {
const char* g_failing = "";  // "pipe2", "pthread_create" or ""
int g_failure = 0;           // the errno it fails with
}  // namespace

extern "C" {
int __real_pipe2(int fds[2], int flags);
int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                          void* (*start)(void*), void* argument);

int __wrap_pipe2(int fds[2], int flags) {
  if (std::strcmp(g_failing, "pipe2") == 0) {
    errno = g_failure;
    return -1;
  }
  return __real_pipe2(fds, flags);
}

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                          void* (*start)(void*), void* argument) {
  if (std::strcmp(g_failing, "pthread_create") == 0) return g_failure;
  return __real_pthread_create(thread, attributes, start, argument);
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

// Waits up to timeout_ms for there to be threads threads and fds descriptors.
bool Settles(int threads, int fds, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (Entries("/proc/self/task") == threads && Entries("/proc/self/fd") == fds) return true;
    usleep(10000);
  }
  return false;
}

void OnTick(int) {}

// A program with a timer that interrupts it every 50 ms, retrying against a
// holder that does not let go: each wait gives up after its 10 seconds, the
// ticks notwithstanding, and however often it retries, it keeps at most one
// thread sleeping in flock, with its two descriptors; once the holder lets
// go, that thread lets go too and is gone.
TEST_F(LockWaitTest, RetriesAgainstAStuckHolderKeepAtMostOneThreadBehind) {
  int release[2];
  ASSERT_EQ(0, pipe(release));
  HeldLock held;
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    held.Release();
    close(release[0]);
    struct sigaction action = {};
    action.sa_handler = OnTick;
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every_50ms = {{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &every_50ms, nullptr);
    const int threads = Entries("/proc/self/task");
    const int fds = Entries("/proc/self/fd");
    CPLDParam table{};
    table[ARG_MODULE_LED] = 3;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      const std::int32_t rc = WriteCPLDParamFile(kPath.c_str(), &table, 1);
      const int error = errno;
      const auto waited = std::chrono::steady_clock::now() - start;
      if (rc != -1 || error != ETIMEDOUT) _exit(10 + attempt);
      if (waited < std::chrono::seconds(10) || waited > std::chrono::seconds(15)) _exit(20 + attempt);
      if (Entries("/proc/self/task") != threads + 1) _exit(30 + attempt);
      if (Entries("/proc/self/fd") != fds + 2) _exit(40 + attempt);
    }
    const bool asked = write(release[1], "r", 1) == 1;
    _exit(asked && Settles(threads, fds, 5000) ? 0 : 50);
  }
  close(release[1]);
  // Two waits of 10 seconds, and then some: a wait that never ends fails.
  pollfd request = {release[0], POLLIN, 0};
  char byte = 0;
  const bool asked = poll(&request, 1, 60000) == 1 && read(release[0], &byte, 1) == 1;
  close(release[0]);
  if (!asked) kill(program, SIGKILL);
  held.Release();
  EXPECT_TRUE(asked) << "the program's waits did not end";
  EXPECT_EQ(0, ExitOf(program))
      << "1x: no timeout; 2x: not within 10 to 15 seconds; 3x: threads left behind; 4x: "
         "descriptors left behind; 50: not gone after the holder let go (x: the attempt)";
  EXPECT_EQ(Profile(1, {{1, 11}}), ReadFileBytes(kPath));
}

// A wait whose thread cannot be started fails at once with one line and
// its reason, and leaves no descriptor or thread behind.
TEST_F(LockWaitTest, AWaitThatCannotStartFailsCleanly) {
  HeldLock held;
  const int threads = Entries("/proc/self/task");
  const int fds = Entries("/proc/self/fd");
  CPLDParam table{};
  table[ARG_MODULE_LED] = 3;
  const std::pair<const char*, int> failures[] = {{"pipe2", EMFILE}, {"pthread_create", EAGAIN}};
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.first);
    g_failing = failure.first;
    g_failure = failure.second;
    ::testing::internal::CaptureStderr();
    const std::int32_t rc = WriteCPLDParamFile(kPath.c_str(), &table, 1);
    const int error = errno;
    const std::string err = ::testing::internal::GetCapturedStderr();
    g_failing = "";
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(failure.second, error);
    EXPECT_EQ(WithPath("lock %s failed!\n", kPath), err);
    EXPECT_EQ(threads, Entries("/proc/self/task"));
    EXPECT_EQ(fds, Entries("/proc/self/fd"));
  }
  EXPECT_EQ(Profile(1, {{1, 11}}), ReadFileBytes(kPath));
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
  EXPECT_TRUE(Settles(threads_before, fds_before, 5000)) << "a wait left a thread or a descriptor";
  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_EQ(sigismember(&mask_before, signal), sigismember(&mask_during, signal)) << signal;
  }
  EXPECT_EQ(before, Dispositions());
}

}  // namespace
