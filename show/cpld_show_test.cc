// The viewer as a process over profiles that the tests make: the exact bytes
// of stdout and stderr, the exit status, and a file left exactly as it was.
// The round trip runs the setup tool too.

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "programs_under_test.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"
#include "test_support/run_process.h"

using namespace testsupport;

namespace {

const std::string kPath = CPLD_PARAM_FILE;
const int kTimeoutMs = 60000;

std::vector<std::string> Command(const char* const* command,
                                 const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv;
  for (const char* const* part = command; *part != nullptr; ++part) argv.push_back(*part);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The example profile's records, in file order.
Records ExampleRecords() {
  return {{1, 1}, {2, 3}, {3, 1}, {4, 5}, {5, 2}, {6, 2}, {7, 4}, {8, 2}, {9, 65540}, {13, 1}};
}

Records With(Records records, std::uint32_t slot, std::uint32_t value) {
  for (auto& record : records) {
    if (record.first == slot) record.second = value;
  }
  return records;
}

Records Without(Records records, std::uint32_t slot) {
  Records kept;
  for (const auto& record : records) {
    if (record.first != slot) kept.push_back(record);
  }
  return kept;
}

Records Plus(Records records, std::uint32_t slot, std::uint32_t value) {
  records.emplace_back(slot, value);
  return records;
}

// A profile of count records naming the example's slots over and over.
std::string Repeated(std::uint32_t header_count, std::uint32_t records) {
  const Records example = ExampleRecords();
  std::string bytes = Header(1, header_count);
  for (std::uint32_t i = 0; i < records; ++i) {
    const auto& record = example[i % example.size()];
    bytes += Record(record.first, record.second);
  }
  return bytes;
}

struct FileState {
  bool exists = false;
  std::string bytes;
  struct timespec mtime = {};
};

FileState StateOf(const std::string& path) {
  FileState state;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.mtime = st.st_mtim;
  if (S_ISREG(st.st_mode)) state.bytes = ReadFileBytes(path);
  return state;
}

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWithNoFile(kPath); }
  void TearDown() override { RemovePath(kPath); }

  // Runs the viewer and checks that it left the profile exactly as it was.
  ProcessResult Show(const std::vector<std::string>& args) {
    const FileState before = StateOf(kPath);
    const ProcessResult r = RunProcess(Command(kViewerCommand, args), "");
    const FileState after = StateOf(kPath);
    EXPECT_EQ(before.exists, after.exists);
    EXPECT_EQ(before.bytes, after.bytes);
    EXPECT_EQ(before.mtime.tv_sec, after.mtime.tv_sec);
    EXPECT_EQ(before.mtime.tv_nsec, after.mtime.tv_nsec);
    return r;
  }
};

TEST_F(ViewerTest, ExampleProfileInAllThreeForms) {
  WriteFileBytes(kPath, ReadFileBytes(GOLDEN_PROFILE));

  ProcessResult r = Show({});  // no FILE: the profile path built in
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(WithPath(ReadFileBytes(GOLDEN_REPORT), kPath), r.out);
  EXPECT_EQ("", r.err);

  r = Show({"--values", kPath});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "serialNum=1\nARG_MODULE_PLATFORM=1\nARG_MODULE_PROJECT=3\nARG_MODULE_CAMERA=1\n"
      "ARG_MODULE_ALARM=5\nARG_MODULE_RS485=2\nARG_MODULE_SDCARD=2\nARG_MODULE_AUDIO=4\n"
      "ARG_MODULE_LED=2\nARG_MODULE_RESOLUTION=65540\nARG_MODULE_APP=1\n",
      r.out);
  EXPECT_EQ("", r.err);

  r = Show({"--answers"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("2 5 4 1 2 1 4 1 2 1 1\n", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(ViewerTest, ValuesListEveryOtherSetSlotAndNegatives) {
  WriteFileBytes(kPath, Profile(-3, Plus(Plus(With(ExampleRecords(), 3, 0xffffffff), 200, 7), 0,
                                         0x80000000u)));
  const ProcessResult r = Show({"--values"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "serialNum=-3\nARG_MODULE_PLATFORM=1\nARG_MODULE_PROJECT=3\nARG_MODULE_CAMERA=-1\n"
      "ARG_MODULE_ALARM=5\nARG_MODULE_RS485=2\nARG_MODULE_SDCARD=2\nARG_MODULE_AUDIO=4\n"
      "ARG_MODULE_LED=2\nARG_MODULE_RESOLUTION=65540\nARG_MODULE_APP=1\n"
      "SLOT_0=-2147483648\nSLOT_200=7\n",
      r.out);
  EXPECT_EQ("", r.err);
}

struct FindingCase {
  const char* name;
  std::string file;
  std::string finding;  // one line of the report
  bool alone;           // the only finding
};

void PrintTo(const FindingCase& c, std::ostream* os) { *os << c.name; }

std::vector<FindingCase> FindingCases() {
  const Records example = ExampleRecords();
  std::string reserved_header = Profile(1, example);
  reserved_header[9] = 1;
  std::string reserved_record = Profile(1, example);
  reserved_record[64 + 32 * 2 + 20] = 1;
  return {
      {"SlotZero", Profile(1, Plus(example, 0, 5)),
       "finding: record 11 names slot 0, which is never written\n", true},
      {"SlotWithoutAName", Profile(1, Plus(example, 10, 5)),
       "finding: record 11 names slot 10, which has no name\n", true},
      {"SlotOutsideTheTable", Profile(1, Plus(example, 256, 5)),
       "finding: record 11 names slot 256, outside the table: readers skip it\n", true},
      {"SameSlotTwice", Profile(1, Plus(example, 4, 5)),
       "finding: record 11 names slot 4 again, after record 4: the later value wins\n", true},
      {"ReservedHeaderByte", reserved_header,
       "finding: the header's reserved bytes are not all 0\n", true},
      {"ReservedRecordByte", reserved_record,
       "finding: record 3 has reserved bytes that are not 0\n", true},
      {"NamedSlotNotSet", Profile(1, Without(example, 8)),
       "finding: ARG_MODULE_LED (slot 8) is not set\n", true},
      {"CodeNotOffered", Profile(1, With(example, 4, 3)),
       "finding: ARG_MODULE_ALARM (slot 4) holds 3, a code the prompts do not offer\n", true},
      {"LensCodeNotOffered", Profile(1, With(example, 3, 0x10)),
       "finding: ARG_MODULE_CAMERA (slot 3) holds 16, a code the prompts do not offer\n", true},
      {"MainResolutionNotOffered", Profile(1, With(example, 9, 0x10006)),
       "finding: ARG_MODULE_RESOLUTION (slot 9) holds 65542, a code the prompts do not offer\n",
       true},
      {"SecondResolutionNotOffered", Profile(1, With(example, 9, 0x20004)),
       "finding: ARG_MODULE_RESOLUTION (slot 9) holds 131076, a code the prompts do not offer\n",
       true},
      {"ProjectNotThree", Profile(1, With(example, 2, 4)),
       "finding: ARG_MODULE_PROJECT (slot 2) holds 4, a code the prompts do not offer\n", true},
      {"PlaceholderCount", Repeated(255, 255),
       "finding: the count is 255, the placeholder that a write leaves until it finishes: this "
       "may be a write cut short over a longer profile (a complete profile of 255 records has it "
       "too)\n",
       false},
      {"CountAbove255", Repeated(1000, 256),
       "finding: the count is 1000, more than the 255 records a profile holds; 255 are read\n",
       false},
  };
}

class ViewerFindingTest : public ViewerTest, public ::testing::WithParamInterface<FindingCase> {};

TEST_P(ViewerFindingTest, ReportsTheFindingAndExitsWithOne) {
  const FindingCase& c = GetParam();
  WriteFileBytes(kPath, c.file);
  ProcessResult r = Show({kPath});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_NE(std::string::npos, r.out.find(c.finding)) << r.out;
  if (c.alone) {
    EXPECT_EQ(r.out.find("finding: "), r.out.rfind("finding: ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("verdict: the profile reads, with 1 finding\n"));
  }
  // The verdict is the status in every form.
  EXPECT_EQ(1, Show({"--values", kPath}).status);
  EXPECT_EQ(1, Show({"--answers", kPath}).status);
}

INSTANTIATE_TEST_SUITE_P(Findings, ViewerFindingTest, ::testing::ValuesIn(FindingCases()),
                         CaseName());

TEST_F(ViewerTest, BytesAfterTheRecordsAreNotAFinding) {
  // Far bigger than any profile: the viewer reads only what it needs.
  WriteFileBytes(kPath, Profile(1, ExampleRecords()) + std::string(1 << 20, '\xa5'));
  const ProcessResult r = Show({});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos,
            r.out.find("after the records: 1048576 bytes (left by an earlier, longer profile)\n"))
      << r.out;
  EXPECT_EQ("2 5 4 1 2 1 4 1 2 1 1\n", Show({"--answers"}).out);
}

TEST_F(ViewerTest, EndlessDeviceIsReadOnlyAsFarAsAProfileGoes) {
  const ProcessResult r = Show({"/dev/zero"});
  EXPECT_EQ(1, r.status);  // no records: every named slot is unset
  EXPECT_NE(std::string::npos, r.out.find("records: 0\n"));
  EXPECT_NE(std::string::npos, r.out.find("after the records: at least 8161 bytes"));
}

struct UnreadableCase {
  const char* name;
  std::string file;  // the profile's bytes; "-": no file
  std::vector<std::string> args;
  std::string message;  // %s stands for the path
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

std::vector<UnreadableCase> UnreadableCases() {
  const std::string two_records = Header(1, 3) + Record(1, 1) + Record(2, 3);
  std::string cut_write = Header(1, 255) + Record(1, 1) + Record(2, 3) + Record(3, 1);
  cut_write.resize(cut_write.size() - 5);
  return {
      {"MissingFile", "-", {}, "cpld_show: cannot open %s: No such file or directory\n"},
      {"Directory", "-", {"/"}, "cpld_show: cannot read /: Is a directory\n"},
      {"EmptyFile", "", {}, "cpld_show: %s: 0 bytes, shorter than the 64-byte header\n"},
      {"ShortHeader",
       std::string(63, '\0'),
       {},
       "cpld_show: %s: 63 bytes, shorter than the 64-byte header\n"},
      {"FewerRecordsThanCounted",
       two_records,
       {},
       "cpld_show: %s: the header counts 3 records, but only 2 are complete\n"},
      {"WriteCutShort",
       cut_write,
       {"--values"},
       "cpld_show: %s: the header counts 255 records, but only 2 are complete: the last write "
       "was cut short; running cpld_setup again rewrites the profile\n"},
      {"UnknownOption",
       "-",
       {"--all"},
       "cpld_show: unknown option \"--all\" (see cpld_show --help)\n"},
      {"TwoForms",
       "-",
       {"--values", "--answers"},
       "cpld_show: give at most one of --values and --answers\n"},
      {"TwoFiles", "-", {"a", "b"}, "cpld_show: more than one FILE (see cpld_show --help)\n"},
  };
}

class ViewerUnreadableTest : public ViewerTest,
                             public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(ViewerUnreadableTest, OneLineOnStderrNothingOnStdoutStatusTwo) {
  const UnreadableCase& c = GetParam();
  if (c.file != "-") WriteFileBytes(kPath, c.file);
  const ProcessResult r = Show(c.args);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(c.message.find("%s") == std::string::npos ? c.message : WithPath(c.message, kPath),
            r.err);
}

INSTANTIATE_TEST_SUITE_P(Files, ViewerUnreadableTest, ::testing::ValuesIn(UnreadableCases()),
                         CaseName());

TEST_F(ViewerTest, HelpTellsTheUsageAndTheStatuses) {
  const ProcessResult r = Show({"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("usage: cpld_show [--values | --answers] [FILE]\n"));
  EXPECT_NE(std::string::npos, r.out.find(kPath));
  EXPECT_NE(std::string::npos, r.out.find("Exit status: 0"));
  EXPECT_EQ("", r.err);
}

struct LossCase {
  const char* name;
  Records records;
  std::string message;  // %s stands for the path
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class ViewerAnswersLossTest : public ViewerTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(ViewerAnswersLossTest, RefusesAnswersThatWouldLoseData) {
  WriteFileBytes(kPath, Profile(1, GetParam().records));
  const ProcessResult r = Show({"--answers"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(WithPath(GetParam().message, kPath), r.err);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ViewerAnswersLossTest,
    ::testing::Values(
        LossCase{"SlotWithoutAName", Plus(ExampleRecords(), 14, 9),
                 "cpld_show: %s: slot 14 holds 9, which cpld_setup cannot write; the answers "
                 "would lose it\n"},
        LossCase{"ProjectNotThree", With(ExampleRecords(), 2, 7),
                 "cpld_show: %s: ARG_MODULE_PROJECT holds 7, but cpld_setup always writes 3; the "
                 "answers would lose it\n"}),
    CaseName());

// cpld_show --answers | cpld_setup writes the identical profile.
struct RoundTripCase {
  const char* name;
  std::string answers;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public ViewerTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, AnswersRecreateTheIdenticalProfile) {
  ProcessResult setup = RunProcess(Command(kToolCommand), GetParam().answers);
  ASSERT_EQ(0, setup.status) << setup.err;
  const std::string written = ReadFileBytes(kPath);

  const ProcessResult answers = Show({"--answers"});
  ASSERT_EQ("", answers.err);
  RemovePath(kPath);
  setup = RunProcess(Command(kToolCommand), answers.out);
  ASSERT_EQ(0, setup.status) << setup.err;
  EXPECT_EQ(written, ReadFileBytes(kPath)) << "answers: " << answers.out;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RoundTripTest,
    ::testing::Values(RoundTripCase{"Example", "2 5 4 1 2 1 4 1 2 1 1"},
                      RoundTripCase{"Negatives", "-1 -5 -4 -1 -2 -3 -4 0 -2147483648 -1 -7"},
                      RoundTripCase{"LensHighBits", "2 5 4 fedcba98 2 1 4 1 2 1 1"},
                      RoundTripCase{"ResolutionHalvesAtTheTop",
                                    "1 1 1 3000000 1 3 65535 65535 3 2 0"},
                      RoundTripCase{"ResolutionMainPastItsHalf", "2 5 4 1010000 2 1 70000 3 2 1 5"},
                      RoundTripCase{"ResolutionNegativeMain", "2 5 4 2000000 2 1 -1 0 2 1 1"},
                      RoundTripCase{"AllZero", "0 0 0 0 0 0 0 0 0 0 2147483647"}),
    CaseName());

}  // namespace
