#include "param_store/cpld_param.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"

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

TEST_F(StoreTest, NewFileModeIs0777LessTheUmask) {
  const mode_t old_mask = umask(027);
  EXPECT_EQ(0, WriteCPLDParam(&table_, 0));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(0, stat(kPath.c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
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
  ASSERT_EQ(0, ReadCPLDParam(&table_));
  CPLDParam expected{};
  for (const auto& slot : c.expected) expected[slot.first] = slot.second;
  EXPECT_EQ(expected, table_);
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

TEST_F(StoreTest, NullTableIsRefusedByBoth) {
  std::string err;
  EXPECT_EQ(-1, Capture([] { return WriteCPLDParam(nullptr, 0); }, &err));
  EXPECT_EQ("pCPLDParam is NULL!\n", err);
  EXPECT_EQ(-1, Capture([] { return ReadCPLDParam(nullptr); }, &err));
  EXPECT_EQ("pCPLDParam is NULL!\n", err);
  EXPECT_FALSE(FileExists(kPath));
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
  EXPECT_EQ(64 + 32, read(reader, buffer, sizeof buffer));  // placeholder header and record
  close(reader);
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
