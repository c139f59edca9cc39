// SPDX-License-Identifier: MIT
#include "param_store/cpld_param.h"
#include "param_store/profile_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/as_nobody.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"
#include "test_support/run_process.h"

using namespace testsupport;

namespace {

const std::string kPath = CPLD_PARAM_FILE;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWithNoFile(kPath); }
  void TearDown() override { RemovePath(kPath); }

  // Runs op with stderr captured; returns its status.
  template <typename Op>
  std::int32_t Capture(Op op, std::string* err) {
    ::testing::internal::CaptureStderr();
    const std::int32_t rc = op();
    *err = ::testing::internal::GetCapturedStderr();
    return rc;
  }

  // An exact-size heap block: a store one slot past the end is a report under
  // ASan, where a table inside the fixture would hide it in the fixture.
  std::unique_ptr<CPLDParam> owned_table_ = std::make_unique<CPLDParam>();
  CPLDParam& table_ = *owned_table_;
};

CPLDParam ExampleTable() {
  CPLDParam table{};
  table[ARG_MODULE_PLATFORM] = 1;
  table[ARG_MODULE_PROJECT] = 3;
  table[ARG_MODULE_CAMERA] = 1;
  table[ARG_MODULE_ALARM] = 5;
  table[ARG_MODULE_RS485] = 2;
  table[ARG_MODULE_SDCARD] = 2;
  table[ARG_MODULE_AUDIO] = 4;
  table[ARG_MODULE_LED] = 2;
  table[ARG_MODULE_RESOLUTION] = 65540;
  table[ARG_MODULE_APP] = 1;
  return table;
}

// ---- Writing -------------------------------------------------------------

struct LayoutCase {
  const char* name;
  Records slots;  // (slot, value) pairs put in the table, slot 0 included
  std::int32_t serialNum;
  Records expected;  // records the file must carry, in order
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

std::vector<LayoutCase> LayoutCases() {
  Records all, all_records;
  for (std::uint32_t slot = 1; slot <= 255; ++slot) {
    all.emplace_back(slot, slot * 0x01010101u);
    all_records.emplace_back(slot, slot * 0x01010101u);
  }
  all.emplace_back(0, 77);  // slot 0 is never written
  return {
      {"EmptyTable", {}, 0, {}},
      {"OnlySlotZero", {{0, 0xdeadbeef}}, 0, {}},
      {"OneSlot", {{255, 0xffffffff}}, 1, {{255, 0xffffffff}}},
      {"SerialNumAsGiven", {{13, 2}}, 7, {{13, 2}}},
      {"NegativeSerialNum", {{1, 1}}, -1, {{1, 1}}},
      {"ZeroSlotsSkipped", {{9, 65540}, {3, 0x01010000}, {200, 5}}, 1,
       {{3, 0x01010000}, {9, 65540}, {200, 5}}},
      {"All255Slots", all, 0, all_records},
  };
}

class WriteLayoutTest : public StoreTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WriteLayoutTest, WritesHeaderAndOneRecordPerNonZeroSlot) {
  const LayoutCase& c = GetParam();
  for (const auto& slot : c.slots) table_[slot.first] = slot.second;
  ASSERT_EQ(0, WriteCPLDParam(&table_, c.serialNum));
  const std::string bytes = ReadFileBytes(kPath);
  EXPECT_EQ(64 + 32 * c.expected.size(), bytes.size());
  EXPECT_EQ(Profile(c.serialNum, c.expected), bytes);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WriteLayoutTest, ::testing::ValuesIn(LayoutCases()),
                         CaseName());

TEST_F(StoreTest, WritesTheExampleProfileByteForByte) {
  const CPLDParam table = ExampleTable();
  ASSERT_EQ(0, WriteCPLDParam(&table, 1));
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(kPath));
}

TEST_F(StoreTest, RewriteReplacesALongerProfileWhole) {
  WriteFileBytes(kPath, Profile(0, {{1, 11}, {2, 22}, {3, 33}, {4, 44}}));
  table_[7] = 70;
  ASSERT_EQ(0, WriteCPLDParam(&table_, 5));
  EXPECT_EQ(Profile(5, {{7, 70}}), ReadFileBytes(kPath));
  EXPECT_FALSE(FileExists(kPath + ".new"));
}

// A tmpfs of two pages: the old profile takes one, a filler the other.
class FullDeviceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (mount("cpld-full", DirName(kPath).c_str(), "tmpfs", 0, "size=8k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(0, umount2(DirName(kPath).c_str(), MNT_DETACH));
    }
    StoreTest::TearDown();
  }
  void Fill() {
    const std::string filler = DirName(kPath) + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(512, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(ENOSPC, errno);
    close(fd);
  }
  bool mounted_ = false;
};

TEST_F(FullDeviceTest, LeavesTheOldProfileWhole) {
  const std::string old_profile = Profile(1, {{1, 11}, {2, 22}});
  WriteFileBytes(kPath, old_profile);
  Fill();
  table_[7] = 70;
  std::string err;
  EXPECT_EQ(-1, Capture([&] { return WriteCPLDParam(&table_, 5); }, &err));
  EXPECT_EQ(WithPath("write %s failed!\n", kPath), err);
  EXPECT_EQ(old_profile, ReadFileBytes(kPath));
  EXPECT_FALSE(FileExists(kPath + ".new"));
}

TEST_F(StoreTest, SpecialFileThatCannotBeSyncedIsWritten) {
  ASSERT_EQ(0, symlink("/dev/null", kPath.c_str()));  // fsync gives EINVAL
  table_[1] = 1;
  std::string err;
  EXPECT_EQ(0, Capture([&] { return WriteCPLDParam(&table_, 0); }, &err));
  EXPECT_EQ("", err);
}

// A first profile, staged or made through a dangling symlink, ends with the
// mode a plain create with 0777 gives it: 0777 less the umask.
TEST_F(StoreTest, NewFileModeIs0777LessTheUmask) {
  const std::string target = kPath + ".target";
  for (const mode_t mask : {027, 022, 0}) {
    for (const bool through_link : {false, true}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + (through_link ? ", through a link" : ""));
      RemovePath(kPath);
      RemovePath(target);
      if (through_link) {
        ASSERT_EQ(0, symlink(target.c_str(), kPath.c_str()));
      }
      const mode_t old_mask = umask(mask);
      EXPECT_EQ(0, WriteCPLDParam(&table_, 0));
      umask(old_mask);
      struct stat st;
      ASSERT_EQ(0, stat(kPath.c_str(), &st));
      EXPECT_EQ(0777u & ~mask, st.st_mode & 07777);
    }
  }
  RemovePath(target);
}

// After -1, errno holds the reason of the call that failed, whatever the
// store did after it (its message, closing its descriptors).
TEST_F(StoreTest, ErrnoSaysWhyAFailureHappened) {
  const std::string missing = DirName(kPath) + "/no-such-directory/CPLD.conf";
  const std::string directory = DirName(kPath) + "/a-directory";
  MakeDirs(directory);
  const std::string truncated = kPath;
  WriteFileBytes(truncated, Header(0, 3) + Record(1, 1));
  const std::string mid_block = kPath + ".mid";
  WriteFileBytes(mid_block, Header(0, 1) + Record(1, 1).substr(0, 10));
  auto no_change = [](CPLDParam*, std::int32_t*, void*) -> std::int32_t { return 0; };
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    int error;
  };
  const std::vector<Case> cases = {
      {"write, missing directory", [&] { return WriteCPLDParamFile(missing.c_str(), &table_, 0); },
       ENOENT},
      {"read, missing directory",
       [&] { return ReadCPLDParamFile(missing.c_str(), &table_, nullptr); }, ENOENT},
      {"update, missing directory",
       [&] { return UpdateCPLDParamFile(missing.c_str(), no_change, nullptr); }, ENOENT},
      {"write, a directory", [&] { return WriteCPLDParamFile(directory.c_str(), &table_, 0); },
       EISDIR},
      {"read, a directory",
       [&] { return ReadCPLDParamFile(directory.c_str(), &table_, nullptr); }, EISDIR},
      {"update, a directory",
       [&] { return UpdateCPLDParamFile(directory.c_str(), no_change, nullptr); }, EISDIR},
      {"read, a file that ends early",
       [&] { return ReadCPLDParamFile(truncated.c_str(), &table_, nullptr); }, ENODATA},
      {"read, a file that ends inside a block",
       [&] { return ReadCPLDParamFile(mid_block.c_str(), &table_, nullptr); }, ENODATA},
      {"write, a path naming no file",
       [&] { return WriteCPLDParamFile((directory + "/").c_str(), &table_, 0); }, EINVAL},
      {"write, no table", [&] { return WriteCPLDParamFile(kPath.c_str(), nullptr, 0); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    errno = 0;
    EXPECT_EQ(-1, Capture(c.call, &err));
    EXPECT_EQ(c.error, errno) << strerror(errno);
    EXPECT_NE("", err);
  }
  RemovePath(directory);
  RemovePath(mid_block);
}

TEST_F(StoreTest, VersionMacrosSpellTheVersionString) {
  EXPECT_EQ(std::to_string(CPLD_PARAM_VERSION_MAJOR) + "." +
                std::to_string(CPLD_PARAM_VERSION_MINOR) + "." +
                std::to_string(CPLD_PARAM_VERSION_PATCH),
            CPLD_PARAM_VERSION_STRING);
}

// The version is what the changelog's latest entry is about.
TEST(VersionTest, TheChangelogsLatestEntryNamesTheVersion) {
  const std::string changelog = ReadFileBytes(CHANGELOG);
  const std::size_t entry = changelog.find("\n## ");
  ASSERT_NE(std::string::npos, entry);
  const std::size_t end = changelog.find('\n', entry + 1);
  EXPECT_EQ(std::string("## ") + CPLD_PARAM_VERSION_STRING,
            changelog.substr(entry + 1, end - entry - 1));
}

// A profile path of any shape: relative without a directory, and directly
// under the root (in a chroot of the test's own directory).
TEST_F(StoreTest, PathsOfEveryShape) {
  const bool root = geteuid() == 0;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CPLDParam table{};
    table[7] = 70;
    if (chdir(DirName(kPath).c_str()) != 0) _exit(10);
    if (WriteCPLDParamFile("relative.conf", &table, 1) != 0) _exit(11);
    if (root && (chroot(".") != 0 || WriteCPLDParamFile("/rooted.conf", &table, 2) != 0)) {
      _exit(12);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string dir = DirName(kPath);
  EXPECT_EQ(Profile(1, {{7, 70}}), ReadFileBytes(dir + "/relative.conf"));
  EXPECT_FALSE(FileExists(dir + "/relative.conf.new"));
  RemovePath(dir + "/relative.conf");
  if (!root) GTEST_SKIP() << "a profile under the root: needs root, for a chroot";
  EXPECT_EQ(Profile(2, {{7, 70}}), ReadFileBytes(dir + "/rooted.conf"));
  EXPECT_FALSE(FileExists(dir + "/rooted.conf.new"));
  RemovePath(dir + "/rooted.conf");
}

TEST_F(StoreTest, DefaultFileIsThePathBuiltIn) {
  EXPECT_STREQ(CPLD_PARAM_FILE, CPLDParamDefaultFile());
}

TEST_F(StoreTest, FileFunctionsTakeAnyPath) {
  const std::string other = DirName(kPath) + "/golden-copy.conf";
  CPLDParam table = ExampleTable();
  ASSERT_EQ(0, WriteCPLDParamFile(other.c_str(), &table, -7));
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE).substr(16), ReadFileBytes(other).substr(16));
  EXPECT_FALSE(FileExists(kPath));
  std::int32_t serialNum = 0;
  ASSERT_EQ(0, ReadCPLDParamFile(other.c_str(), &table_, &serialNum));
  EXPECT_EQ(ExampleTable(), table_);
  EXPECT_EQ(-7, serialNum);
  EXPECT_EQ(0, ReadCPLDParamFile(other.c_str(), &table_, nullptr));
  RemovePath(other);
  std::string err;
  EXPECT_EQ(-1, Capture([&] { return ReadCPLDParamFile(other.c_str(), &table_, &serialNum); },
                        &err));
  EXPECT_EQ("open " + other + " failed!\n", err);
  EXPECT_EQ(-7, serialNum);  // untouched by a failed read
}

// Whatever sits at the staging path is removed, never followed or reused; the
// profile gets the new bytes and keeps its own mode.
struct StagingCase {
  const char* name;
  void (*put)(const std::string& staging);
  bool writes;  // false: the write fails and the old profile stays
  std::string message;  // %s stands for the profile path
};

void PrintTo(const StagingCase& c, std::ostream* os) { *os << c.name; }

const std::string kDecoy = DirName(kPath) + "/decoy";
const std::string kDecoyBytes = "decoy: must stay as it is";

std::vector<StagingCase> StagingCases() {
  return {
      {"StaleFileWithOddBytesAndMode",
       [](const std::string& staging) {
         WriteFileBytes(staging, std::string(9000, '\xee'));
         ASSERT_EQ(0, chmod(staging.c_str(), 04751));
       },
       true, ""},
      {"SymlinkToAnotherFile",
       [](const std::string& staging) { ASSERT_EQ(0, symlink(kDecoy.c_str(), staging.c_str())); },
       true, ""},
      {"DanglingSymlink",
       [](const std::string& staging) {
         ASSERT_EQ(0, symlink((kDecoy + ".missing").c_str(), staging.c_str()));
       },
       true, ""},
      {"Fifo", [](const std::string& staging) { ASSERT_EQ(0, mkfifo(staging.c_str(), 0600)); },
       true, ""},
      {"Directory", [](const std::string& staging) { MakeDirs(staging + "/inside"); }, false,
       "remove %s.new failed!\n"},
  };
}

class StagingPathTest : public StoreTest, public ::testing::WithParamInterface<StagingCase> {
 protected:
  void TearDown() override {
    RemovePath(kPath + ".new/inside");
    RemovePath(kPath + ".new");
    RemovePath(kDecoy);
    StoreTest::TearDown();
  }
};

TEST_P(StagingPathTest, WhatSitsThereIsNeverFollowedOrReused) {
  const StagingCase& c = GetParam();
  const std::string old_profile = Profile(1, {{1, 11}, {2, 22}, {3, 33}});
  WriteFileBytes(kPath, old_profile);
  ASSERT_EQ(0, chmod(kPath.c_str(), 0640));
  WriteFileBytes(kDecoy, kDecoyBytes);
  c.put(kPath + ".new");
  table_[7] = 70;
  std::string err;
  const std::int32_t rc = Capture([&] { return WriteCPLDParam(&table_, 5); }, &err);
  EXPECT_EQ(kDecoyBytes, ReadFileBytes(kDecoy));
  EXPECT_FALSE(FileExists(kDecoy + ".missing"));
  struct stat st;
  ASSERT_EQ(0, lstat(kPath.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  if (c.writes) {
    EXPECT_EQ(0, rc);
    EXPECT_EQ("", err);
    EXPECT_EQ(Profile(5, {{7, 70}}), ReadFileBytes(kPath));
    EXPECT_FALSE(FileExists(kPath + ".new"));
  } else {
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(WithPath(c.message, kPath), err);
    EXPECT_EQ(old_profile, ReadFileBytes(kPath));
  }
}

INSTANTIATE_TEST_SUITE_P(Occupants, StagingPathTest, ::testing::ValuesIn(StagingCases()),
                         CaseName());

TEST_F(StoreTest, RewriteKeepsTheOldModeOwnerAndGroup) {
  WriteFileBytes(kPath, Profile(1, {{1, 11}}));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(kPath.c_str(), 4321, 8765));
  }
  ASSERT_EQ(0, chmod(kPath.c_str(), 06604));  // the set-ID bits too, after the chown
  const mode_t old_mask = umask(077);
  table_[7] = 70;
  EXPECT_EQ(0, WriteCPLDParam(&table_, 0));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(0, stat(kPath.c_str(), &st));
  EXPECT_EQ(Profile(0, {{7, 70}}), ReadFileBytes(kPath));
  EXPECT_EQ(06604u, st.st_mode & 07777);
  if (!root) GTEST_SKIP() << "owner and group: only root can give a file away";
  EXPECT_EQ(4321u, st.st_uid);
  EXPECT_EQ(8765u, st.st_gid);
}

// Writers take turns on the directory's lock: one that cannot have it within
// 10 seconds gives up with one line and changes nothing.
TEST_F(StoreTest, WriterGivesUpWhenAnotherHoldsTheLock) {
  const std::string old_profile = Profile(1, {{1, 11}});
  WriteFileBytes(kPath, old_profile);
  const int dir = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(0, flock(dir, LOCK_EX));
  table_[7] = 70;
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, Capture([&] { return WriteCPLDParam(&table_, 0); }, &err));
  const auto waited = std::chrono::steady_clock::now() - start;
  const int error = errno;
  close(dir);
  EXPECT_EQ(ETIMEDOUT, error);
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(15));
  EXPECT_EQ(WithPath("lock %s failed: another writer kept it for all the 10 seconds this writer waited!\n", kPath), err);
  EXPECT_EQ(old_profile, ReadFileBytes(kPath));
  EXPECT_FALSE(FileExists(kPath + ".new"));
  // Released, the lock is there for the next writer; a caller may hold it
  // across a write and a read.
  int lock = -1;
  ASSERT_EQ(0, LockCPLDParamFile(kPath.c_str(), &lock));
  EXPECT_EQ(0, WriteCPLDParamFileLocked(kPath.c_str(), lock, &table_, 0));
  EXPECT_EQ(0, UnlockCPLDParamFile(kPath.c_str(), lock));
  EXPECT_EQ(Profile(0, {{7, 70}}), ReadFileBytes(kPath));
}

// Where the profile cannot be replaced by a rename, or no file can be made
// beside it, it is written in place, as a device is: no truncation, so an old
// tail stays behind the counted records.
class InPlaceFallbackTest : public StoreTest {
 protected:
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(0, umount2(kPath.c_str(), MNT_DETACH));
    }
    RemovePath(source_);
    StoreTest::TearDown();
  }
  const std::string old_profile_ = Profile(1, {{1, 11}, {2, 22}, {3, 33}});
  const std::string source_ = DirName(kPath) + "/bind-source";
  bool mounted_ = false;
};

TEST_F(InPlaceFallbackTest, BindMountedProfile) {
  WriteFileBytes(source_, old_profile_);
  WriteFileBytes(kPath, "");
  if (mount(source_.c_str(), kPath.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
  mounted_ = true;
  table_[7] = 70;
  std::string err;
  EXPECT_EQ(0, Capture([&] { return WriteCPLDParam(&table_, 5); }, &err));
  EXPECT_EQ("wrote " + kPath +
                " in place, not safe against a power cut: it cannot be replaced by a rename "
                "(Device or resource busy)\n",
            err);
  EXPECT_EQ(Profile(5, {{7, 70}}) + old_profile_.substr(96), ReadFileBytes(source_));
  EXPECT_FALSE(FileExists(kPath + ".new"));
}

TEST_F(InPlaceFallbackTest, ReadOnlyDirectoryUnderABindMountedProfile) {
  const std::string dir = DirName(kPath) + "/read-only";
  const std::string profile = dir + "/CPLD.conf";
  MakeDirs(dir);
  WriteFileBytes(source_, old_profile_);
  if (mount("cpld-ro", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  WriteFileBytes(profile, "");
  ASSERT_EQ(0, mount(source_.c_str(), profile.c_str(), nullptr, MS_BIND, nullptr));
  ASSERT_EQ(0, mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
  table_[7] = 70;
  std::string err;
  EXPECT_EQ(0, Capture([&] { return WriteCPLDParamFile(profile.c_str(), &table_, 5); }, &err));
  EXPECT_EQ("wrote " + profile +
                " in place, not safe against a power cut: its directory takes no new file "
                "(Read-only file system)\n",
            err);
  EXPECT_EQ(0, umount2(profile.c_str(), MNT_DETACH));
  EXPECT_EQ(0, umount2(dir.c_str(), MNT_DETACH));
  RemovePath(dir);
  EXPECT_EQ(Profile(5, {{7, 70}}) + old_profile_.substr(96), ReadFileBytes(source_));
}

// A writer run as another user: a profile that someone else owns keeps its
// owner only through its own file (a directory open to all), and a directory
// the writer may not write in takes no staging file (0755). Either way the
// profile is written in place and stays root's.
struct NobodyCase {
  const char* name;
  mode_t directory_mode;
};

void PrintTo(const NobodyCase& c, std::ostream* os) { *os << c.name; }

class WriterAsNobodyTest : public InPlaceFallbackTest,
                           public ::testing::WithParamInterface<NobodyCase> {};

TEST_P(WriterAsNobodyTest, ProfileIsWrittenInPlaceAndStaysRoots) {
  ScratchForNobody scratch;
  const std::string why = NobodyCannotRun(scratch);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string profile = scratch.profile();
  WriteFileBytes(profile, old_profile_);
  ASSERT_EQ(0, chmod(profile.c_str(), 0666));
  ASSERT_EQ(0, chmod(scratch.dir().c_str(), GetParam().directory_mode));
  table_[7] = 70;
  EXPECT_EQ(0, AsNobody([&] {
              return WriteCPLDParamFile(profile.c_str(), &table_, 5) == 0 ? 0 : 1;
            }));
  ASSERT_EQ(0, chmod(scratch.dir().c_str(), 0755));
  EXPECT_EQ(Profile(5, {{7, 70}}) + old_profile_.substr(96), ReadFileBytes(profile));
  struct stat st;
  ASSERT_EQ(0, stat(profile.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);  // still root's
  EXPECT_FALSE(FileExists(profile + ".new"));
}

INSTANTIATE_TEST_SUITE_P(InPlaceFallback, WriterAsNobodyTest,
                         ::testing::Values(NobodyCase{"ProfileOfAnotherOwner", 0777},
                                           NobodyCase{"DirectoryTheWriterMayNotWriteIn", 0755}),
                         CaseName());

// A rewrite keeps the profile's extended attributes: its POSIX ACL, whose
// group entry must not widen to the mask, and a user.* attribute.
std::string AclEntry(std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
  std::string entry;
  entry += static_cast<char>(tag & 0xff);
  entry += static_cast<char>(tag >> 8);
  entry += static_cast<char>(perm & 0xff);
  entry += static_cast<char>(perm >> 8);
  return entry + Le32(id);
}

std::string Attribute(const std::string& path, const char* name) {
  char value[1024];
  const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "(none: " + std::string(strerror(errno)) + ")"
                  : std::string(value, static_cast<std::size_t>(size));
}

TEST_F(StoreTest, RewriteKeepsTheAclAndUserAttributes) {
  WriteFileBytes(kPath, Profile(1, {{1, 11}}));
  // user::rw-, user 1000 rw-, group::r--, mask::rw-, other::r--
  const std::uint32_t kUndefined = 0xffffffffu;
  const std::string acl = Le32(2) + AclEntry(0x01, 6, kUndefined) + AclEntry(0x02, 6, 1000) +
                          AclEntry(0x04, 4, kUndefined) + AclEntry(0x10, 6, kUndefined) +
                          AclEntry(0x20, 4, kUndefined);
  if (lsetxattr(kPath.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no POSIX ACLs here: " << strerror(errno);
  if (lsetxattr(kPath.c_str(), "user.camera", "lab-7", 5, 0) != 0)
    GTEST_SKIP() << "no user.* attributes here: " << strerror(errno);
  struct stat before;
  ASSERT_EQ(0, stat(kPath.c_str(), &before));
  ASSERT_EQ(0664u, before.st_mode & 07777);  // the group bits show the mask
  const std::string acl_before = Attribute(kPath, "system.posix_acl_access");

  table_[7] = 70;
  ASSERT_EQ(0, WriteCPLDParam(&table_, 5));
  EXPECT_EQ(Profile(5, {{7, 70}}), ReadFileBytes(kPath));
  struct stat after;
  ASSERT_EQ(0, stat(kPath.c_str(), &after));
  EXPECT_NE(before.st_ino, after.st_ino);  // staged and renamed, not written in place
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(acl_before, Attribute(kPath, "system.posix_acl_access"));
  EXPECT_EQ("lab-7", Attribute(kPath, "user.camera"));
}

// In a directory with a default ACL that grants user 65534 write, a new file
// inherits that ACL. A rewrite leaves the profile's ACL state exactly as it
// was: none where it had none (its group bits not narrowed to a mask), its
// own where it had one. A first profile there ends as a plain create would
// leave it, with the inherited ACL.
TEST_F(StoreTest, ADefaultAclOfTheDirectoryReachesOnlyAFirstProfile) {
  const std::string dir = DirName(kPath) + "/default-acl";
  const std::string profile = dir + "/CPLD.conf";
  RemovePath(profile);
  RemovePath(dir + "/reference");
  RemovePath(dir);
  MakeDirs(dir);
  const std::uint32_t kUndefined = 0xffffffffu;
  // user::rw-, user 65534 rw-, group::rw-, mask::rw-, other::---
  const std::string inherited = Le32(2) + AclEntry(0x01, 6, kUndefined) +
                                AclEntry(0x02, 6, 65534) + AclEntry(0x04, 6, kUndefined) +
                                AclEntry(0x10, 6, kUndefined) + AclEntry(0x20, 0, kUndefined);
  if (lsetxattr(dir.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) != 0)
    GTEST_SKIP() << "no POSIX ACLs here: " << strerror(errno);
  // What a plain create gives, to compare a first profile with.
  const int reference = open((dir + "/reference").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
  ASSERT_GE(reference, 0);
  close(reference);
  struct stat created;
  ASSERT_EQ(0, stat((dir + "/reference").c_str(), &created));
  // user::rw-, user 1000 r--, group::r--, mask::r--, other::---
  const std::string own = Le32(2) + AclEntry(0x01, 6, kUndefined) + AclEntry(0x02, 4, 1000) +
                          AclEntry(0x04, 4, kUndefined) + AclEntry(0x10, 4, kUndefined) +
                          AclEntry(0x20, 0, kUndefined);
  const std::string kNone = "(none: " + std::string(strerror(ENODATA)) + ")";
  struct Case {
    const char* name;
    bool old_exists;
    const std::string* old_acl;  // null: none
    std::string acl;             // what the profile must carry after
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"a 0660 profile without an ACL", true, nullptr, kNone, 0660},
      {"a profile with its own ACL", true, &own, own, 0640},
      {"a first profile", false, nullptr, Attribute(dir + "/reference", "system.posix_acl_access"),
       created.st_mode & 07777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemovePath(profile);
    if (c.old_exists) {
      WriteFileBytes(profile, Profile(1, {{1, 11}}));
      if (c.old_acl != nullptr) {
        ASSERT_EQ(0, lsetxattr(profile.c_str(), "system.posix_acl_access", c.old_acl->data(),
                               c.old_acl->size(), 0));
      } else {
        ASSERT_EQ(0, lremovexattr(profile.c_str(), "system.posix_acl_access"));
        ASSERT_EQ(0, chmod(profile.c_str(), 0660));
      }
    }
    table_[7] = 70;
    ASSERT_EQ(0, WriteCPLDParamFile(profile.c_str(), &table_, 5));
    EXPECT_EQ(Profile(5, {{7, 70}}), ReadFileBytes(profile));
    EXPECT_EQ(c.acl, Attribute(profile, "system.posix_acl_access"));
    struct stat st;
    ASSERT_EQ(0, stat(profile.c_str(), &st));
    EXPECT_EQ(c.mode, st.st_mode & 07777);
  }
  RemovePath(profile);
  RemovePath(dir + "/reference");
  RemovePath(dir);
}

// ---- Paths, descriptors, other writers ------------------------------------

// A path that names no file is refused before anything is locked, removed or
// made: whatever sits where its staging name would be stays.
TEST(PathTest, PathsThatNameNoFileTouchNothing) {
  const std::string dir = DirName(kPath) + "/odd-paths";
  MakeDirs(dir);
  char saved_cwd[4096];
  ASSERT_NE(nullptr, getcwd(saved_cwd, sizeof saved_cwd));
  ASSERT_EQ(0, chdir(dir.c_str()));
  // Where each path's staging file would go.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ".new"}, {"sub/", "sub/.new"}, {"sub/.", "sub/..new"}, {"sub/..", "sub/...new"},
      {".", "..new"}, {"..", "...new"},
  };
  MakeDirs(dir + "/sub");
  CPLDParam table{};
  table[1] = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.first + "\"");
    WriteFileBytes(c.second, "keep me");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(-1, WriteCPLDParamFile(c.first.c_str(), &table, 0));
    EXPECT_EQ(-1, UpdateCPLDParamFile(
                      c.first.c_str(), [](CPLDParam*, std::int32_t*, void*) { return 0; },
                      nullptr));
    int lock = -1;
    EXPECT_EQ(-1, LockCPLDParamFile(c.first.c_str(), &lock));
    const std::string line = "open " + c.first + " failed!\n";
    EXPECT_EQ(line + line + line, ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("keep me", ReadFileBytes(c.second));
    RemovePath(c.second);
  }
  ASSERT_EQ(0, chdir(saved_cwd));
  RemovePath(dir + "/sub");
  RemovePath(dir);
}

// With descriptors 0, 1 and 2 closed, the store keeps none of its own there,
// where a message or a caller's printf would land in it. Seen from inside the
// update call, which runs while the store holds the lock.
TEST_F(StoreTest, NoDescriptorOfTheStoreSitsOnAStandardStream) {
  WriteFileBytes(kPath, Profile(1, {{1, 11}}));
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) close(fd);
  bool standard_open_inside = true;
  const std::int32_t updated = UpdateCPLDParamFile(
      kPath.c_str(),
      [](CPLDParam* table, std::int32_t*, void* context) {
        bool& any_open = *static_cast<bool*>(context);
        any_open = false;
        for (int fd = 0; fd < 3; ++fd) any_open = any_open || fcntl(fd, F_GETFD) != -1;
        (*table)[7] = 70;
        return 0;
      },
      &standard_open_inside);
  CPLDParam read_back{};
  const std::int32_t read = ReadCPLDParamFile(kPath.c_str(), &read_back, nullptr);
  bool standard_open_after = false;
  for (int fd = 0; fd < 3; ++fd) standard_open_after = standard_open_after || fcntl(fd, F_GETFD) != -1;
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  EXPECT_EQ(0, updated);
  EXPECT_EQ(0, read);
  EXPECT_FALSE(standard_open_inside);
  EXPECT_FALSE(standard_open_after);
  EXPECT_EQ(Profile(1, {{1, 11}, {7, 70}}), ReadFileBytes(kPath));
}

// The update call: it sees the profile as it is, its non-zero status writes
// nothing, and a missing profile fails as a read does.
TEST_F(StoreTest, UpdateReadsChangesAndWritesUnderTheLock) {
  WriteFileBytes(kPath, Profile(9, {{1, 11}, {3, 33}}) + "old tail");
  struct Seen {
    CPLDParam table;
    std::int32_t serialNum;
    bool locked;
  } seen = {};
  auto change = [](CPLDParam* table, std::int32_t* serialNum, void* context) -> std::int32_t {
    Seen& s = *static_cast<Seen*>(context);
    s.table = *table;
    s.serialNum = *serialNum;
    // Another writer must find the lock taken.
    const int dir = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY);
    s.locked = flock(dir, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(dir);
    (*table)[3] = 0;
    (*table)[8] = 80;
    *serialNum = 4;
    return 0;
  };
  std::string err;
  ASSERT_EQ(0, Capture([&] { return UpdateCPLDParamFile(kPath.c_str(), change, &seen); }, &err));
  EXPECT_EQ("", err);
  CPLDParam expected_seen{};
  expected_seen[1] = 11;
  expected_seen[3] = 33;
  EXPECT_EQ(expected_seen, seen.table);
  EXPECT_EQ(9, seen.serialNum);
  EXPECT_TRUE(seen.locked);
  EXPECT_EQ(Profile(4, {{1, 11}, {8, 80}}), ReadFileBytes(kPath));

  const std::string before = ReadFileBytes(kPath);
  auto refuse = [](CPLDParam* table, std::int32_t*, void*) -> std::int32_t {
    (*table)[1] = 99;
    return 7;
  };
  EXPECT_EQ(7, Capture([&] { return UpdateCPLDParamFile(kPath.c_str(), refuse, nullptr); }, &err));
  EXPECT_EQ("", err);
  EXPECT_EQ(before, ReadFileBytes(kPath));

  RemovePath(kPath);
  EXPECT_EQ(-1, Capture([&] { return UpdateCPLDParamFile(kPath.c_str(), refuse, nullptr); }, &err));
  EXPECT_EQ(WithPath("open %s failed!\n", kPath), err);
  EXPECT_FALSE(FileExists(kPath));
  EXPECT_EQ(-1, Capture([&] { return UpdateCPLDParamFile(kPath.c_str(), nullptr, nullptr); }, &err));
  EXPECT_EQ("update is NULL!\n", err);
}

// A writer that rewrites the profile in a tight loop through the library, and
// updates that count in slot 200 beside it: a waiting writer gets the lock
// when it is free (no false timeout after 10 seconds), and no update is lost.
TEST_F(StoreTest, BusyWriterStarvesNoWaiterAndLosesNoUpdate) {
  CPLDParam start{};
  start[200] = 0;
  start[1] = 1;
  ASSERT_EQ(0, WriteCPLDParam(&start, 0));
  const pid_t busy = fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    CPLDParam table{};
    table[1] = 1;
    for (;;) {
      if (UpdateCPLDParamFile(
              kPath.c_str(),
              [](CPLDParam* t, std::int32_t*, void*) -> std::int32_t {
                (*t)[1] = (*t)[1] % 1000 + 1;
                return 0;
              },
              nullptr) != 0)
        _exit(1);
    }
  }
  // The busy writer is under way before the first update waits for it.
  CPLDParam seen{};
  for (int i = 0; i < 5000 && seen[1] < 3; ++i) {
    usleep(1000);
    seen.fill(0);
    ReadCPLDParam(&seen);
  }
  ASSERT_GE(seen[1], 3u) << "the busy writer did not start";
  constexpr int kUpdates = 40;
  int failed = 0;
  for (int i = 0; i < kUpdates; ++i) {
    if (UpdateCPLDParamFile(
            kPath.c_str(),
            [](CPLDParam* t, std::int32_t*, void*) -> std::int32_t {
              ++(*t)[200];
              return 0;
            },
            nullptr) != 0)
      ++failed;
  }
  EXPECT_TRUE(KillOwnChild(busy));
  int status = 0;
  waitpid(busy, &status, 0);
  EXPECT_EQ(0, failed);
  CPLDParam end{};
  ASSERT_EQ(0, ReadCPLDParam(&end));
  EXPECT_EQ(static_cast<std::uint32_t>(kUpdates), end[200]);
  RemovePath(kPath + ".new");  // the killed writer's, if it was cut mid-write
}

// A profile reached through a symlink from another directory is the same
// profile: writers through the link and through its real path take turns on
// one lock, each replaces the file whole, and the link stays a link. No
// update is lost, and no read through either name sees half a profile.
TEST_F(StoreTest, WritersThroughALinkAndTheRealPathTakeTurns) {
  const std::string real_dir = DirName(kPath) + "/real";
  const std::string real = real_dir + "/CPLD.conf";
  MakeDirs(real_dir);
  CPLDParam start{};
  start[1] = 1;
  ASSERT_EQ(0, WriteCPLDParamFile(real.c_str(), &start, 0));
  RemovePath(kPath);
  ASSERT_EQ(0, symlink(real.c_str(), kPath.c_str()));
  constexpr int kUpdates = 150;
  std::atomic<int> failed{0};
  std::atomic<int> bad_reads{0};
  std::atomic<bool> writing{true};
  auto updates = [&](const std::string& path) {
    for (int i = 0; i < kUpdates; ++i) {
      if (UpdateCPLDParamFile(
              path.c_str(),
              [](CPLDParam* t, std::int32_t*, void*) -> std::int32_t {
                ++(*t)[200];
                return 0;
              },
              nullptr) != 0)
        ++failed;
    }
  };
  std::thread reader([&] {
    while (writing) {
      for (const std::string* path : {&kPath, &real}) {
        CPLDParam seen{};
        if (ReadCPLDParamFile(path->c_str(), &seen, nullptr) != 0 || seen[1] != 1) ++bad_reads;
      }
    }
  });
  std::thread through_link(updates, kPath);
  std::thread through_real_path(updates, real);
  through_link.join();
  through_real_path.join();
  writing = false;
  reader.join();
  EXPECT_EQ(0, failed);
  EXPECT_EQ(0, bad_reads);
  CPLDParam end{};
  ASSERT_EQ(0, ReadCPLDParamFile(real.c_str(), &end, nullptr));
  EXPECT_EQ(2u * kUpdates, end[200]);
  struct stat st;
  ASSERT_EQ(0, lstat(kPath.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(FileExists(real + ".new"));
  EXPECT_FALSE(FileExists(kPath + ".new"));
  RemovePath(kPath);
  RemovePath(real);
  RemovePath(real_dir);
}

// A symlink to a profile whose own path leaves no room for ".new" within
// PATH_MAX: no staging name would fit, so the write goes through the link,
// in place, rather than stage under a name cut short.
TEST_F(StoreTest, ALinkedProfileWithNoRoomForItsStagingNameIsWrittenInPlace) {
  std::vector<std::string> dirs;
  std::string dir = DirName(kPath);
  const std::size_t want = PATH_MAX - 3;  // the target's length: 4093
  while (dir.size() + 1 + 200 + 1 + 20 < want) {
    dir += "/" + std::string(200, 'd');
    MakeDirs(dir);
    dirs.push_back(dir);
  }
  const std::string target = dir + "/" + std::string(want - dir.size() - 1, 'p');
  ASSERT_EQ(want, target.size());
  WriteFileBytes(target, Profile(1, {{1, 11}}));
  RemovePath(kPath);
  ASSERT_EQ(0, symlink(target.c_str(), kPath.c_str()));
  struct stat before;
  ASSERT_EQ(0, stat(target.c_str(), &before));
  table_[7] = 70;
  std::string err;
  EXPECT_EQ(0, Capture([&] { return WriteCPLDParam(&table_, 5); }, &err));
  struct stat after;
  ASSERT_EQ(0, stat(target.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "staged, under some other name";
  EXPECT_EQ(Profile(5, {{7, 70}}), ReadFileBytes(target));
  DIR* listing = opendir(dir.c_str());
  ASSERT_NE(nullptr, listing);
  int entries = 0;
  while (const dirent* entry = readdir(listing)) entries += entry->d_name[0] != '.';
  closedir(listing);
  EXPECT_EQ(1, entries) << "a file was left beside the target";
  RemovePath(kPath);
  RemovePath(target);
  for (auto at = dirs.rbegin(); at != dirs.rend(); ++at) RemovePath(*at);
}

// A FIFO that delivers the profile in pieces is read whole, as a file is.
TEST_F(StoreTest, FifoDeliveringTheProfileInTwoPiecesIsReadWhole) {
  const std::string fifo = kPath + ".fifo";
  RemovePath(fifo);
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string profile = Profile(3, {{1, 11}, {7, 70}});
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (write(fd, profile.data(), 40) != 40) _exit(1);
    usleep(200000);
    const ssize_t rest = static_cast<ssize_t>(profile.size() - 40);
    _exit(write(fd, profile.data() + 40, profile.size() - 40) == rest ? 0 : 1);
  }
  std::int32_t serialNum = 0;
  std::string err;
  EXPECT_EQ(0, Capture([&] { return ReadCPLDParamFile(fifo.c_str(), &table_, &serialNum); },
                       &err));
  EXPECT_EQ("", err);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(3, serialNum);
  EXPECT_EQ(11u, table_[1]);
  EXPECT_EQ(70u, table_[7]);
  RemovePath(fifo);
}

// ---- Reading -------------------------------------------------------------

TEST_F(StoreTest, ReadsTheExampleProfileBack) {
  WriteFileBytes(kPath, ReadFileBytes(GOLDEN_PROFILE));
  ASSERT_EQ(0, ReadCPLDParam(&table_));
  EXPECT_EQ(ExampleTable(), table_);
}

TEST_F(StoreTest, WriteThenReadRoundTripsEveryBitPattern) {
  CPLDParam written{};
  for (std::size_t slot = 1; slot < written.size(); ++slot)
    written[slot] = static_cast<std::uint32_t>(0x80000001u * slot ^ (slot << 8));
  ASSERT_EQ(0, WriteCPLDParam(&written, 0));
  ASSERT_EQ(0, ReadCPLDParam(&table_));
  EXPECT_EQ(written, table_);
}

struct ReadCase {
  const char* name;
  std::string file;
  Records expected;  // slots that must hold these values; all others 0
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReadCase> ReadCases() {
  // 256 records behind a count of 1000: only the first 255 are read.
  std::string capped = Header(0, 1000);
  Records first_255;
  for (std::uint32_t i = 1; i <= 255; ++i) {
    capped += Record(i, i + 1000);
    first_255.emplace_back(i, i + 1000);
  }
  capped += Record(1, 999);
  return {
      {"EmptyProfile", Header(0, 0), {}},
      {"CountCappedAt255", capped, first_255},
      {"LaterDuplicateWins", Profile(0, {{4, 1}, {6, 2}, {4, 5}}), {{4, 5}, {6, 2}}},
      {"IndexZeroSetsSlotZero", Profile(0, {{0, 42}}), {{0, 42}}},
      {"IndexOutsideTableSkipped",
       Profile(0, {{256, 1}, {0xffffffff, 2}, {255, 3}, {0x80000000, 4}}),
       {{255, 3}}},
      {"ReservedBytesAndSerialNumIgnored",
       Header(-5, 1) + Le32(8) + std::string(12, '\xee') + Le32(3) + std::string(12, '\xee'),
       {{8, 3}}},
      {"BytesAfterCountedRecordsNeverRead", Profile(0, {{2, 3}}) + "garbage", {{2, 3}}},
  };
}

class ReadRulesTest : public StoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRulesTest, StoresEachCountedRecordInItsSlot) {
  const ReadCase& c = GetParam();
  WriteFileBytes(kPath, c.file);
  // Words right after the table: a record for a slot it cannot hold must
  // not land there.
  struct {
    CPLDParam table;
    std::uint32_t after[4];
  } guarded;
  guarded.table.fill(0);
  std::fill(std::begin(guarded.after), std::end(guarded.after), 0xa5a5a5a5u);
  ASSERT_EQ(0, ReadCPLDParam(&guarded.table));
  CPLDParam expected{};
  for (const auto& slot : c.expected) expected[slot.first] = slot.second;
  EXPECT_EQ(expected, guarded.table);
  for (const std::uint32_t word : guarded.after) EXPECT_EQ(0xa5a5a5a5u, word);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadRulesTest, ::testing::ValuesIn(ReadCases()),
                         CaseName());

TEST_F(StoreTest, ReadDoesNotClearSlotsTheFileDoesNotName) {
  WriteFileBytes(kPath, Profile(0, {{3, 16}}));
  table_[50] = 5;
  table_[3] = 1;
  ASSERT_EQ(0, ReadCPLDParam(&table_));
  EXPECT_EQ(5u, table_[50]);
  EXPECT_EQ(16u, table_[3]);
}

// ---- Failures --------------------------------------------------------------

enum class Op { kWrite, kRead };

struct FailureCase {
  const char* name;
  Op op;
  void (*arrange)();
  std::string message;  // %s stands for the path
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

void MissingDirectory() { RemovePath(DirName(kPath)); }
void PathIsADirectory() { MakeDirs(kPath); }
void PathIsDevFull() { ASSERT_EQ(0, symlink("/dev/full", kPath.c_str())); }
void ShortHeader() { WriteFileBytes(kPath, Header(0, 0).substr(0, 63)); }
void EmptyFile() { WriteFileBytes(kPath, ""); }
void EndsBeforeIndexBlock() {
  WriteFileBytes(kPath, Header(0, 3) + Record(1, 1) + Record(2, 2).substr(0, 15));
}
void EndsBeforeValueBlock() {
  WriteFileBytes(kPath, Header(0, 2) + Record(1, 1) + Record(2, 2).substr(0, 20));
}
void EndsAtRecordBoundary() { WriteFileBytes(kPath, Header(0, 1000) + Record(1, 1)); }

std::string WithPath(const std::string& format) { return testsupport::WithPath(format, kPath); }

std::vector<FailureCase> FailureCases() {
  return {
      {"WriteMissingDirectory", Op::kWrite, MissingDirectory, "open %s failed!\n"},
      {"WritePathIsADirectory", Op::kWrite, PathIsADirectory, "open %s failed!\n"},
      {"WriteDeviceFull", Op::kWrite, PathIsDevFull, "write %s failed!\n"},
      {"ReadMissingFile", Op::kRead, [] {}, "open %s failed!\n"},
      {"ReadMissingDirectory", Op::kRead, MissingDirectory, "open %s failed!\n"},
      {"ReadPathIsADirectory", Op::kRead, PathIsADirectory, "817 read %s failed!\n"},
      {"ReadEmptyFile", Op::kRead, EmptyFile, "817 read %s failed!\n"},
      {"ReadShortHeader", Op::kRead, ShortHeader, "817 read %s failed!\n"},
      {"ReadEndsBeforeIndexBlock", Op::kRead, EndsBeforeIndexBlock, "833 read %s failed!\n"},
      {"ReadEndsAtRecordBoundary", Op::kRead, EndsAtRecordBoundary, "833 read %s failed!\n"},
      {"ReadEndsBeforeValueBlock", Op::kRead, EndsBeforeValueBlock, "842 read %s failed!\n"},
  };
}

class FailureTest : public StoreTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReportsOneLineNamingTheFileAndReturnsMinusOne) {
  const FailureCase& c = GetParam();
  c.arrange();
  std::string err;
  const std::int32_t rc = Capture(
      [&] { return c.op == Op::kWrite ? WriteCPLDParam(&table_, 1) : ReadCPLDParam(&table_); },
      &err);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(WithPath(c.message), err);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailureTest, ::testing::ValuesIn(FailureCases()),
                         CaseName());

// Every function the header declares refuses a null path, table or function
// with one line and EINVAL, and touches nothing.
TEST_F(StoreTest, NullArgumentsAreRefusedByEveryFunction) {
  auto no_change = [](CPLDParam*, std::int32_t*, void*) -> std::int32_t { return 0; };
  std::int32_t serialNum = 0;
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"WriteCPLDParam, no table", [] { return WriteCPLDParam(nullptr, 0); },
       "pCPLDParam is NULL!\n"},
      {"ReadCPLDParam, no table", [] { return ReadCPLDParam(nullptr); }, "pCPLDParam is NULL!\n"},
      {"WriteCPLDParamFile, no path", [&] { return WriteCPLDParamFile(nullptr, &table_, 0); },
       "path is NULL!\n"},
      {"WriteCPLDParamFile, no table",
       [&] { return WriteCPLDParamFile(kPath.c_str(), nullptr, 0); }, "pCPLDParam is NULL!\n"},
      {"ReadCPLDParamFile, no path",
       [&] { return ReadCPLDParamFile(nullptr, &table_, &serialNum); }, "path is NULL!\n"},
      {"ReadCPLDParamFile, no table",
       [&] { return ReadCPLDParamFile(kPath.c_str(), nullptr, &serialNum); },
       "pCPLDParam is NULL!\n"},
      {"UpdateCPLDParamFile, no path",
       [&] { return UpdateCPLDParamFile(nullptr, no_change, nullptr); }, "path is NULL!\n"},
      {"UpdateCPLDParamFile, no function",
       [&] { return UpdateCPLDParamFile(kPath.c_str(), nullptr, nullptr); }, "update is NULL!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    errno = 0;
    EXPECT_EQ(-1, Capture(c.call, &err));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(c.line, err);
    EXPECT_FALSE(FileExists(kPath));
  }
}

// A thread that keeps its own file-system attributes, and its own umask with
// them, gets a first profile with the mode its own plain create would give.
TEST_F(StoreTest, AFirstProfileHonoursTheCallingThreadsUmask) {
  mode_t mode = 0;
  std::thread([&] {
    if (unshare(CLONE_FS) != 0) return;
    umask(077);  // this thread's alone; the process keeps its own
    if (WriteCPLDParam(&table_, 0) != 0) return;
    struct stat st;
    if (stat(kPath.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }).join();
  EXPECT_EQ(0700u, mode);
}

// Where /proc is not mounted the umask is read by setting it, and it is set
// back: later files of the program keep their permissions.
TEST_F(StoreTest, WithoutProcTheUmaskIsReadAndKept) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 3: this machine cannot hide /proc from a process of its own.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      _exit(3);
    }
    umask(027);
    CPLDParam table{};
    table[1] = 1;
    if (WriteCPLDParam(&table, 0) != 0) _exit(4);
    struct stat st;
    if (stat(kPath.c_str(), &st) != 0 || (st.st_mode & 07777) != 0750) _exit(5);
    _exit(umask(0) == 027 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot hide /proc here";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "4: the write failed, 5: the mode, 6: the umask changed";
}

// An attribute too large for a fixed buffer is copied like any other, and
// the rewrite is staged, not sent in place.
TEST_F(FullDeviceTest, AnAttributeOfAnySizeIsCopied) {
  WriteFileBytes(kPath, Profile(1, {{1, 11}}));
  const std::string big(5000, 'a');
  if (setxattr(kPath.c_str(), "user.big", big.data(), big.size(), 0) != 0)
    GTEST_SKIP() << "no 5,000-byte user.* attribute here: " << strerror(errno);
  struct stat before;
  ASSERT_EQ(0, stat(kPath.c_str(), &before));
  table_[7] = 70;
  std::string err;
  EXPECT_EQ(0, Capture([&] { return WriteCPLDParam(&table_, 5); }, &err));
  EXPECT_EQ("", err);
  struct stat after;
  ASSERT_EQ(0, stat(kPath.c_str(), &after));
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place";
  std::string value(6000, '\0');
  const ssize_t size = getxattr(kPath.c_str(), "user.big", &value[0], value.size());
  ASSERT_EQ(5000, size);
  EXPECT_EQ(big, value.substr(0, 5000));
}

// A name that fits the file system but not with ".new" added: a first
// profile is made in place, a rewrite goes in place and says why.
TEST_F(StoreTest, ANameWithNoRoomForItsStagingNameIsWrittenInPlace) {
  const std::string path = DirName(kPath) + "/" + std::string(253, 'n');
  table_[7] = 70;
  std::string err;
  EXPECT_EQ(0, Capture([&] { return WriteCPLDParamFile(path.c_str(), &table_, 5); }, &err));
  EXPECT_EQ("", err);
  table_[7] = 71;
  EXPECT_EQ(0, Capture([&] { return WriteCPLDParamFile(path.c_str(), &table_, 5); }, &err));
  EXPECT_EQ("wrote " + path +
                " in place, not safe against a power cut: its name with \".new\" added is too "
                "long (" + strerror(ENAMETOOLONG) + ")\n",
            err);
  EXPECT_EQ(Profile(5, {{7, 71}}), ReadFileBytes(path));
  RemovePath(path);
}

// A program routes the store's lines to a function of its own, or back to
// stderr; each line comes whole, without its line end, with its level.
std::vector<std::string> g_routed;
void Route(void* context, int level, const char* line) {
  g_routed.push_back(std::string(static_cast<const char*>(context)) + std::to_string(level) + ":" +
                     line);
  errno = EDOM;  // a handler's own calls may leave errno anything
}

TEST_F(StoreTest, LinesGoWhereTheProgramRoutesThem) {
  const std::string missing = DirName(kPath) + "/no-such-directory/CPLD.conf";
  g_routed.clear();
  char tag[] = "tag ";
  CPLDParamSetLogHandler(Route, tag);
  std::string err;
  errno = 0;
  EXPECT_EQ(-1, Capture([&] { return WriteCPLDParamFile(missing.c_str(), &table_, 0); }, &err));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, Capture([&] { return ReadCPLDParam(nullptr); }, &err));
  CPLDParamSetLogHandler(nullptr, nullptr);
  EXPECT_EQ("", err);
  EXPECT_EQ((std::vector<std::string>{"tag 3:open " + missing + " failed!",
                                      "tag 3:pCPLDParam is NULL!"}),
            g_routed);
  EXPECT_EQ(-1, Capture([&] { return ReadCPLDParam(nullptr); }, &err));
  EXPECT_EQ("pCPLDParam is NULL!\n", err);
  EXPECT_EQ(2u, g_routed.size());

  // A rewrite that went in place succeeds: its line is a warning.
  const std::string long_name = DirName(kPath) + "/" + std::string(253, 'n');
  ASSERT_EQ(0, WriteCPLDParamFile(long_name.c_str(), &table_, 5));
  g_routed.clear();
  CPLDParamSetLogHandler(Route, tag);
  errno = 0;
  EXPECT_EQ(0, WriteCPLDParamFile(long_name.c_str(), &table_, 5));
  CPLDParamSetLogHandler(nullptr, nullptr);
  ASSERT_EQ(1u, g_routed.size());
  EXPECT_EQ(0u, g_routed[0].find("tag 4:wrote " + long_name + " in place")) << g_routed[0];
  RemovePath(long_name);
}

// A handler learns the step and the file a line reports as data, during its
// call only; a line that names no file has neither.
std::vector<std::string> g_failures;
void KeepFailure(void*, int, const char*) {
  const char* step = CPLDParamLogStep();
  const char* file = CPLDParamLogFile();
  g_failures.push_back(std::string(step != nullptr ? step : "(none)") + " " +
                       (file != nullptr ? file : "(none)"));
}

TEST_F(StoreTest, AHandlerIsToldTheStepAndTheFileAsData) {
  const std::string missing = DirName(kPath) + "/no-such-directory/CPLD.conf";
  const std::string dir_file = DirName(kPath) + "/a-directory";
  ASSERT_EQ(0, mkdir(dir_file.c_str(), 0700));
  g_failures.clear();
  CPLDParamSetLogHandler(KeepFailure, nullptr);
  CPLDParam table{};
  EXPECT_EQ(-1, WriteCPLDParamFile(missing.c_str(), &table_, 0));
  EXPECT_EQ(-1, ReadCPLDParamFile(missing.c_str(), &table, nullptr));
  EXPECT_EQ(-1, ReadCPLDParamFile(dir_file.c_str(), &table, nullptr));
  EXPECT_EQ(-1, ReadCPLDParam(nullptr));
  CPLDParamSetLogHandler(nullptr, nullptr);
  EXPECT_EQ((std::vector<std::string>{"open " + missing, "open " + missing, "read " + dir_file,
                                      "(none) (none)"}),
            g_failures);
  EXPECT_EQ(nullptr, CPLDParamLogStep());
  EXPECT_EQ(nullptr, CPLDParamLogFile());
  rmdir(dir_file.c_str());
}

// A program forks while its other threads set the route and report through
// it: nothing the child inherits can hold it up. Each child reports a
// failure of its own and exits at once.
TEST_F(StoreTest, AChildForkedDuringAnyRouteChangeOrReportGoesOn) {
  // qemu-user, which runs the cross flavours (and refuses the store's
  // clone), can hang in its own locks in a child forked while other threads
  // run, whatever the program does.
  if (!ForksOfThreadsMayHang().empty()) {
    GTEST_SKIP() << "forks of a threaded program hang this emulator";
  }
  const std::string missing = DirName(kPath) + "/no-such-directory/CPLD.conf";
  std::atomic<bool> running{true};
  char one[] = "one", other[] = "other";
  const CPLDParamLogHandler drop = [](void*, int, const char*) {};
  std::thread setter([&] {
    while (running) {
      CPLDParamSetLogHandler(drop, one);
      CPLDParamSetLogHandler(drop, other);
    }
  });
  std::thread reporter([&] {
    CPLDParam table{};
    while (running) ReadCPLDParamFile(missing.c_str(), &table, nullptr);
  });
  int hung = 0;
  for (int i = 0; i < 300 && hung == 0; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CPLDParam table{};
      ReadCPLDParamFile(missing.c_str(), &table, nullptr);
      CPLDParamSetLogHandler(drop, nullptr);
      ReadCPLDParamFile(missing.c_str(), &table, nullptr);
      _exit(0);
    }
    int status = -1;
    pid_t reaped = 0;
    for (int waited = 0; waited < 5000 && reaped == 0; ++waited) {
      reaped = waitpid(child, &status, WNOHANG);
      if (reaped == 0) usleep(1000);
    }
    if (reaped == 0) {
      ++hung;
      KillOwnChild(child);
      waitpid(child, &status, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  running = false;
  setter.join();
  reporter.join();
  CPLDParamSetLogHandler(nullptr, nullptr);
  EXPECT_EQ(0, hung) << "a child forked mid-route hung in the store";
}

// A line goes to a handler with that handler's own context, however often
// the route changes meanwhile: a reporting thread is interrupted, at any
// instruction, by a signal whose handler sets the route over and over,
// reusing every slot a setting is kept in with each of three handlers in
// turn. Each handler finds its own context, or the pair was torn.
std::atomic<int> g_torn{0};
std::atomic<long> g_handled{0};
char g_contexts[3][8] = {"first", "second", "third"};
template <int kRoute>
void OwnRoute(void* context, int, const char*) {
  if (context != g_contexts[kRoute]) ++g_torn;
  ++g_handled;
}
constexpr CPLDParamLogHandler kOwnRoutes[3] = {OwnRoute<0>, OwnRoute<1>, OwnRoute<2>};
std::atomic<long> g_signals{0};
// One more setting than there are slots, so that the published one is
// reused; the turn goes on from call to call, so that a slot's next setting
// (16 later) is another handler's.
unsigned g_turn = 0;
void ReRoute(int) {
  ++g_signals;
  for (int i = 0; i < 17; ++i, ++g_turn) {
    CPLDParamSetLogHandler(kOwnRoutes[g_turn % 3], g_contexts[g_turn % 3]);
  }
}

TEST_F(StoreTest, EveryLineGoesToAHandlerWithItsOwnContext) {
  struct sigaction action = {}, before = {};
  action.sa_handler = ReRoute;
  ASSERT_EQ(0, sigaction(SIGUSR2, &action, &before));
  g_torn = 0;
  g_handled = 0;
  CPLDParamSetLogHandler(kOwnRoutes[0], g_contexts[0]);
  std::atomic<bool> running{true};
  // A failure found before any system call: the thread runs in the store's
  // code, where the signal lands.
  std::thread reporter([&] {
    while (running) ReadCPLDParam(nullptr);
  });
  const pthread_t target = reporter.native_handle();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // One signal at a time, each once the last is handled, so that the
  // reporter runs between them.
  while (g_torn == 0 && std::chrono::steady_clock::now() < end) {
    const long handled = g_signals;
    pthread_kill(target, SIGUSR2);
    while (g_signals == handled && running) {
    }
  }
  running = false;
  reporter.join();
  CPLDParamSetLogHandler(nullptr, nullptr);
  sigaction(SIGUSR2, &before, nullptr);
  EXPECT_EQ(0, g_torn.load()) << "of " << g_handled.load() << " lines";
  EXPECT_GT(g_handled.load(), 0);
}

TEST_F(StoreTest, SeekFailureOnAPipeIsReported) {
  // A FIFO takes the header and records but cannot seek back to the start.
  ASSERT_EQ(0, mkfifo(kPath.c_str(), 0600));
  const int reader = open(kPath.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  table_[1] = 1;
  std::string err;
  EXPECT_EQ(-1, Capture([&] { return WriteCPLDParam(&table_, 0); }, &err));
  EXPECT_EQ(WithPath("lseek %s failed !\n"), err);
  char buffer[256];
  ASSERT_EQ(64 + 32, read(reader, buffer, sizeof buffer));
  EXPECT_EQ(Header(0, 255) + Record(1, 1), std::string(buffer, 64 + 32));
  close(reader);
}

// A FIFO is opened without waiting for a reader, but written as a file is:
// a reader slower than the pipe's room holds the writer up, and fails
// nothing. The whole profile goes through before the seek back fails.
TEST_F(StoreTest, ASlowReaderOfAFifoGetsTheWholeProfile) {
  ASSERT_EQ(0, mkfifo(kPath.c_str(), 0600));
  const int reader = open(kPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  if (fcntl(reader, F_SETPIPE_SZ, 4096) < 0) {
    close(reader);
    GTEST_SKIP() << "cannot shrink a pipe here: " << strerror(errno);
  }
  for (std::size_t slot = 1; slot < table_.size(); ++slot) table_[slot] = slot;
  std::string got;
  std::thread slow([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[1024];
    for (;;) {
      pollfd ready = {reader, POLLIN, 0};
      if (poll(&ready, 1, 10000) <= 0) break;
      const ssize_t n = read(reader, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::string err;
  EXPECT_EQ(-1, Capture([&] { return WriteCPLDParam(&table_, 0); }, &err));
  slow.join();
  close(reader);
  EXPECT_EQ(WithPath("lseek %s failed !\n"), err);
  ASSERT_EQ(64u + 255 * 32, got.size());
  EXPECT_EQ(Header(0, 255), got.substr(0, 64));
  EXPECT_EQ(Record(255, 255), got.substr(64 + 254 * 32));
}

TEST_F(StoreTest, FailedReadKeepsRecordsReadBeforeTheFailure) {
  WriteFileBytes(kPath, Header(0, 3) + Record(1, 10) + Record(2, 20) + Le32(3));  // cut index
  table_[2] = 1;
  table_[3] = 7;
  table_[100] = 9;
  std::string err;
  EXPECT_EQ(-1, Capture([&] { return ReadCPLDParam(&table_); }, &err));
  EXPECT_EQ(WithPath("833 read %s failed!\n"), err);
  CPLDParam expected{};
  expected[1] = 10;
  expected[2] = 20;
  expected[3] = 7;
  expected[100] = 9;
  EXPECT_EQ(expected, table_);
}

}  // namespace
