// SPDX-License-Identifier: MIT
// The lock wait's helper makes its system calls straight to the kernel: each
// must reach the call it names with its arguments in place, hand back the
// kernel's result or -errno, and leave errno alone; the structures it passes
// must be the kernel's own. Under an emulator this runs the camera's own
// instructions.
#include "param_store/kernel_call.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "gtest/gtest.h"

using namespace cpld_param_internal;

namespace {

TEST(KernelCallTest, ResultsAndErrorsComeBackAndErrnoStaysAsItWas) {
  errno = 12345;
  EXPECT_EQ(getpid(), KernelCall(SYS_getpid));
  int ends[2];
  ASSERT_EQ(0, pipe2(ends, O_NONBLOCK));
  EXPECT_EQ(-EBADF, KernelCall(SYS_write, -1, reinterpret_cast<long>("x"), 1));
  EXPECT_EQ(-EFAULT, KernelCall(SYS_write, ends[1], 0, 1));
  if (kKernelCallsTouchNoMemory) {
    EXPECT_EQ(12345, errno);
  }

  EXPECT_EQ(3, KernelCall(SYS_write, ends[1], reinterpret_cast<long>("abc"), 3));
  char read_back[4] = {};
  EXPECT_EQ(3, read(ends[0], read_back, 3));
  EXPECT_EQ(std::string("abc"), read_back);
  close(ends[0]);
  close(ends[1]);

  char name[16] = {};
  ASSERT_EQ(0, prctl(PR_GET_NAME, name));
  EXPECT_EQ(0, KernelCall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("kernel_call")));
  char renamed[16] = {};
  ASSERT_EQ(0, prctl(PR_GET_NAME, renamed));
  EXPECT_EQ(std::string("kernel_call"), renamed);
  prctl(PR_SET_NAME, name);
}

// Four arguments, and the kernel's signal set: every signal but SIGALRM
// blocked, and the mask before handed back.
TEST(KernelCallTest, TheMaskIsTheKernelsSignalSet) {
  sigset_t before;
  ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &before));
  constexpr KernelSigset kAllButAlarm = KernelSigsetAllBut(SIGALRM);
  KernelSigset old = {};
  ASSERT_EQ(0, KernelCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&kAllButAlarm),
                          reinterpret_cast<long>(&old), kKernelSigsetBytes));
  sigset_t during;
  ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &before, &during));
  for (int signal = 1; signal < 32; ++signal) {
    const bool unblockable = signal == SIGKILL || signal == SIGSTOP || signal == SIGALRM;
    EXPECT_EQ(unblockable ? 0 : 1, sigismember(&during, signal)) << signal;
  }
  EXPECT_EQ(0UL, old.words[0] & ((1UL << (SIGUSR1 - 1)) | (1UL << (SIGALRM - 1))));
}

void OnAlarm(int) {}

// SIGALRM's default action from a handler, through the kernel's sigaction.
TEST(KernelCallTest, TheDefaultActionIsTheKernelsSigaction) {
  struct sigaction handled = {};
  handled.sa_handler = OnAlarm;
  struct sigaction before;
  ASSERT_EQ(0, sigaction(SIGALRM, &handled, &before));
  static constexpr KernelAction kDefault = {};
  EXPECT_EQ(0, KernelCall(SYS_rt_sigaction, SIGALRM, reinterpret_cast<long>(&kDefault), 0,
                          kKernelSigsetBytes));
  struct sigaction now;
  ASSERT_EQ(0, sigaction(SIGALRM, &before, &now));
  EXPECT_EQ(SIG_DFL, now.sa_handler);
}

volatile std::sig_atomic_t g_handled = 0;
void Count(int) { ++g_handled; }

// A handler through the kernel's sigaction, in its layout: it runs, returns
// (through the return x86-64 needs the program to name), and a call it lands
// in ends with EINTR rather than starting again; other signals wait while it
// runs.
TEST(KernelCallTest, AHandlerRunsReturnsAndEndsTheCallItLandsIn) {
  struct sigaction before;
  ASSERT_EQ(0, sigaction(SIGALRM, nullptr, &before));
  const KernelAction action = KernelHandler(Count);
  ASSERT_EQ(0, KernelCall(SYS_rt_sigaction, SIGALRM, reinterpret_cast<long>(&action), 0,
                          kKernelSigsetBytes));
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  g_handled = 0;
  const KernelTimer soon = {0, 0, 0, 50000};
  ASSERT_EQ(0, KernelCall(SYS_setitimer, ITIMER_REAL, reinterpret_cast<long>(&soon), 0));
  char byte = 0;
  EXPECT_EQ(-EINTR, KernelCall(SYS_read, ends[0], reinterpret_cast<long>(&byte), 1));
  EXPECT_EQ(1, g_handled);
  close(ends[0]);
  close(ends[1]);
  struct sigaction now;
  ASSERT_EQ(0, sigaction(SIGALRM, &before, &now));
  EXPECT_EQ(&Count, now.sa_handler);
  EXPECT_EQ(0, now.sa_flags & SA_RESTART);
  EXPECT_EQ(1, sigismember(&now.sa_mask, SIGUSR1));
}

// setitimer's argument in the kernel's layout, whatever the C library's
// time_t.
TEST(KernelCallTest, TheTimerIsTheKernelsItimerval) {
  const KernelTimer in_five = {0, 0, 5, 250000};
  ASSERT_EQ(0, KernelCall(SYS_setitimer, ITIMER_REAL, reinterpret_cast<long>(&in_five), 0));
  itimerval set = {};
  ASSERT_EQ(0, getitimer(ITIMER_REAL, &set));
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(0, set.it_interval.tv_sec);
  EXPECT_EQ(0, set.it_interval.tv_usec);
  EXPECT_EQ(5, set.it_value.tv_sec);
  EXPECT_GT(set.it_value.tv_usec, 200000);
}

}  // namespace
