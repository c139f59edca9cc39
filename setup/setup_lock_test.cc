// SPDX-License-Identifier: MIT
// The whole command in this process, with the store's open, rename and fsync
// wrapped (the linker's --wrap, this binary only): when the summary's
// read-back opens the profile after the rename, another writer must still
// find the writers' lock taken, or the summary could show its profile; and a
// directory sync that fails after the rename is told apart, and made good.

#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"
#include "setup/setup_command.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"

using namespace testsupport;

namespace {

const std::string kPath = CPLD_PARAM_FILE;

struct Probe {
  bool fail_directory_sync = false;
  int syncs = 0;  // fsync calls, of files and directories
  bool renamed = false;
  int read_backs = 0;       // opens of the profile for reading after the rename
  int held_at_read_back = 0;  // of those, how many found the lock taken
} g_probe;

// Whether a writer of its own would have to wait: a new open of the
// directory is a lock of its own, even in this process.
bool LockIsTaken() {
  const int dir = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool taken = flock(dir, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(dir);
  return taken;
}

}  // namespace

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_rename(const char* from, const char* to);
int __real_fsync(int fd);

int __wrap_fsync(int fd) {
  ++g_probe.syncs;
  struct stat st;
  if (g_probe.fail_directory_sync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

int __wrap_rename(const char* from, const char* to) {
  const int rc = __real_rename(from, to);
  if (rc == 0 && kPath == to) g_probe.renamed = true;
  return rc;
}
}  // extern "C"

namespace {

template <typename RealOpen>
int ProbedOpen(RealOpen real_open, const char* path, int flags, va_list args) {
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  if (g_probe.renamed && kPath == path && (flags & O_ACCMODE) == O_RDONLY) {
    ++g_probe.read_backs;
    if (LockIsTaken()) ++g_probe.held_at_read_back;
  }
  return real_open(path, flags, mode);
}

}  // namespace

extern "C" {
int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = ProbedOpen(__real_open, path, flags, args);
  va_end(args);
  return fd;
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = ProbedOpen(__real_open64, path, flags, args);
  va_end(args);
  return fd;
}
}  // extern "C"

namespace {

struct LockCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class SetupLockTest : public ::testing::TestWithParam<LockCase> {
 protected:
  void SetUp() override { StartWithNoFile(kPath); }
  void TearDown() override { RemovePath(kPath); }
};

TEST_P(SetupLockTest, TheLockIsHeldUntilTheReadBackIsDone) {
  const LockCase& c = GetParam();
  WriteFileBytes(kPath, Profile(0, {{1, 1}, {8, 2}}));
  std::vector<std::string> words = {"cpld_setup"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_NE(nullptr, in);
  ASSERT_NE(nullptr, out);
  std::fputs(c.input.c_str(), in);
  std::rewind(in);
  g_probe = Probe();
  const int status = RunSetupCommand(static_cast<int>(words.size()), argv.data(), in, out);
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(g_probe.renamed);
  EXPECT_EQ(1, g_probe.read_backs);
  EXPECT_EQ(g_probe.read_backs, g_probe.held_at_read_back);
  EXPECT_FALSE(LockIsTaken());  // and let go at the end
}

// Runs the whole command on args in this process; its status.
int RunInProcess(std::vector<std::string> words) {
  words.insert(words.begin(), "cpld_setup");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  const int status = RunSetupCommand(static_cast<int>(words.size()), argv.data(), in, out);
  std::fclose(in);
  std::fclose(out);
  return status;
}

// A sync of the directory that fails after the rename leaves the new profile
// in place: the status says so (5, not 4's "nothing written"), and the next
// run, which finds nothing to change, syncs the file and the directory before
// it says the profile is as asked.
TEST_F(SetupLockTest, ADirectorySyncThatFailedAfterTheRenameIsToldAndMadeGood) {
  WriteFileBytes(kPath, Profile(0, {{1, 1}, {8, 2}}));
  g_probe = Probe();
  g_probe.fail_directory_sync = true;
  EXPECT_EQ(5, RunInProcess({"--set", "ARG_MODULE_LED=3"}));
  EXPECT_TRUE(g_probe.renamed);
  EXPECT_EQ(Profile(0, {{1, 1}, {8, 3}}), ReadFileBytes(kPath));
  g_probe = Probe();
  g_probe.fail_directory_sync = true;
  EXPECT_EQ(4, RunInProcess({"--set", "ARG_MODULE_LED=3"})) << "the sync was not tried again";
  g_probe = Probe();
  EXPECT_EQ(0, RunInProcess({"--set", "ARG_MODULE_LED=3"}));
  EXPECT_FALSE(g_probe.renamed) << "rewritten";
  EXPECT_EQ(2, g_probe.syncs) << "the file and its directory";
  EXPECT_FALSE(LockIsTaken());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SetupLockTest,
    ::testing::Values(LockCase{"Dialogue", {}, "2 5 4 1 2 1 4 1 2 1 1\n"},
                      LockCase{"Set", {"--set", "ARG_MODULE_LED=3"}, ""},
                      LockCase{"Values",
                               {"--values", "-"},
                               "serialNum=1\nARG_MODULE_PLATFORM=1\nARG_MODULE_PROJECT=3\n"
                               "ARG_MODULE_CAMERA=1\nARG_MODULE_ALARM=5\nARG_MODULE_RS485=2\n"
                               "ARG_MODULE_SDCARD=2\nARG_MODULE_AUDIO=4\nARG_MODULE_LED=2\n"
                               "ARG_MODULE_RESOLUTION=65540\nARG_MODULE_APP=1\n"}),
    CaseName());

}  // namespace
