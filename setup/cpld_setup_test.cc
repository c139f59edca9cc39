// The tool as a process: answers on a pipe, then the exact bytes of stdout,
// stderr, the profile file and the exit status.

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"
#include "test_support/run_process.h"
#include "tool_under_test.h"

using namespace testsupport;

namespace {

const std::string kPath = CPLD_PARAM_FILE;
const std::string kExampleAnswers = "2 5 4 1 2 1 4 1 2 1 1\n";
const int kTimeoutMs = 60000;

std::vector<std::string> ToolCommand(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv;
  for (const char* const* part = kToolCommand; *part != nullptr; ++part) argv.push_back(*part);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The golden stdout up to the end of the k-th prompt.
std::string Prompts(std::size_t k) {
  const std::string golden = ReadFileBytes(GOLDEN_STDOUT);
  std::size_t end = 0;
  for (std::size_t i = 0; i < k; ++i) end = golden.find("Please input: ", end) + 14;
  return golden.substr(0, end);
}

std::string Summary(const std::vector<int>& v) {
  char text[512];
  std::snprintf(text, sizeof text,
                "\nARG_MODULE_SDCARD= %d\nARG_MODULE_ALARM = %d\nARG_MODULE_AUDIO = %d\n"
                "ARG_MODULE_CAMERA = %d\nARG_MODULE_RS485 = %d\nARG_MODULE_PLATFORM = %d\n"
                "ARG_MODULE_RESOLUTION = %d\nARG_MODULE_PROJECT = %d\nARG_MODULE_LED = %d\n",
                v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
  return text;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWithNoFile(kPath); }
  void TearDown() override {
    RemovePath(kPath);
    MakeDirs(DirName(kPath));
  }
};

TEST_F(ToolTest, ExampleRunPrintsPromptsAndSummaryAndWritesTheProfile) {
  const ProcessResult r = RunProcess(ToolCommand({"--ignored", "argument"}), kExampleAnswers);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ReadFileBytes(GOLDEN_STDOUT), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(kPath));
}

TEST_F(ToolTest, EachPromptIsOnThePipeBeforeTheToolWaits) {
  ChildProcess child(ToolCommand());
  const std::vector<std::string> answers = {"2", "5", "4", "1", "2", "1", "4", "1", "2", "1", "1"};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(child.WaitForOutput("Please input: ", kTimeoutMs)) << "prompt " << i + 1;
    child.Send(answers[i] + "\n");
  }
  const ProcessResult r = child.Finish(kTimeoutMs);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ReadFileBytes(GOLDEN_STDOUT), r.out);
}

struct RunCase {
  const char* name;
  std::string answers;
  std::vector<int> summary;  // SDCARD ALARM AUDIO CAMERA RS485 PLATFORM RESOLUTION PROJECT LED
  std::size_t records;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::vector<RunCase> RunCases() {
  return {
      {"LensTenIsHexadecimal", "2 5 4 10 2 1 4 1 2 1 1", {2, 5, 4, 16, 2, 1, 65540, 3, 2}, 10},
      {"LensAutoFocus", "2 5 4 1010000 2 1 4 1 2 1 1",
       {2, 5, 4, 16842752, 2, 1, 65540, 3, 2}, 10},
      {"LensWithPrefix", "2 5 4 0x3000000 2 1 4 1 2 1 1",
       {2, 5, 4, 50331648, 2, 1, 65540, 3, 2}, 10},
      {"ResolutionSecondZero", "2 5 4 1 2 1 4 0 2 1 0", {2, 5, 4, 1, 2, 1, 4, 3, 2}, 10},
      {"ResolutionBothZeroHasNoRecord", "2 5 4 1 2 1 0 0 2 1 1", {2, 5, 4, 1, 2, 1, 0, 3, 2}, 9},
      {"ZeroAnswersHaveNoRecord", "0 0 0 0 0 0 4 0 0 0 0", {0, 0, 0, 0, 0, 0, 4, 3, 0}, 2},
      {"NegativeAnswers", "-1 -5 -4 -1 -2 -3 -4 0 -2147483648 -1 1",
       {-1, -5, -4, -1, -2, -3, -4, 3, -2147483647 - 1}, 10},
      {"SpreadOverLines", "\n 2\n5\t4\r\n1\n\n2 1\n4\n1 2\n1\n1", {2, 5, 4, 1, 2, 1, 65540, 3, 2},
       10},
  };
}

class ToolRunTest : public ToolTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ToolRunTest, SummaryShowsWhatTheFileHolds) {
  const RunCase& c = GetParam();
  const ProcessResult r = RunProcess(ToolCommand(), c.answers);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(Prompts(11) + Summary(c.summary), r.out);
  const std::string file = ReadFileBytes(kPath);
  EXPECT_EQ(64 + 32 * c.records, file.size());
  EXPECT_EQ(Le32(static_cast<std::uint32_t>(c.records)), file.substr(16, 4));
}

INSTANTIATE_TEST_SUITE_P(Answers, ToolRunTest, ::testing::ValuesIn(RunCases()),
                         CaseName());

struct BadInputCase {
  const char* name;
  std::string answers;
  std::size_t prompts;  // the failing question
  std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

std::vector<BadInputCase> BadInputCases() {
  return {
      {"Letters", "abc 5 4 1 2 1 4 1 2 1 1", 1,
       "question 1 (SDCard): \"abc\" is not a decimal number\n"},
      {"TrailingLetter", "2 5w 4 1 2 1 4 1 2 1 1", 2,
       "question 2 (alarm): \"5w\" is not a decimal number\n"},
      {"HexOnDecimalQuestion", "2 5 4 1 0x2 1 4 1 2 1 1", 5,
       "question 5 (RS485): \"0x2\" is not a decimal number\n"},
      {"OutOfRange", "2 5 4 1 2 4294967297 4 1 2 1 1", 6,
       "question 6 (Platform): \"4294967297\" is out of range\n"},
      {"HugeToken", "2 5 4 " + std::string(200000, '7') + " 2", 4,
       "question 4 (camera lens): \"777777777777777777777777...\" is out of range\n"},
      {"BinaryBytes", std::string("2 5 4 1 2 1 \x01\x02\xfe\n", 15), 7,
       "question 7 (main resolution): \"???\" is not a decimal number\n"},
      {"EndsBeforeTheLastAnswer", "2 5 4 1 2 1 4 1 2 1", 11,
       "question 11 (serialNum): no answer, the input ended\n"},
      {"NoInput", "", 1, "question 1 (SDCard): no answer, the input ended\n"},
  };
}

class ToolBadInputTest : public ToolTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(ToolBadInputTest, ExitsWith255AndLeavesTheFileAlone) {
  const BadInputCase& c = GetParam();
  const std::string existing = Profile(1, {{1, 2}, {3, 4}}) + "tail";
  WriteFileBytes(kPath, existing);
  const ProcessResult r = RunProcess(ToolCommand(), c.answers);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(c.message, r.err);
  EXPECT_EQ(Prompts(c.prompts), r.out);
  EXPECT_EQ(existing, ReadFileBytes(kPath));
}

INSTANTIATE_TEST_SUITE_P(Answers, ToolBadInputTest, ::testing::ValuesIn(BadInputCases()),
                         CaseName());

struct StoreFailureCase {
  const char* name;
  void (*arrange)();
  std::string message;  // followed by the path
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StoreFailureCase& c, std::ostream* os) { *os << c.name; }

class ToolStoreFailureTest : public ToolTest,
                             public ::testing::WithParamInterface<StoreFailureCase> {};

TEST_P(ToolStoreFailureTest, PrintsTheStoreLineAndNoSummary) {
  const StoreFailureCase& c = GetParam();
  c.arrange();
  const ProcessResult r = RunProcess(ToolCommand(), kExampleAnswers);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(WithPath(c.message, kPath), r.err);
  EXPECT_EQ(Prompts(11), r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ToolStoreFailureTest,
    ::testing::Values(
        StoreFailureCase{"WriteNoDirectory", [] { RemovePath(DirName(kPath)); },
                         "open %s failed!\n"},
        StoreFailureCase{"WriteDeviceFull",
                         [] { ASSERT_EQ(0, symlink("/dev/full", kPath.c_str())); },
                         "write %s failed!\n"},
        // /dev/null takes the whole profile and gives nothing back.
        StoreFailureCase{"ReadBackEmpty",
                         [] { ASSERT_EQ(0, symlink("/dev/null", kPath.c_str())); },
                         "817 read %s failed!\n"}),
    CaseName());

TEST_F(ToolTest, LostSummaryIsAFailure) {
  const ProcessResult r = RunProcess(ToolCommand(), kExampleAnswers, "/dev/full");
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("write standard output failed!\n", r.err);
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(kPath));
}

}  // namespace
