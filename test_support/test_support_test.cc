// SPDX-License-Identifier: MIT
// The harness's own promises: a signal reaches only a child the test made,
// and a scratch directory for another user is this run's alone.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "test_support/as_nobody.h"
#include "test_support/run_process.h"

namespace {

using testsupport::KillOwnChild;
using testsupport::ScratchForNobody;

// -1 and 0 reach every process or the whole group; this process, its parent
// and init are no child of it; a child that has exited and been reaped may
// have its pid given to another process.
TEST(TestSupportTest, OnlyAnUnreapedChildOfOurOwnIsSignalled) {
  for (const pid_t pid : {pid_t{-1}, pid_t{0}, pid_t{1}, getpid(), getppid()}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(KillOwnChild(pid));
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(KillOwnChild(child));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(KillOwnChild(child)) << "reaped: the pid is no longer ours";
}

// Two scratch directories, as two runs of the suite would make, are two new
// directories; each is gone with its owner.
TEST(TestSupportTest, EachScratchForNobodyIsADirectoryOfItsOwn) {
  std::string first_dir;
  {
    const ScratchForNobody first;
    const ScratchForNobody second;
    ASSERT_FALSE(first.dir().empty());
    ASSERT_FALSE(second.dir().empty());
    EXPECT_NE(first.dir(), second.dir());
    struct stat st;
    ASSERT_EQ(0, stat(first.dir().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777) << "made by mkdtemp, for no one else until opened";
    first_dir = first.dir();
  }
  struct stat st;
  EXPECT_NE(0, stat(first_dir.c_str(), &st));
}

}  // namespace
