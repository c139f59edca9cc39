// SPDX-License-Identifier: MIT
// The tool as a process: answers on a pipe, then the exact bytes of stdout,
// stderr, the profile file and the exit status.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"
#include "test_support/as_nobody.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"
#include "test_support/run_process.h"
#include "tool_under_test.h"

using namespace testsupport;

namespace {

// The ten slot names, as an unknown name's message lists them.
const std::string kSlotNames =
    "ARG_MODULE_PLATFORM, ARG_MODULE_PROJECT, ARG_MODULE_CAMERA, ARG_MODULE_ALARM, "
    "ARG_MODULE_RS485, ARG_MODULE_SDCARD, ARG_MODULE_AUDIO, ARG_MODULE_LED, "
    "ARG_MODULE_RESOLUTION, ARG_MODULE_APP";

// The profile path built into the tool. Runs without -p write here, so the fixture clears this
// path around each test, and two copies of the suite on the same path would overwrite each other's
// profile.
const std::string kPath = CPLD_PARAM_FILE;
// One answer for each of the eleven questions, in the order they are asked. The seventh and
// eighth, 4 and 1, share slot 9 as 4 + 1 * 65536 = 65540. A change here must be matched in the
// golden files and in ExampleRecords.
const std::string kExampleAnswers = "2 5 4 1 2 1 4 1 2 1 1\n";
// A limit on waiting, not a delay: a run that finishes sooner costs only its own time, while a
// tool that hangs fails the test after a minute.
const int kTimeoutMs = 60000;

// The command is a list of words ended by a null pointer. It may hold more than the program, since
// a build can start the tool through an emulator, so the tool's own arguments go after the last
// word. Without args the result runs the dialogue.
std::vector<std::string> ToolCommand(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv;
  for (const char* const* part = kToolCommand; *part != nullptr; ++part) argv.push_back(*part);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The golden stdout up to the end of the k-th prompt.
std::string Prompts(std::size_t k) {
  // With k = 0 the loop does not run and the result is empty, which lets Prompt(1) subtract
  // Prompts(0). k may not exceed the eleven prompts in the golden file, because the search below
  // does not check for a miss.
  const std::string golden = ReadFileBytes(GOLDEN_STDOUT);
  std::size_t end = 0;
  for (std::size_t i = 0; i < k; ++i) end = golden.find("Please input: ", end) + 14;
  return golden.substr(0, end);
}

// The k-th prompt alone (1-based).
std::string Prompt(std::size_t k) { return Prompts(k).substr(Prompts(k - 1).size()); }

// The example profile's slots, as the golden file holds them.
Records ExampleRecords() {
  // Pairs of slot and value, in slot order. Slot 2 holds 3 although no question asks for it, and
  // slot 9 holds both resolutions: 65540 is 1 << 16 for the second stream plus 4 for the main one.
  return {{1, 1}, {2, 3}, {3, 1}, {4, 5}, {5, 2}, {6, 2}, {7, 4}, {8, 2}, {9, 65540}, {13, 1}};
}

// Works on its own copy, so a caller can derive several profiles from one base. A slot that is
// present is overwritten and any other is added: With(example, 8, 3) changes the LED record,
// With(example, 20, 7) makes an eleventh record.
Records With(Records records, std::uint32_t slot, std::uint32_t value) {
  bool found = false;
  for (auto& record : records) {
    if (record.first == slot) {
      record.second = value;
      found = true;
    }
  }
  if (!found) records.emplace_back(slot, value);
  // An added slot lands at the end, so the records are put back in slot order, the order the
  // profile's bytes are compared in: slot 10 has to come before slot 13.
  std::sort(records.begin(), records.end());
  // A value of 0 is stored as no record at all, so setting a slot to 0 removes it. This drops
  // every zero record in the list, not just the one that was set.
  records.erase(std::remove_if(records.begin(), records.end(),
                               [](const auto& record) { return record.second == 0; }),
                records.end());
  return records;
}

// Declared ahead because SummaryOf calls it and its definition follows.
std::string Summary(const std::vector<int>& v);

// The summary of a profile holding these records.
std::string SummaryOf(const Records& records) {
  // Starts at zero, so a slot without a record is shown as 0, as the tool's summary shows it.
  std::vector<int> v(9, 0);
  // The slot printed on each summary line, from top to bottom: the first line is slot 6, the
  // second slot 4, and so on. Slot 13 is absent because the summary has no line for it, so its
  // record is passed over.
  const int order[] = {6, 4, 7, 3, 5, 1, 9, 2, 8};
  for (const auto& record : records) {
    for (int i = 0; i < 9; ++i) {
      if (static_cast<std::uint32_t>(order[i]) == record.first) {
        // The summary prints signed numbers, so a record of 0xffffffff appears as -1.
        v[i] = static_cast<int>(record.second);
      }
    }
  }
  return Summary(v);
}

// Takes the nine values in the order of the summary's lines and needs all nine, since they are
// indexed without a check. The text is compared byte for byte, so the uneven blanks before the
// equals signs matter. The leading line end closes the line of the last prompt, which piped
// answers do not end.
std::string Summary(const std::vector<int>& v) {
  char text[512];
  // The longest line, the resolution with an eleven-character number, takes 36 bytes. Nine such
  // lines and the leading line end stay under 330 bytes, so nothing is cut off at 512.
  std::snprintf(text, sizeof text,
                "\nARG_MODULE_SDCARD= %d\nARG_MODULE_ALARM = %d\nARG_MODULE_AUDIO = %d\n"
                "ARG_MODULE_CAMERA = %d\nARG_MODULE_RS485 = %d\nARG_MODULE_PLATFORM = %d\n"
                "ARG_MODULE_RESOLUTION = %d\nARG_MODULE_PROJECT = %d\nARG_MODULE_LED = %d\n",
                v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
  return text;
}

// The values form of a profile: serialNum, the named slots in slot order,
// then any other slot that is set; the lens in hexadecimal.
std::string ValuesOf(std::int32_t serialNum, const Records& records) {
  // The order of this list is the order of the output lines. It also decides what counts as
  // unnamed further down: a slot absent from here is written as SLOT_n.
  const std::pair<std::uint32_t, const char*> named[] = {
      {1, "ARG_MODULE_PLATFORM"}, {2, "ARG_MODULE_PROJECT"}, {3, "ARG_MODULE_CAMERA"},
      {4, "ARG_MODULE_ALARM"},    {5, "ARG_MODULE_RS485"},   {6, "ARG_MODULE_SDCARD"},
      {7, "ARG_MODULE_AUDIO"},    {8, "ARG_MODULE_LED"},     {9, "ARG_MODULE_RESOLUTION"},
      {13, "ARG_MODULE_APP"}};
  // Returns 0 for a slot without a record, so each named slot gets a line even when the profile
  // holds nothing for it.
  auto value_of = [&](std::uint32_t slot) {
    for (const auto& record : records) {
      if (record.first == slot) return record.second;
    }
    return 0u;
  };
  char line[64];
  std::string text = "serialNum=" + std::to_string(serialNum) + "\n";
  for (const auto& slot : named) {
    const std::uint32_t value = value_of(slot.first);
    // Slot 3 is the one value printed in hexadecimal: 0x01010000 comes out as 0x1010000, without
    // padding. The others are signed decimal.
    if (slot.first == 3) {
      std::snprintf(line, sizeof line, "%s=0x%x\n", slot.second, value);
    } else {
      std::snprintf(line, sizeof line, "%s=%d\n", slot.second, static_cast<int>(value));
    }
    text += line;
  }
  // Unnamed slots appear only when they have a record, and in the order of records, which is slot
  // order for lists made by With. Values are signed here too, so slot 255 holding 0xffffffff gives
  // SLOT_255=-1.
  for (const auto& record : records) {
    if (std::none_of(std::begin(named), std::end(named),
                     [&](const auto& slot) { return slot.first == record.first; })) {
      text += "SLOT_" + std::to_string(record.first) + "=" +
              std::to_string(static_cast<std::int32_t>(record.second)) + "\n";
    }
  }
  return text;
}

// Gives each test an empty starting point at the built-in path and clears up after it. Tests that
// need a profile write one themselves, so none depends on what an earlier test left.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWithNoFile(kPath); }
  void TearDown() override {
    RemovePath(kPath);
    // A test may have removed the directory itself, as the case without a directory does, so it is
    // made again for the test that follows.
    MakeDirs(DirName(kPath));
  }
};

// The reference run: it ties the example answers to both golden files. Many later tests use the
// golden bytes as their expected result, so a failure here explains failures there.
TEST_F(ToolTest, ExampleRunPrintsPromptsAndSummaryAndWritesTheProfile) {
  const ProcessResult r = RunProcess(ToolCommand(), kExampleAnswers);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ReadFileBytes(GOLDEN_STDOUT), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(kPath));
}

// Plays a program that reads each prompt before it answers. If the tool held its prompts in a
// buffer until it exited, as standard output to a pipe normally does, the first wait would time
// out with nothing to read.
TEST_F(ToolTest, EachPromptIsOnThePipeBeforeTheToolWaits) {
  ChildProcess child(ToolCommand());
  const std::vector<std::string> answers = {"2", "5", "4", "1", "2", "1", "4", "1", "2", "1", "1"};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Asserted rather than expected: without the prompt, sending the rest of the answers would
    // test nothing more.
    ASSERT_TRUE(child.WaitForOutput("Please input: ", kTimeoutMs)) << "prompt " << i + 1;
    child.Send(answers[i] + "\n");
  }
  const ProcessResult r = child.Finish(kTimeoutMs);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ReadFileBytes(GOLDEN_STDOUT), r.out);
}

// One complete set of answers that the piped dialogue accepts, with the summary and the record
// count that must follow from it.
struct RunCase {
  const char* name;
  std::string answers;
  std::vector<int> summary;  // SDCARD ALARM AUDIO CAMERA RS485 PLATFORM RESOLUTION PROJECT LED
  // How many records the file's header counts. It includes slots the summary does not show and
  // leaves out slots that are 0, so it can differ from the number of nonzero summary values.
  std::size_t records;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::vector<RunCase> RunCases() {
  // Only the fourth answer is read in hexadecimal, with or without a prefix: 10 gives 16 and
  // 1010000 gives 16842752. With both resolutions 0, slot 9 gets no record and nine remain. With
  // all answers 0 but the main resolution, two records remain, slot 9 and the fixed slot 2. The
  // smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int.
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

// Checks the two places where a run leaves its values against each other: the summary on standard
// output and the record count and size of the file.
TEST_P(ToolRunTest, SummaryShowsWhatTheFileHolds) {
  const RunCase& c = GetParam();
  const ProcessResult r = RunProcess(ToolCommand(), c.answers);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(Prompts(11) + Summary(c.summary), r.out);
  const std::string file = ReadFileBytes(kPath);
  // A 64-byte header and 32 bytes for each record, with nothing after them: ten records make 384
  // bytes.
  EXPECT_EQ(64 + 32 * c.records, file.size());
  // The header keeps its record count in the four bytes from offset 16, lowest byte first.
  EXPECT_EQ(Le32(static_cast<std::uint32_t>(c.records)), file.substr(16, 4));
}

INSTANTIATE_TEST_SUITE_P(Answers, ToolRunTest, ::testing::ValuesIn(RunCases()),
                         CaseName());

// Answers that must stop the piped dialogue, with the number of prompts shown by then and the
// exact line on standard error.
struct BadInputCase {
  const char* name;
  std::string answers;
  std::size_t prompts;  // the failing question
  std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

std::vector<BadInputCase> BadInputCases() {
  // A prefix is refused outside the lens question. 4294967297 is 2^32 + 1, which would turn into
  // the valid code 1 if it wrapped, so it has to be reported as out of range. The length 15 keeps
  // twelve bytes of answers and three unprintable ones, leaving out the line end, so that token
  // ends with the input. A token past 64 bytes is quoted by its first 24.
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
       "question 4 (camera lens): \"777777777777777777777777...\" is longer than 64 bytes\n"},
      {"BinaryBytes", std::string("2 5 4 1 2 1 \x01\x02\xfe\n", 15), 7,
       "question 7 (main resolution): \"???\" is not a decimal number\n"},
      {"EndsBeforeTheLastAnswer", "2 5 4 1 2 1 4 1 2 1", 11,
       "question 11 (serialNum): no answer, the input ended\n"},
      {"NoInput", "", 1, "question 1 (SDCard): no answer, the input ended\n"},
  };
}

class ToolBadInputTest : public ToolTest, public ::testing::WithParamInterface<BadInputCase> {};

// One bad answer ends a piped run at that question. The valid answers before it must have no
// effect on the file, since the profile is written only when all eleven are in.
TEST_P(ToolBadInputTest, ExitsWith255AndLeavesTheFileAlone) {
  const BadInputCase& c = GetParam();
  // The bytes after the records make any rewrite visible: a tool that read this profile and wrote
  // the same values back would lose the tail.
  const std::string existing = Profile(1, {{1, 2}, {3, 4}}) + "tail";
  WriteFileBytes(kPath, existing);
  const ProcessResult r = RunProcess(ToolCommand(), c.answers);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(c.message, r.err);
  // The output stops at the prompt of the failing question: no later prompt and no summary.
  EXPECT_EQ(Prompts(c.prompts), r.out);
  EXPECT_EQ(existing, ReadFileBytes(kPath));
}

INSTANTIATE_TEST_SUITE_P(Answers, ToolBadInputTest, ::testing::ValuesIn(BadInputCases()),
                         CaseName());

struct StoreFailureCase {
  const char* name;
  // A plain function pointer, so the lambdas given for it cannot capture anything. It runs after
  // the fixture has cleared the path and before the tool starts.
  void (*arrange)();
  std::string message;  // the store's line, with the path for %s
  std::string reason;   // the words of the tool's own line, at a terminal
};

// The store's line, then the tool's line with the reason.
std::string StoreFailureLines(const std::string& message, const std::string& path,
                              const std::string& reason) {
  // Puts the path into the store's line and again into the tool's own line, so both have to name
  // the same file.
  return WithPath(message, path) + "cpld_setup: " + path + ": " + reason + "\n";
}

// For failures that carry an errno value, whose system text is the reason the tool prints.
std::string StoreFailureLines(const std::string& message, const std::string& path, int error) {
  return StoreFailureLines(message, path, strerror(error));
}

// Runs argv with its standard error on a pseudo-terminal, as a person at a
// console has it; err is what the terminal showed, with its line ends as
// the program wrote them.
ProcessResult RunWithStderrOnTerminal(const std::vector<std::string>& argv,
                                      const std::string& input) {
  // Stays empty when the pseudo-terminal cannot be set up. The failure is recorded here, and the
  // caller's own checks then fail on the empty result.
  ProcessResult r;
  // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal, and
  // O_CLOEXEC keeps this end out of the tool.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The other end can be opened by name only after both grantpt and unlockpt have succeeded, so
  // they come before the shell that opens it.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "pseudo-terminal: " << strerror(errno);
    if (master >= 0) close(master);
    return r;
  }
  // The first argument is the terminal's name; shift drops it, so the remaining words are the
  // command to run. Only descriptor 2 is redirected, so answers still come from a pipe and the
  // prompts still go to one.
  std::vector<std::string> shell = {"/bin/sh", "-c", "t=$1; shift; exec \"$@\" 2>\"$t\"", "sh",
                                    ptsname(master)};
  shell.insert(shell.end(), argv.begin(), argv.end());
  r = RunProcess(shell, input);
  // The shell moved standard error to the terminal, so anything on the pipe would come from the
  // shell itself, such as a terminal it could not open.
  EXPECT_EQ("", r.err);
  // The terminal keeps what was written to it until it is read.
  EXPECT_EQ(0, fcntl(master, F_SETFL, O_NONBLOCK));
  // With the descriptor set not to block, the read loop ends once the terminal has nothing more to
  // give, instead of waiting for further output.
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) r.err.append(buffer, n);
  close(master);
  // The terminal turns each line end into a carriage return and a line feed. Erasing one byte at
  // each match removes the carriage return and restores what the program wrote.
  for (std::size_t at; (at = r.err.find("\r\n")) != std::string::npos;) r.err.erase(at, 1);
  return r;
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StoreFailureCase& c, std::ostream* os) { *os << c.name; }

class ToolStoreFailureTest : public ToolTest,
                             public ::testing::WithParamInterface<StoreFailureCase> {};

// A script that reads the dialogue gets exactly the store's line; a person
// at a console gets the reason after it.
TEST_P(ToolStoreFailureTest, PipedTheStoreLineAloneAtATerminalTheReasonToo) {
  const StoreFailureCase& c = GetParam();
  // Arranged once for both runs. The second must fail just as the first did, so a failed run also
  // has to leave the directory or the symlink as it found it.
  c.arrange();
  const ProcessResult piped = RunProcess(ToolCommand(), kExampleAnswers);
  EXPECT_EQ(255, piped.status);
  EXPECT_EQ(WithPath(c.message, kPath), piped.err);
  // The write comes after the last question, so all eleven prompts appear, but no summary follows
  // a write that failed.
  EXPECT_EQ(Prompts(11), piped.out);
  const ProcessResult terminal = RunWithStderrOnTerminal(ToolCommand(), kExampleAnswers);
  EXPECT_EQ(255, terminal.status);
  EXPECT_EQ(StoreFailureLines(c.message, kPath, c.reason), terminal.err);
  EXPECT_EQ(Prompts(11), terminal.out);
}

// The cases fail at three successive steps: opening a file in a directory that is gone, writing to
// a device that is always full, and reading back what was written.
INSTANTIATE_TEST_SUITE_P(
    Faults, ToolStoreFailureTest,
    ::testing::Values(
        StoreFailureCase{"WriteNoDirectory", [] { RemovePath(DirName(kPath)); },
                         "open %s failed!\n", strerror(ENOENT)},
        StoreFailureCase{"WriteDeviceFull",
                         [] { ASSERT_EQ(0, symlink("/dev/full", kPath.c_str())); },
                         "write %s failed!\n", strerror(ENOSPC)},
        // /dev/null takes the whole profile and gives nothing back.
        StoreFailureCase{"ReadBackEmpty",
                         [] { ASSERT_EQ(0, symlink("/dev/null", kPath.c_str())); },
                         "817 read %s failed!\n",
                         "the file ends before its header or records"}),
    CaseName());

// ---- Starting states: descriptors, paths, output, limits, endless input -----

// What the profile must be after the run.
enum class After { kOld, kNew, kGolden };

// One way of starting the tool through a shell, with everything that must be true afterwards. Rows
// with args change one value; rows without them run the dialogue on input.
struct StartCase {
  const char* name;
  // Shell text run before the tool, and the redirections of the tool itself;
  // the tool is "$@".
  std::string before;
  std::string redirections;
  std::vector<std::string> args;
  std::string input;
  bool through_symlink;  // the profile is a symlink to a regular file
  // The status of the shell's script, not always the tool's. In the rows whose reader is gone the
  // pipeline ends in true and gives 0, and the tool's status appears in err instead.
  int status;
  std::string err;  // %s is the profile path
  After after;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// Said of a prompt, which comes before any write, so the message can state that nothing was
// written. The profile must still be the old one in the rows that use it.
const char kPromptToFull[] =
    "question 1 (SDCard): writing the prompt to standard output failed: No space left on "
    "device; nothing written\n";
const char kPromptToNoReader[] =
    "question 1 (SDCard): writing the prompt to standard output failed: Broken pipe; nothing "
    "written\n";
// The summary is printed only after the profile has been replaced. Its failure therefore has to
// report the new profile as in place, and a --set run ends with status 5 rather than 4.
const char kSummaryToFull[] =
    "cpld_setup: writing the summary to standard output failed: No space left on device; the "
    "new profile is in place in %s\n";
const char kSummaryToNoReader[] =
    "cpld_setup: writing the summary to standard output failed: Broken pipe; the new profile is "
    "in place in %s\n";
const std::string kOddPathUsage = " (see cpld_setup --help)\n";

std::vector<StartCase> StartCases() {
  // Changes slot 8 of the example profile from 2 to 3, so the old and the new profile differ in
  // one value and After can tell them apart.
  const std::vector<std::string> set = {"--set", "ARG_MODULE_LED=3"};
  // A reader that is gone before the tool writes its first byte; the shell
  // reports the tool's status on stderr.
  const std::string no_reader = "{ sleep 0.5; \"$@\"; echo \"exit $?\" >&2; } | true";
  // 252 bytes are a valid file name on Linux, whose limit is 255, but with the four bytes of
  // ".new" the staging file's name would have 256.
  const std::string long_name = std::string(252, 'n');
  // Paths refused before anything is touched, in this test's own directory
  // all the same.
  const std::string own = DirName(kPath);
  // The endless inputs each meet a limit instead of running forever: 64 bytes for an answer, 65536
  // blanks between answers, 127 bytes for a line of values and 1048576 bytes for all of them. Zero
  // bytes are not printable, so they are quoted as question marks. In the pipelines, yes and tr
  // have their own errors discarded, because they complain when the tool stops reading and err is
  // compared exactly.
  return {
      {"AllStandardDescriptorsClosed", "", "<&- >&- 2>&-", set, "", true, 0, "", After::kNew},
      {"StdoutAndStderrClosed", "", ">&- 2>&-", set, "", true, 0, "", After::kNew},
      {"StdoutClosedDialogue", "", ">&-", {}, kExampleAnswers, false, 0, "", After::kGolden},
      {"StdinClosedDialogue", "", "<&-", {}, "", false, 255,
       "question 1 (SDCard): no answer, the input ended\n", After::kOld},
      {"StdoutFullDialogue", "", ">/dev/full", {}, kExampleAnswers, false, 255, kPromptToFull,
       After::kOld},
      {"StdoutFullSet", "", ">/dev/full", set, "", false, 5, kSummaryToFull, After::kNew},
      {"ReaderGoneDialogue", no_reader, "", {}, kExampleAnswers, false, 0,
       std::string(kPromptToNoReader) + "exit 255\n", After::kOld},
      {"ReaderGoneSet", no_reader, "", set, "", false, 0,
       std::string(kSummaryToNoReader) + "exit 5\n", After::kNew},
      {"FileSizeLimitZero", "ulimit -f 0;", "", set, "", false, 4,
       "write %s failed!\ncpld_setup: %s: " + std::string(strerror(EFBIG)) + "\n", After::kOld},
      {"EmptyProfilePath", "", "", {"--profile", "", "--set", "ARG_MODULE_LED=3"}, "", false, 2,
       "cpld_setup: --profile \"\" names no file" + kOddPathUsage, After::kOld},
      {"ProfilePathEndsInSlash", "", "", {"--profile", own + "/", "--set", "ARG_MODULE_LED=3"}, "",
       false, 2, "cpld_setup: --profile \"" + own + "/\" names no file" + kOddPathUsage, After::kOld},
      {"ProfilePathIsDot", "", "", {"--profile", own + "/.", "--set", "ARG_MODULE_LED=3"}, "",
       false, 2, "cpld_setup: --profile \"" + own + "/.\" names no file" + kOddPathUsage, After::kOld},
      {"ProfilePathIsDotDot", "", "", {"--profile", "..", "--set", "ARG_MODULE_LED=3"}, "", false,
       2, "cpld_setup: --profile \"..\" names no file" + kOddPathUsage, After::kOld},
      {"NameTooLongForItsStagingFile", "", "",
       {"--profile", own + "/" + long_name, "--set", "ARG_MODULE_LED=3"}, "", false, 2,
       "cpld_setup: --profile \"" + own + "/" + long_name +
           "\": the name is too long for its staging file (the name with \".new\" added) beside "
           "it" + kOddPathUsage,
       After::kOld},
      {"EndlessZeros", "", "</dev/zero", {}, "", false, 255,
       "question 1 (SDCard): \"????????????????????????...\" is longer than 64 bytes\n",
       After::kOld},
      {"EndlessZerosAsValues", "", "", {"--values", "/dev/zero"}, "", false, 2,
       "cpld_setup: /dev/zero line 1: longer than 127 bytes\n", After::kOld},
      {"EndlessToken", "yes 2>/dev/null | tr -d '\\n' 2>/dev/null |", "", {}, "", false, 255,
       "question 1 (SDCard): \"yyyyyyyyyyyyyyyyyyyyyyyy...\" is longer than 64 bytes\n",
       After::kOld},
      {"EndlessEmptyLines", "yes '' 2>/dev/null |", "", {}, "", false, 255,
       "question 1 (SDCard): no answer within 65536 blanks and line ends\n", After::kOld},
      {"EndlessEmptyValueLines", "yes '' 2>/dev/null |", "", {"--values", "-"}, "", false, 2,
       "cpld_setup: standard input: longer than 1048576 bytes\n", After::kOld},
      {"EndlessBlanksAfterTheLastAnswer", "{ printf '2 5 4 1 2 1 4 1 2 1 1'; yes ' ' | tr -d '\\n'; } 2>/dev/null |",
       "", {}, "", false, 255, "input left after the eleventh answer: more than 65536 blanks\n",
       After::kOld},
  };
}

class ToolStartTest : public ToolTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ToolStartTest, StatusLineAndProfileSayTheSame) {
  const StartCase& c = GetParam();
  const std::string target = kPath + ".target";
  const std::string old_profile = Profile(1, ExampleRecords());
  // The regular file whose bytes are set up and compared. In the symlink rows it is the link's
  // target, because the link at kPath is created only after the target has been written.
  const std::string& written = c.through_symlink ? target : kPath;
  // A target left behind by a run that stopped early would otherwise stay, since it is removed at
  // the end only by rows that use it.
  RemovePath(target);
  WriteFileBytes(written, old_profile);
  if (c.through_symlink) {
    ASSERT_EQ(0, symlink(target.c_str(), kPath.c_str()));
  }

  // The text before the tool can end in a pipe, a semicolon or nothing, and the tool follows as
  // the last command. exec puts the tool in the place of the shell, so the status and the closed
  // descriptors are the tool's own.
  std::string script = c.before + " exec \"$@\" " + c.redirections;
  // A row that already places the tool within its text is a complete script, such as the pipeline
  // into a reader that is gone, so nothing is added to it.
  if (c.before.find("\"$@\"") != std::string::npos) script = c.before;
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  for (const std::string& word : ToolCommand(c.args)) argv.push_back(word);
  const ProcessResult r = RunProcess(argv, c.input);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.err.find("%s") == std::string::npos ? c.err : WithPath(c.err, kPath), r.err);
  // Whatever the status and the message claim, the bytes decide: a run that reports nothing
  // written must leave the old profile complete, and one that reports it in place must leave the
  // new one complete.
  switch (c.after) {
    case After::kOld:
      EXPECT_EQ(old_profile, ReadFileBytes(written));
      break;
    case After::kNew:
      EXPECT_EQ(Profile(1, With(ExampleRecords(), 8, 3)), ReadFileBytes(written));
      break;
    case After::kGolden:
      EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(written));
      break;
  }
  // Success and failure alike have to clean up the staging file beside the profile's path.
  EXPECT_FALSE(FileExists(kPath + ".new"));
  if (c.through_symlink) {
    struct stat st;
    // lstat looks at the link itself. stat would follow it and report a regular file even while
    // the link is intact.
    ASSERT_EQ(0, lstat(kPath.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // written through, still a link
    RemovePath(target);
  }
}

INSTANTIATE_TEST_SUITE_P(States, ToolStartTest, ::testing::ValuesIn(StartCases()), CaseName());

// A tool started with standard error closed has /dev/null there while it
// runs, so that no file it opens can take descriptor 2 and receive a message.
TEST_F(ToolTest, AClosedStandardErrorIsDevNullWhileTheToolRuns) {
  // A second word in the command means that the first is not the tool but a program that starts
  // it.
  if (kToolCommand[1] != nullptr) {
    GTEST_SKIP() << "started through an emulator, whose own files may take descriptor 2";
  }
  // exec keeps the process number, so the number of the child started here is the tool's own and
  // its descriptors can be looked up under /proc.
  ChildProcess child({"/bin/sh", "-c", "exec \"$@\" 2>&-", "sh", kToolCommand[0]});
  // Once the first prompt is out, the tool has finished preparing its descriptors and is waiting
  // for an answer, so it stays alive while it is inspected.
  ASSERT_TRUE(child.WaitForOutput(Prompt(1), kTimeoutMs));
  const std::string fd2 = "/proc/" + std::to_string(child.pid()) + "/fd/2";
  char target[64] = {};
  // readlink returns the length, nine for this path, and adds no terminator. The zeroed buffer,
  // with its last byte held back, supplies one for the comparison below.
  EXPECT_EQ(9, readlink(fd2.c_str(), target, sizeof target - 1));
  EXPECT_STREQ("/dev/null", target);
  child.Send(kExampleAnswers);
  const ProcessResult r = child.Finish(kTimeoutMs);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ReadFileBytes(GOLDEN_STDOUT), r.out);
}

// A camera program that rewrites the profile through the library in a tight
// loop, counting its updates in slot 200, beside cpld_setup --set runs: no
// run times out on the lock, and no change of either side is lost.
TEST_F(ToolTest, BusyLibraryWriterBesideSetRuns) {
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  const std::string stop = kPath + ".stop";
  const std::string count_file = kPath + ".count";
  // A stop file left by an earlier run would end the busy writer before its first update.
  RemovePath(stop);
  // The child is a copy of the test process and calls the library directly. It leaves through
  // _exit so that it runs none of the test framework's code and flushes none of the output buffers
  // it inherited.
  const pid_t busy = fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    unsigned count = 0;
    while (access(stop.c_str(), F_OK) != 0) {
      const std::int32_t rc = UpdateCPLDParamFile(
          kPath.c_str(),
          [](CPLDParam* table, std::int32_t*, void*) -> std::int32_t {
            // Adds to the value just read from the file. An update that another writer overwrote
            // would therefore leave the slot behind the number of calls.
            ++(*table)[200];
            return 0;
          },
          nullptr);
      // An update that fails, for instance because it waited too long for the lock, ends the child
      // with 1, which the parent checks after the loop.
      if (rc != 0) _exit(1);
      ++count;
    }
    // The parent cannot see the child's variables after the fork, so the count travels through a
    // file.
    FILE* f = std::fopen(count_file.c_str(), "w");
    std::fprintf(f, "%u", count);
    std::fclose(f);
    _exit(0);
  }
  // Each change differs from the value in place when its turn comes: LED goes from 2 to 3 and
  // back, ALARM from 5 to 1 and back. A run that wrote nothing would therefore be noticed.
  const std::vector<std::pair<std::string, Records>> changes = {
      {"ARG_MODULE_LED=3", {{8, 3}}}, {"ARG_MODULE_ALARM=1", {{4, 1}}},
      {"ARG_MODULE_LED=2", {{8, 2}}}, {"ARG_MODULE_ALARM=5", {{4, 5}}},
      {"ARG_MODULE_APP=2", {{13, 2}}}, {"ARG_MODULE_APP=1", {{13, 1}}},
      {"ARG_MODULE_RS485=1", {{5, 1}}}, {"ARG_MODULE_RS485=2", {{5, 2}}}};
  for (const auto& change : changes) {
    const ProcessResult r = RunProcess(ToolCommand({"--set", change.first}), "");
    EXPECT_EQ(0, r.status) << change.first << ": " << r.err;
    // Read back while the busy writer is still going. It may have rewritten the file since, but it
    // changes slot 200 alone, so the value just set has to be there.
    CPLDParam now{};
    ASSERT_EQ(0, ReadCPLDParamFile(kPath.c_str(), &now, nullptr));
    EXPECT_EQ(change.second[0].second, now[change.second[0].first]) << change.first << " was lost";
  }
  // The stop file has to exist before the wait, or the child would never end. The final profile is
  // read only after the child has exited, when no writer is left.
  WriteFileBytes(stop, "");
  int status = 0;
  ASSERT_EQ(busy, waitpid(busy, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CPLDParam end{};
  ASSERT_EQ(0, ReadCPLDParamFile(kPath.c_str(), &end, nullptr));
  // The number of successful updates and the stored counter agree only if no --set run wrote back
  // an older value of slot 200.
  EXPECT_EQ(ReadFileBytes(count_file), std::to_string(end[200])) << "an update was lost";
  // Guards the check above, which would also hold for a child that never got to update anything.
  EXPECT_GT(end[200], 0u);
  RemovePath(stop);
  RemovePath(count_file);
}

// ---- The command line ------------------------------------------------------

const char kSeeHelp[] = " (see cpld_setup --help)\n";

// One command line and its exact results. The fields with defaults come last, so rows that write
// the built-in profile and keep serialNum at 1 can leave them out.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;  // "OTHER" stands for a second profile path
  std::string input;
  int status;
  std::string out;  // exact
  std::string err;  // exact; a usage error's problem alone gets the rest added
  Records after;    // what the profile written holds after the run
  bool other_written = false;  // OTHER is written instead; the default stays
  std::int32_t serialNum = 1;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

// --set and more words than there are names.
std::vector<std::string> TooManyWords() {
  // 257 words, one over the limit of 256. The slot numbers run from 1 to 255 and start again, so
  // the last two words repeat SLOT_1 and SLOT_2, and some numbers belong to named slots. The
  // expected message is still the one about the count.
  std::vector<std::string> words = {"--set"};
  for (int i = 0; i < 257; ++i) words.push_back("SLOT_" + std::to_string(i % 255 + 1) + "=1");
  return words;
}

std::vector<CommandLineCase> CommandLineCases() {
  const Records example = ExampleRecords();
  // The expected profiles are derived from the example by the same values the rows pass, so a
  // row's command line and its outcome can be compared side by side.
  const Records led3 = With(example, 8, 3);
  const Records led3_app2 = With(led3, 13, 2);
  // What a keyed write prints: the file (PATH or OTHER), then each change.
  const std::string led_changed = "wrote PATH\nARG_MODULE_LED: 2 -> 3\n";
  const std::string other_led_changed = "wrote OTHER\nARG_MODULE_LED: 2 -> 3\n";
  // In these rows --set takes each following word up to the next option, so a word after --check
  // is an unexpected argument. An abbreviation works while only one option matches: --se is --set,
  // while --v could be --version or --values. In -Vx the version is printed before x is looked at,
  // whereas -xV is refused at x.
  return {
      // Option forms.
      {"SetLongWithSpace", {"--set", "ARG_MODULE_LED=3"}, "", 0, led_changed, "", led3},
      {"SetLongWithEquals", {"--set=ARG_MODULE_LED=3"}, "", 0, led_changed, "", led3},
      {"SetRepeated", {"--set", "ARG_MODULE_LED=3", "--set", "ARG_MODULE_APP=2"}, "", 0,
       led_changed + "ARG_MODULE_APP: 1 -> 2\n", "", led3_app2},
      {"SetWordsRunToTheNextOption",
       {"--set=ARG_MODULE_LED=3", "serialNum=9", "-p", "OTHER", "--set", "ARG_MODULE_APP=2"}, "",
       0, "wrote OTHER\nserialNum: 1 -> 9\nARG_MODULE_LED: 2 -> 3\nARG_MODULE_APP: 1 -> 2\n", "",
       led3_app2, true, 9},
      {"ProfileShort", {"-p", "OTHER", "--set", "ARG_MODULE_LED=3"}, "", 0, other_led_changed, "",
       led3, true},
      {"ProfileWithEquals", {"--profile=OTHER", "--set", "ARG_MODULE_LED=3"}, "", 0,
       other_led_changed, "", led3, true},
      {"ProfileAfterTheSet", {"--set", "ARG_MODULE_LED=3", "--profile", "OTHER"}, "", 0,
       other_led_changed, "", led3, true},
      {"ValuesWithEquals", {"--values=-"}, ValuesOf(1, led3), 0, led_changed, "", led3},
      {"ValuesThenDoubleDash", {"--values", "-", "--"}, ValuesOf(1, led3), 0, led_changed, "",
       led3},
      {"ValuesKeepTheLensInHexadecimal", {"--values", "-"},
       ValuesOf(1, With(example, 3, 0x01010000)), 0,
       "wrote PATH\nARG_MODULE_CAMERA: 0x1 -> 0x1010000\n", "", With(example, 3, 0x01010000)},
      {"PrintValues", {"--set", "ARG_MODULE_LED=3", "--print-values"}, "", 0, ValuesOf(1, led3),
       "", led3},
      {"NothingToChange", {"--set", "ARG_MODULE_LED=2"}, "", 0,
       "PATH holds these values already: nothing written\n", "", example},
      {"PrintValuesWithoutAWrite", {"--print-values"}, kExampleAnswers, 2, "",
       "--print-values needs --set or --values", example},
      {"ReplaceWithSet", {"--replace", "--set", "ARG_MODULE_LED=3"}, "", 2, "",
       "--replace goes with --values or the questions", example},
      {"CheckSet", {"--check", "--set", "ARG_MODULE_LED=3"}, "", 0, ValuesOf(1, led3), "",
       example},
      {"CheckValues", {"--values", "-", "--check"}, "# planned\r\n" + ValuesOf(1, led3), 0,
       ValuesOf(1, led3), "", example},
      {"CheckBadValue", {"--check", "--set", "ARG_MODULE_LED=4"}, "", 2, "",
       "cpld_setup: --set: ARG_MODULE_LED=4: not a code the prompts offer (2, 3)\n", example},
      // Usage errors: one line, status 2, nothing read or written.
      {"UnknownLongOption", {"--answers"}, "", 2, "", "unknown option \"--answers\"", example},
      {"UnknownShortOption", {"-x"}, "", 2, "", "unknown option \"-x\"", example},
      {"VersionBeforeAnUnknownShortOption", {"-Vx"}, "", 0,
       std::string("cpld_setup ") + CPLD_PARAM_VERSION_STRING + "\n", "", example},
      {"UnknownShortOptionInAGroupAfterALongOne", {"--check", "-xV"}, "", 2, "",
       "unknown option \"-x\"", example},
      {"AmbiguousAbbreviation", {"--v"}, "", 2, "", "\"--v\" is ambiguous: --version, --values",
       example},
      {"UniqueAbbreviation", {"--se=ARG_MODULE_LED=3"}, "", 0, led_changed, "", led3},
      {"TooManyWords", TooManyWords(), "", 2, "", "more than 256 NAME=VALUE words", example},
      {"ValueForAnOptionWithout", {"--check=yes", "--set", "ARG_MODULE_LED=3"}, "", 2, "",
       "--check takes no value", example},
      {"ProfileWithoutFile", {"--profile"}, "", 2, "", "--profile needs a FILE", example},
      {"ShortProfileWithoutFile", {"-p"}, "", 2, "", "-p needs a FILE", example},
      {"ProfileTwice", {"-p", "a", "--profile", "b"}, "", 2, "", "--profile is given twice",
       example},
      {"ValuesWithoutFile", {"--values"}, "", 2, "",
       "--values needs a FILE (- for standard input)", example},
      {"ValuesTwice", {"--values", "a", "--values", "b"}, "", 2, "", "--values is given twice",
       example},
      {"SetWithoutValues", {"--set"}, "", 2, "", "--set needs NAME=VALUE", example},
      {"SetFollowedByAnOption", {"--set", "--check"}, "", 2, "",
       "--set needs NAME=VALUE, not \"--check\"", example},
      {"CheckAlone", {"--check"}, kExampleAnswers, 2, "", "--check needs --set or --values",
       example},
      {"AnswersFileAsArgument", {"answers.txt"}, kExampleAnswers, 2, "",
       "unexpected argument \"answers.txt\" (answers come on standard input)", example},
      {"ArgumentAfterDoubleDash", {"--set", "ARG_MODULE_LED=3", "--", "ARG_MODULE_APP=2"}, "", 2,
       "", "unexpected argument \"ARG_MODULE_APP=2\" (answers come on standard input)",
       example},
      {"AnOptionEndsTheSetWords", {"--set", "ARG_MODULE_LED=3", "--check", "ARG_MODULE_APP=2"},
       "", 2, "", "unexpected argument \"ARG_MODULE_APP=2\" (answers come on standard input)",
       example},
      // Quiet: nothing on standard output, every error line on standard error.
      {"QuietDialogue", {"--quiet"}, "2 5 4 1 2 1 4 1 3 1 1\n", 0, "", "", led3},
      {"QuietSet", {"-q", "--set", "ARG_MODULE_LED=3"}, "", 0, "", "", led3},
      {"QuietAfterTheSetWords", {"--set", "ARG_MODULE_LED=3", "--quiet"}, "", 0, "", "", led3},
      {"QuietGroupedWithProfile", {"-qp", "OTHER", "--set", "ARG_MODULE_LED=3"}, "", 0, "", "",
       led3, true},
      {"QuietValues", {"-q", "--values", "-"}, ValuesOf(1, led3), 0, "", "", led3},
      {"QuietCheck", {"-q", "--check", "--set", "ARG_MODULE_LED=3"}, "", 0, "", "", example},
      {"QuietBadAnswer", {"-q"}, "2 x\n", 255, "",
       "question 2 (alarm): \"x\" is not a decimal number\n", example},
      {"QuietBadValue", {"-q", "--check", "--set", "ARG_MODULE_LED=4"}, "", 2, "",
       "cpld_setup: --set: ARG_MODULE_LED=4: not a code the prompts offer (2, 3)\n", example},
      {"QuietStoreFailure", {"-q", "-p", "/nonexistent/CPLD.conf", "--values", "-"},
       ValuesOf(1, led3), 4, "",
       StoreFailureLines("open %s failed!\n", "/nonexistent/CPLD.conf", ENOENT), example},
      {"QuietVersion", {"-q", "-V"}, "", 0,
       std::string("cpld_setup ") + CPLD_PARAM_VERSION_STRING + "\n", "", example},
      {"QuietTakesNoValue", {"--quiet=yes"}, "", 2, "", "--quiet takes no value", example},
      // The wait for the writers' lock.
      {"WaitWithSet", {"--wait", "0", "--set", "ARG_MODULE_LED=3"}, "", 0, led_changed, "", led3},
      {"WaitWithEquals", {"--wait=3600", "-q"}, "2 5 4 1 2 1 4 1 3 1 1\n", 0, "", "", led3},
      {"WaitWithoutSeconds", {"--wait"}, "", 2, "", "--wait needs SECONDS", example},
      {"WaitPastAnHour", {"--wait", "3601", "--set", "ARG_MODULE_LED=3"}, "", 2, "",
       "--wait needs SECONDS from 0 to 3600, not \"3601\"", example},
      {"WaitNotWhole", {"--wait", "1.5", "--set", "ARG_MODULE_LED=3"}, "", 2, "",
       "--wait needs SECONDS from 0 to 3600, not \"1.5\"", example},
      {"WaitNegative", {"--wait=-1", "--set", "ARG_MODULE_LED=3"}, "", 2, "",
       "--wait needs SECONDS from 0 to 3600, not \"-1\"", example},
      {"WaitEmpty", {"--wait=", "--set", "ARG_MODULE_LED=3"}, "", 2, "",
       "--wait needs SECONDS from 0 to 3600, not \"\"", example},
      {"WaitTwice", {"--wait", "1", "--wait", "2"}, "", 2, "", "--wait is given twice", example},
  };
}

class ToolCommandLineTest : public ToolTest,
                            public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(ToolCommandLineTest, ExactOutputStatusAndProfile) {
  const CommandLineCase& c = GetParam();
  const std::string other = DirName(kPath) + "/other.conf";
  const std::string example = Profile(1, ExampleRecords());
  // Both files start with the same profile, so the one the command line did not name shows by its
  // unchanged bytes that it was left alone.
  WriteFileBytes(kPath, example);
  WriteFileBytes(other, example);
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    // Replaces one occurrence per pass until none is left. This ends only because the path put in
    // does not contain the word it replaces; the same holds for the loop over the output below.
    for (std::size_t at; (at = arg.find("OTHER")) != std::string::npos;) arg.replace(at, 5, other);
  }
  const ProcessResult r = RunProcess(ToolCommand(args), c.input);
  EXPECT_EQ(c.status, r.status);
  std::string out = c.out;
  for (const auto& [name, file] : {std::pair<std::string, std::string>{"OTHER", other},
                                   std::pair<std::string, std::string>{"PATH", kPath}}) {
    for (std::size_t at; (at = out.find(name)) != std::string::npos;) out.replace(at, name.size(), file);
  }
  EXPECT_EQ(out, r.out);
  // A usage error's problem alone is given; bad input has its whole line.
  const bool usage = c.status == 2 && c.err.find("cpld_setup: ") != 0;
  EXPECT_EQ(usage ? "cpld_setup: " + c.err + kSeeHelp : c.err, r.err);
  const std::string written = Profile(c.serialNum, c.after);
  // Exactly one of the two files can hold the expected result, and the other must still be the
  // example. In rows that write nothing, the expected result is the example as well.
  EXPECT_EQ(c.other_written ? example : written, ReadFileBytes(kPath));
  EXPECT_EQ(c.other_written ? written : example, ReadFileBytes(other));
  EXPECT_FALSE(FileExists(kPath + ".new"));
  RemovePath(other);
}

INSTANTIATE_TEST_SUITE_P(Arguments, ToolCommandLineTest,
                         ::testing::ValuesIn(CommandLineCases()), CaseName());

TEST_F(ToolTest, HelpAndVersion) {
  // --he is short for --help alone, so it has to give the same text.
  for (const char* help : {"--help", "-h", "--he"}) {
    const ProcessResult r = RunProcess(ToolCommand({help}), "");
    EXPECT_EQ(0, r.status) << help;
    EXPECT_EQ("", r.err);
    // Position 0 means that the usage line is the very first output.
    EXPECT_EQ(0u, r.out.find("usage: cpld_setup [-q] [-p FILE] [--wait SECONDS] [--replace]\n"))
        << r.out;
    // The help has to show the path that this build writes by default.
    EXPECT_NE(std::string::npos, r.out.find(kPath));
    // Every option with its operand, the statuses, and where the names are.
    for (const char* option :
         {"-p, --profile FILE", "--set NAME=VALUE...", "--values FILE|-", "--check",
          "--wait SECONDS", "--replace", "--print-values", "-q, --quiet", "-h, --help",
          "-V, --version", "Exit status: 0", "2 nothing written:\nbad usage or input",
          "3 nothing written: the lock stayed busy", "4 nothing\nwritten: refused",
          "5 in place, but not synced, read\nback or shown", "255 the questions' run failed",
          "cpld_show --values lists them,\nman 5 CPLD.conf their codes"}) {
      // Some of the phrases contain a line end, so the places where the help text breaks its lines
      // are checked along with the words.
      EXPECT_NE(std::string::npos, r.out.find(option)) << option;
    }
  }
  for (const char* version : {"--version", "-V"}) {
    // "x" is not NAME=VALUE, yet the run succeeds: the version is printed before the words of
    // --set are examined.
    const ProcessResult r = RunProcess(ToolCommand({"--set", "x", version}), "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string("cpld_setup ") + CPLD_PARAM_VERSION_STRING + "\n", r.out);
    EXPECT_EQ("", r.err);
  }
  EXPECT_FALSE(FileExists(kPath));
}

// ---- Input left after the eleventh answer ------------------------------------

struct LeftoverCase {
  const char* name;
  std::string input;
  bool from_file;       // stdin redirected from a regular file, else a pipe
  std::string leftover;  // the quoted token; "" when the run must succeed
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class ToolLeftoverTest : public ToolTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(ToolLeftoverTest, AStrayAnswerIsAnErrorThatWritesNothing) {
  const LeftoverCase& c = GetParam();
  const std::string existing = Profile(1, {{1, 2}});
  WriteFileBytes(kPath, existing);
  ProcessResult r;
  // The two sources are read differently. A file is checked to its end, while a pipe is checked
  // only to the end of the line with the last answer, because its writer may still hold it open.
  if (c.from_file) {
    const std::string answers = DirName(kPath) + "/answers";
    WriteFileBytes(answers, c.input);
    // The answers file is passed as $0, which leaves "$@" holding exactly the tool's words.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", answers};
    for (const std::string& part : ToolCommand()) argv.push_back(part);
    r = RunProcess(argv, "");
    RemovePath(answers);
  } else {
    r = RunProcess(ToolCommand(), c.input);
  }
  if (c.leftover.empty()) {
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ReadFileBytes(GOLDEN_STDOUT), r.out);
    EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(kPath));
  } else {
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("input left after the eleventh answer: \"" + c.leftover + "\"\n", r.err);
    // All eleven prompts are out by the time the stray input is found, but the check comes before
    // the write, so there is no summary and the old file stays.
    EXPECT_EQ(Prompts(11), r.out);
    EXPECT_EQ(existing, ReadFileBytes(kPath));
  }
}

// In the first case an extra 3 is taken as the Platform answer, and each later answer moves on by
// one question. The dialogue accepts them all and only the twelfth token, a 1, gives the slip
// away. The long token has 30 bytes, so it is quoted by its first 24 and three dots.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ToolLeftoverTest,
    ::testing::Values(
        LeftoverCase{"StrayTokenShiftsEveryLaterAnswer", "2 5 4 1 2 3 1 4 1 2 1 1\n", false, "1"},
        LeftoverCase{"TokenAfterTheLastOnItsLine", "2 5 4 1 2 1 4 1 2 1 1 \tx y\n", false, "x"},
        LeftoverCase{"PipeNoLineEnd", "2 5 4 1 2 1 4 1 2 1\n1 2", false, "2"},
        LeftoverCase{"PipeBlanksBeforeTheLineEnd", "2 5 4 1 2 1 4 1 2 1 1 \t\r\n", false, ""},
        LeftoverCase{"PipeLaterLinesAreNotRead", "2 5 4 1 2 1 4 1 2 1 1\nlater\n", false, ""},
        LeftoverCase{"FileReadToItsEnd", "2 5 4 1 2 1 4 1 2 1 1\n\n\n   7\n", true, "7"},
        LeftoverCase{"FileBlankLinesAfter", "2 5 4 1 2 1 4 1 2 1 1\n\n \t\r\n\n", true, ""},
        LeftoverCase{"FileLongTokenQuotedShort",
                     "2 5 4 1 2 1 4 1 2 1 1\n" + std::string(30, 'z'), true,
                     std::string(24, 'z') + "..."}),
    CaseName());

// A harness may keep the pipe open to read the summary before it closes it.
TEST_F(ToolTest, PipeKeptOpenAfterTheLastAnswerLineStillGetsTheSummary) {
  ChildProcess child(ToolCommand());
  child.Send(kExampleAnswers);
  // The last line of the summary has to arrive before the child is finished off. A tool that went
  // on reading for the end of the input would print nothing yet, and this wait would time out.
  EXPECT_TRUE(child.WaitForOutput("ARG_MODULE_LED = 2\n", kTimeoutMs));
  const ProcessResult r = child.Finish(kTimeoutMs);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ReadFileBytes(GOLDEN_STDOUT), r.out);
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(kPath));
}

// ---- A person at a terminal ----------------------------------------------------

class ToolTerminalTest : public ToolTest {
 protected:
  // Waits for the next prompt, then types line.
  void Answer(ChildProcess* child, const std::string& line) {
    // Waits for one more prompt than the last time. All prompts end in the same words, so without
    // the count a prompt already answered would satisfy the wait. A failed assertion leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(child->WaitForOutput("Please input: ", kTimeoutMs, ++prompts_))
        << "before " << line;
    // Sent as given, so the caller supplies the line end, or a control character in its place.
    child->Send(line);
  }
  // How many prompts have been waited for or accounted for. A test that answers two questions with
  // one line has to add the second one itself.
  std::size_t prompts_ = 0;
};

TEST_F(ToolTerminalTest, BadAnswersAreAskedAgain) {
  // With a terminal as standard input, a bad answer leads to a message and the same question
  // again, where a piped run would end with 255.
  ChildProcess child(ToolCommand(), nullptr, Stdin::kTerminal);
  Answer(&child, "3\b2\n");  // a typo "erased" with Ctrl-H
  Answer(&child, "\n");
  Answer(&child, "x 5\n");  // what follows a bad answer is dropped with it
  Answer(&child, "2 \n");   // blanks after an answer are no empty answer
  Answer(&child, "9\n");  // not offered
  Answer(&child, "5\n");
  Answer(&child, "4\n");
  Answer(&child, "AF\n");  // the label, read as hexadecimal 0xAF
  Answer(&child, "1 2\n");  // two answers on one line
  // The line before answered the lens and RS485 questions together, so the RS485 prompt is shown
  // without a line of its own being typed for it.
  ++prompts_;
  // The six answers still due, from Platform to serialNum.
  for (const char* line : {"1\n", "4\n", "1\n", "2\n", "1\n", "1\n"}) Answer(&child, line);
  ASSERT_TRUE(child.WaitForOutput("ARG_MODULE_LED = 2\n", kTimeoutMs));
  const ProcessResult r = child.Finish(kTimeoutMs);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "question 1 (SDCard): \"3?2\" is not a decimal number; answer one of 1, 2\n"
      "question 1 (SDCard): no answer on the line; answer one of 1, 2\n"
      "question 1 (SDCard): \"x\" is not a decimal number; answer one of 1, 2\n"
      "question 2 (alarm): \"9\" is not a code this question offers; answer one of 1, 5\n"
      "question 4 (camera lens): \"AF\" is not a code this question offers; answer one of 1, 2, "
      "3, 4, 5, 6, 7, 8, 9, 1010000, 2000000, 3000000\n",
      r.err);
  const std::string golden = ReadFileBytes(GOLDEN_STDOUT);
  // One prompt for each attempt: the first question four times, the second twice, the third once
  // and the fourth twice. From the fifth on the output is that of an undisturbed run, so the rest
  // of the golden text can be taken over.
  EXPECT_EQ(Prompt(1) + Prompt(1) + Prompt(1) + Prompt(1) + Prompt(2) + Prompt(2) + Prompt(3) + Prompt(4) +
                Prompt(4) + golden.substr(Prompts(4).size()),
            r.out);
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(kPath));
}

// The re-ask line quotes only printable bytes, and "..." only after the 24
// it quotes; the second stream offers its own codes, not the main stream's.
TEST_F(ToolTerminalTest, ReAskLinesQuoteSafelyAndEachQuestionOffersItsOwnCodes) {
  ChildProcess child(ToolCommand(), nullptr, Stdin::kTerminal);
  Answer(&child, "\x16\x7fx\n");  // a DEL typed as itself (Ctrl-V first)
  // Exactly 24 digits are quoted in full, while the 25 on the next line are cut to 24 and get the
  // dots. Both are reported as out of range.
  Answer(&child, std::string(24, '9') + "\n");
  Answer(&child, std::string(25, '9') + "\n");
  // Valid answers for the first seven questions, which brings the dialogue to the second
  // resolution.
  for (const char* line : {"2\n", "5\n", "4\n", "1\n", "2\n", "1\n", "4\n"}) {
    Answer(&child, line);
  }
  // 2 and 5 are codes of the main stream, so both are refused here with the list 0, 1. The third
  // line is accepted.
  for (const char* line : {"2\n", "5\n", "1\n"}) Answer(&child, line);  // second stream
  // LED, APP and serialNum, which complete the same profile that the example answers give.
  for (const char* line : {"2\n", "1\n", "1\n"}) Answer(&child, line);
  ASSERT_TRUE(child.WaitForOutput("ARG_MODULE_LED = 2\n", kTimeoutMs));
  const ProcessResult r = child.Finish(kTimeoutMs);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("question 1 (SDCard): \"?x\" is not a decimal number; answer one of 1, 2\n"
            "question 1 (SDCard): \"999999999999999999999999\" is out of range; answer one of "
            "1, 2\n"
            "question 1 (SDCard): \"999999999999999999999999...\" is out of range; answer one of "
            "1, 2\n"
            "question 8 (second resolution): \"2\" is not a code this question offers; answer "
            "one of 0, 1\n"
            "question 8 (second resolution): \"5\" is not a code this question offers; answer "
            "one of 0, 1\n",
            r.err);
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(kPath));
}

// Quiet at a terminal: no prompt, but a message still starts a line of its
// own after Ctrl-D in the middle of one.
TEST_F(ToolTerminalTest, QuietCtrlDStillEndsTheRunOnALineOfItsOwn) {
  ChildProcess child(ToolCommand({"-q"}), nullptr, Stdin::kTerminal);
  // Quiet runs show no prompt to wait for, so the four answers are sent together.
  child.Send("2\n5\n4\n1\n");
  // Gives the tool time to take the four lines and reach the fifth question, since no output shows
  // when it has.
  usleep(300000);
  // Ctrl-D on an empty line, which a terminal passes on as the end of the input.
  child.Send("\x04");
  const ProcessResult r = child.Finish(kTimeoutMs);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
  // The line end comes first and on standard error, because standard output has to stay empty in a
  // quiet run. Without -q it goes to standard output after the prompt instead.
  EXPECT_EQ("\nquestion 5 (RS485): no answer, the input ended\n", r.err);
}

TEST_F(ToolTerminalTest, CtrlDEndsTheRunOnALineOfItsOwn) {
  const std::string existing = Profile(1, {{1, 2}});
  WriteFileBytes(kPath, existing);
  ChildProcess child(ToolCommand(), nullptr, Stdin::kTerminal);
  // The fifth item is Ctrl-D, typed at the RS485 prompt in place of an answer.
  for (const char* line : {"2\n", "5\n", "4\n", "1\n", "\x04"}) Answer(&child, line);
  // The tool itself ends the line after the prompt, as Ctrl-D does not move the cursor; the
  // message then starts in the first column.
  ASSERT_TRUE(child.WaitForOutput("Please input: \n", kTimeoutMs));
  const ProcessResult r = child.Finish(kTimeoutMs);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("question 5 (RS485): no answer, the input ended\n", r.err);
  EXPECT_EQ(Prompts(5) + "\n", r.out);
  EXPECT_EQ(existing, ReadFileBytes(kPath));
}

// ---- Keyed values ------------------------------------------------------------

struct KeyedCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;     // standard input, for --values -
  bool start_with_example;  // else no profile
  std::string err;       // "": the run succeeds; %s stands for the profile path
  std::int32_t serialNum = 1;
  Records records = {};  // what the profile then holds
};

void PrintTo(const KeyedCase& c, std::ostream* os) { *os << c.name; }

const std::string kExampleValues =
    "serialNum=1\nARG_MODULE_PLATFORM=1\nARG_MODULE_PROJECT=3\nARG_MODULE_CAMERA=0x1\n"
    "ARG_MODULE_ALARM=5\nARG_MODULE_RS485=2\nARG_MODULE_SDCARD=2\nARG_MODULE_AUDIO=4\n"
    "ARG_MODULE_LED=2\nARG_MODULE_RESOLUTION=65540\nARG_MODULE_APP=1\n";

// Gives each line the carriage return and line feed that some editors write.
std::string Crlf(const std::string& text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

// Removes the first occurrence of line, which should include its line end so that no empty line
// stays behind. The line has to be present, because the position found is used without a check.
std::string Without(std::string values, const std::string& line) {
  return values.erase(values.find(line), line.size());
}

std::vector<KeyedCase> KeyedCases() {
  const Records example = ExampleRecords();
  const std::vector<std::string> values = {"--values", "-"};
  // The start of a message names where the value came from: the command line here, or standard
  // input with a line number below.
  const std::string kSet = "cpld_setup: --set: ";
  const std::string kStdin = "cpld_setup: standard input line ";
  // 131076 is 2 * 65536 + 4: the main code 4 is offered but the second code 2 is not, so the whole
  // value is refused. SLOT_4294967306 is 2^32 + 10 and must not wrap round to slot 10. Hexadecimal
  // sets all 32 bits, so 0x80000000 gives INT32_MIN, while decimal stops at 2147483647. A values
  // file has to be whole by itself: a name it lacks is reported even when --set supplies it.
  return {
      {"SetOneValue", {"--set", "ARG_MODULE_ALARM=1"}, "", true, "", 1, With(example, 4, 1)},
      {"SetUnnamedSlot", {"--set", "SLOT_20=7"}, "", true, "", 1, With(example, 20, 7)},
      // A template and the values of this camera, in one write, whether a
      // profile is there or not; the template's other values stay.
      {"TemplateWithOverridesOnAFreshPath",
       {"--values", "-", "--set", "serialNum=5", "ARG_MODULE_LED=3", "SLOT_20=9"},
       kExampleValues, false, "", 5, With(With(example, 8, 3), 20, 9)},
      {"TemplateWithOverridesOverAProfile", {"--set", "ARG_MODULE_APP=2", "--values", "-"},
       Without(kExampleValues, "ARG_MODULE_APP=1\n") + "ARG_MODULE_APP=1  # factory default\n",
       true, "", 1, With(example, 13, 2)},
      {"TemplateWithAnOverrideNotOffered", {"--values", "-", "--set", "ARG_MODULE_LED=4"},
       kExampleValues, false,
       kSet + "ARG_MODULE_LED=4: not a code the prompts offer (2, 3)\n"},
      {"TemplateWithAnOverrideGivenTwice",
       {"--values", "-", "--set", "serialNum=5", "--set", "serialNum=6"}, kExampleValues, true,
       kSet + "serialNum is given more than once\n"},
      {"TemplateMissingAValueAnOverrideWouldGive",
       {"--values", "-", "--set", "ARG_MODULE_APP=2"}, Without(kExampleValues, "ARG_MODULE_APP=1\n"),
       false, "cpld_setup: standard input: ARG_MODULE_APP is missing\n"},
      {"SetSeveralAndSerialNum",
       {"--set", "serialNum=-5", "ARG_MODULE_CAMERA=0x1010000", "ARG_MODULE_RESOLUTION=5"},
       "", true, "", -5, With(With(example, 3, 0x01010000), 9, 5)},
      {"SetEveryOfferedHalf", {"--set", "ARG_MODULE_RESOLUTION=0x10005", "serialNum=0x80000000"},
       "", true, "", INT32_MIN, With(example, 9, 0x10005)},
      {"SetUnknownName", {"--set", "ARG_MODULE_FOO=1"}, "", true,
       kSet + "unknown name \"ARG_MODULE_FOO\" (names: serialNum, " + kSlotNames +
           ", SLOT_1 to SLOT_255)\n"},
      {"SetNamedSlotByNumber", {"--set", "SLOT_8=3"}, "", true,
       kSet + "SLOT_8 is ARG_MODULE_LED: give it by that name\n"},
      {"SetRepeatedName", {"--set", "ARG_MODULE_LED=2", "ARG_MODULE_LED=3"}, "", true,
       kSet + "ARG_MODULE_LED is given more than once\n"},
      {"SetNoEquals", {"--set", "ARG_MODULE_LED"}, "", true,
       kSet + "\"ARG_MODULE_LED\" is not NAME=VALUE\n"},
      {"SetEmptyValue", {"--set", "ARG_MODULE_LED="}, "", true,
       kSet + "ARG_MODULE_LED=: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"SetTrailingLetter", {"--set", "serialNum=2x"}, "", true,
       kSet + "serialNum=2x: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"SetHexWithSign", {"--set", "serialNum=-0x1"}, "", true,
       kSet + "serialNum=-0x1: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"SetDecimalAboveInt32", {"--set", "serialNum=2147483648"}, "", true,
       kSet + "serialNum=2147483648: out of range\n"},
      {"SetHexAbove32Bits", {"--set", "serialNum=0x100000000"}, "", true,
       kSet + "serialNum=0x100000000: out of range\n"},
      {"SetAlarmNotOffered", {"--set", "ARG_MODULE_ALARM=9"}, "", true,
       kSet + "ARG_MODULE_ALARM=9: not a code the prompts offer (1, 5)\n"},
      {"SetLensLabelNotOffered", {"--set", "ARG_MODULE_CAMERA=0xAF"}, "", true,
       kSet + "ARG_MODULE_CAMERA=0xAF: not a code the prompts offer (1, 2, 3, 4, 5, 6, 7, 8, 9, "
              "0x1010000, 0x2000000, 0x3000000)\n"},
      {"SetResolutionSecondNotOffered", {"--set", "ARG_MODULE_RESOLUTION=131076"}, "", true,
       kSet + "ARG_MODULE_RESOLUTION=131076: not a code the prompts offer (main 1, 2, 3, 4, 5, "
              "plus second 0, 1 times 65536)\n"},
      {"SetProjectNotThree", {"--set", "ARG_MODULE_PROJECT=4"}, "", true,
       kSet + "ARG_MODULE_PROJECT=4: not a code the prompts offer (3)\n"},
      {"SetUnsetNamedSlot", {"--set", "ARG_MODULE_LED=0"}, "", true,
       kSet + "ARG_MODULE_LED=0: not a code the prompts offer (2, 3)\n"},
      {"SetWithoutAProfile", {"--set", "ARG_MODULE_LED=3"}, "", false,
       "cpld_setup: %s holds no profile yet, and --set only changes one; write a first one with "
       "the eleven questions (cpld_setup) or from a whole values file (cpld_setup --values "
       "FILE)\n"},
      {"CheckSetWithoutAProfile", {"--check", "--set", "ARG_MODULE_LED=3"}, "", false,
       "cpld_setup: %s holds no profile yet, and --set only changes one; write a first one with "
       "the eleven questions (cpld_setup) or from a whole values file (cpld_setup --values "
       "FILE)\n"},
      {"SetHexLowerCase", {"--set", "serialNum=0xbeef"}, "", true, "", 0xbeef, example},
      {"SetHexNoDigits", {"--set", "serialNum=0x"}, "", true,
       kSet + "serialNum=0x: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"SetHexPast32Bits", {"--set", "serialNum=0xffffffff0"}, "", true,
       kSet + "serialNum=0xffffffff0: out of range\n"},
      {"ValuesLongSlotNumber", values, kExampleValues + "SLOT_4294967306=1\n", true,
       kStdin + "12: unknown name \"SLOT_4294967306\" (names: serialNum, " + kSlotNames + ", SLOT_1 "
                "to SLOT_255)\n"},
      {"ValuesMissingTheLastNamedSlot", values, Without(kExampleValues, "ARG_MODULE_APP=1\n"),
       true, "cpld_setup: standard input: ARG_MODULE_APP is missing\n"},
      {"ValuesCommentsBlanksAndCrlf", values,
       "# camera 17\r\n\r\n \t\r\n" + Crlf(kExampleValues), false, "", 1, example},
      {"ValuesFileIsADirectory", {"--values", "/"}, "", true,
       "cpld_setup: reading / failed: Is a directory\n"},
      {"ValuesWholeProfile", values, kExampleValues, false, "", 1, example},
      {"ValuesUnnamedSlotsAndBlankLines", values,
       "\n" + kExampleValues + "SLOT_255=-1\n\nSLOT_10=0x7\n", true, "", 1,
       With(With(example, 255, 0xffffffff), 10, 7)},
      {"ValuesAnyOrder", values,
       "ARG_MODULE_APP=2\n" + Without(kExampleValues, "ARG_MODULE_APP=1\n"), false, "", 1,
       With(example, 13, 2)},
      {"ValuesMissingName", values, Without(kExampleValues, "ARG_MODULE_LED=2\n"), true,
       "cpld_setup: standard input: ARG_MODULE_LED is missing\n"},
      {"ValuesMissingSerialNum", values, Without(kExampleValues, "serialNum=1\n"), true,
       "cpld_setup: standard input: serialNum is missing\n"},
      {"ValuesRepeatedSlot", values, kExampleValues + "SLOT_20=1\nSLOT_20=2\n", true,
       kStdin + "13: SLOT_20 is given more than once\n"},
      {"ValuesSerialNumTwice", values, kExampleValues + "serialNum=2\n", true,
       kStdin + "12: serialNum is given more than once\n"},
      {"ValuesSlotWithALeadingZero", values, "SLOT_010=1\n" + kExampleValues, true,
       kStdin + "1: unknown name \"SLOT_010\" (names: serialNum, " + kSlotNames + ", SLOT_1 to "
                "SLOT_255)\n"},
      {"ValuesSlotZero", values, "SLOT_0=1\n" + kExampleValues, true,
       kStdin + "1: unknown name \"SLOT_0\" (names: serialNum, " + kSlotNames + ", SLOT_1 to "
                "SLOT_255)\n"},
      {"ValuesSlotAboveTheTable", values, "SLOT_256=1\n" + kExampleValues, true,
       kStdin + "1: unknown name \"SLOT_256\" (names: serialNum, " + kSlotNames + ", SLOT_1 to "
                "SLOT_255)\n"},
      {"ValuesNamedSlotByNumber", values, kExampleValues + "SLOT_8=2\n", true,
       kStdin + "12: SLOT_8 is ARG_MODULE_LED: give it by that name\n"},
      {"ValuesBlanksAroundEquals", values, "serialNum = 1\n", true,
       kStdin + "1: \"serialNum = 1\": no blanks may surround \"=\" (NAME=VALUE)\n"},
      {"ValuesNulByte", values, std::string("serialNum=1\0", 12) + "\n", true,
       kStdin + "1: serialNum=1?: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"ValuesLineTooLong", values, "serialNum=" + std::string(200, '1') + "\n", true,
       kStdin + "1: longer than 127 bytes\n"},
      {"SetWithAPlusSign", {"--set", "ARG_MODULE_LED=+3", "serialNum=+0"}, "", true, "", 0,
       With(example, 8, 3)},
      {"SetNearMissOfAName", {"--set", "ARG_MODULE_LEDS=3"}, "", true,
       kSet + "unknown name \"ARG_MODULE_LEDS\"; did you mean ARG_MODULE_LED?\n"},
      {"SetNameInLowerCase", {"--set", "serialnum=0"}, "", true,
       kSet + "unknown name \"serialnum\"; did you mean serialNum?\n"},
      {"ValuesAsAWindowsEditorLeavesThem", values,
       "\xef\xbb\xbf# plan for line 3\r\n" + Crlf(" " + Without(kExampleValues, "serialNum=1\n")) +
           "\tserialNum=+1 \t\r\n",
       false, "", 1, example},
      {"ValuesNearMissOfAName", values, "SLOT_20=1\narg_module_app=1\n", true,
       kStdin + "2: unknown name \"arg_module_app\"; did you mean ARG_MODULE_APP?\n"},
      {"ValuesFileMissing", {"--values", "/nonexistent/values"}, "", true,
       "cpld_setup: cannot open /nonexistent/values: No such file or directory\n"},
  };
}

class ToolKeyedTest : public ToolTest, public ::testing::WithParamInterface<KeyedCase> {};

// The status of a refused run: a profile that cannot be changed (4), or bad
// input (2).
int RefusedStatus(const std::string& err) {
  // Decides from the message alone. Among the refusals in this table only the one about a path
  // that holds no profile yet concerns the profile's state, and the others are bad input.
  return err.find("holds no profile yet") != std::string::npos ? 4 : 2;
}

TEST_P(ToolKeyedTest, WritesTheNamedValuesOrNothing) {
  const KeyedCase& c = GetParam();
  const std::string example = ReadFileBytes(GOLDEN_PROFILE);
  // Rows that start without a profile rely on the fixture having cleared the path.
  if (c.start_with_example) WriteFileBytes(kPath, example);
  std::vector<std::string> args = c.args;
  // Added to every row, so a successful run prints the complete values instead of the list of
  // changes, and one comparison covers the slots that were not meant to change.
  args.push_back("--print-values");  // what the profile holds, read back
  const ProcessResult r = RunProcess(ToolCommand(args), c.input);
  if (c.err.empty()) {
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ValuesOf(c.serialNum, c.records), r.out);
    // The printed values and the file's bytes are checked separately, since correct output alone
    // would not prove that the file holds the same.
    EXPECT_EQ(Profile(c.serialNum, c.records), ReadFileBytes(kPath));
  } else {
    EXPECT_EQ(RefusedStatus(c.err), r.status);
    EXPECT_EQ(c.err.find("%s") == std::string::npos ? c.err : WithPath(c.err, kPath), r.err);
    EXPECT_EQ("", r.out);
    if (c.start_with_example) {
      EXPECT_EQ(example, ReadFileBytes(kPath));
    } else {
      // A refused first write may not leave even an empty file behind.
      EXPECT_FALSE(FileExists(kPath));
    }
  }
  EXPECT_FALSE(FileExists(kPath + ".new"));
}

INSTANTIATE_TEST_SUITE_P(Values, ToolKeyedTest, ::testing::ValuesIn(KeyedCases()), CaseName());

TEST_F(ToolTest, ProfileOptionWritesAndReadsThatFileOnly) {
  const std::string other = DirName(kPath) + "/golden.conf";
  ProcessResult r = RunProcess(ToolCommand({"--profile", other}), kExampleAnswers);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ReadFileBytes(GOLDEN_STDOUT), r.out);
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(other));
  // The dialogue wrote to the file named by --profile, so nothing may have appeared at the
  // built-in path.
  EXPECT_FALSE(FileExists(kPath));
  r = RunProcess(ToolCommand({"--set", "ARG_MODULE_LED=3", "--profile", other}), "");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(Profile(1, With(ExampleRecords(), 8, 3)), ReadFileBytes(other));
  // Takes the profile away so that the same command now meets a path without one.
  RemovePath(other);
  r = RunProcess(ToolCommand({"--profile", other, "--set", "ARG_MODULE_LED=3"}), "");
  EXPECT_EQ(4, r.status);
  // The next step names the profile the command line gave.
  EXPECT_EQ("cpld_setup: " + other + " holds no profile yet, and --set only changes one; write a "
            "first one with the eleven questions (cpld_setup -p " + other + ") or from a whole "
            "values file (cpld_setup -p " + other + " --values FILE)\n", r.err);
  // Nor is there a directory for it: the store says so, as for any write.
  const std::string nowhere = DirName(kPath) + "/no-such-directory/CPLD.conf";
  // The directory is absent too, which is reported as the store's failure to open the file and not
  // as a profile still to be written.
  r = RunProcess(ToolCommand({"-p", nowhere, "--set", "ARG_MODULE_LED=3"}), "");
  EXPECT_EQ(4, r.status);
  EXPECT_EQ(StoreFailureLines("open %s failed!\n", nowhere, ENOENT), r.err);
}

// The bytes found at the profile's path before a --set, and whether they are close enough to a
// profile to be changed.
struct StartingFileCase {
  const char* name;
  std::string bytes;
  std::string why;  // "": --set changes it; else why it is not a profile
};

void PrintTo(const StartingFileCase& c, std::ostream* os) { *os << c.name; }

std::vector<StartingFileCase> StartingFileCases() {
  const std::string example = Profile(1, ExampleRecords());
  // 64 + 255 * 32 is 8224 bytes, so this is 16448. A file of exactly that size is still taken for
  // a profile, and one byte more is refused.
  const std::size_t far_larger = 2 * (64 + 255 * 32);  // twice the largest profile
  // The stray records are judged by their share. Two of four pass and three of four do not, while
  // three of three still pass. The 9000 bytes of text are within the size limit, but read as
  // records all 255 name a slot outside the table.
  return {
      {"TwiceTheLargestProfile", example + std::string(far_larger - example.size(), '\0'), ""},
      {"LargerStill", example + std::string(far_larger + 1 - example.size(), '\0'),
       "the file holds 16449 bytes, over twice the 8224 of the largest profile"},
      {"HalfTheRecordsStray", Profile(1, {{0, 1}, {300, 2}, {1, 1}, {8, 2}}), ""},
      {"MostRecordsStray", Profile(1, {{0, 1}, {300, 2}, {1u << 31, 3}, {8, 2}}),
       "3 of its 4 records name slot 0 or a slot outside the table, which no writer writes"},
      {"ThreeRecordsAllStray", Profile(1, {{0, 1}, {300, 2}, {400, 3}}), ""},
      {"TextFile", std::string(9000, 'x'),
       "255 of its 255 records name slot 0 or a slot outside the table, which no writer writes"},
  };
}

class ToolStartingFileTest : public ToolTest,
                             public ::testing::WithParamInterface<StartingFileCase> {};

// A --set aimed at a file that does not look like a profile, as the viewer
// judges it (a mistyped -p), leaves it as it is; --check says the same.
TEST_P(ToolStartingFileTest, SetChangesOnlyWhatLooksLikeAProfile) {
  const StartingFileCase& c = GetParam();
  // Both forms start from the same bytes, and --check has to reach the same verdict as the write
  // it previews.
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check ? "--check" : "--set");
    WriteFileBytes(kPath, c.bytes);
    std::vector<std::string> args = {"--set", "ARG_MODULE_LED=3"};
    if (check) args.insert(args.begin(), "--check");
    const ProcessResult r = RunProcess(ToolCommand(args), "");
    if (c.why.empty()) {
      EXPECT_EQ(0, r.status) << r.err;
      if (!check) {
        // The change of LED has to show in the bytes. With --check the file is not expected to
        // differ, so this applies to the real write alone.
        EXPECT_NE(c.bytes, ReadFileBytes(kPath));
      }
    } else {
      EXPECT_EQ(4, r.status);
      EXPECT_EQ("cpld_setup: " + kPath + " does not look like a profile: " + c.why +
                    "; --set only changes one: nothing written (to write a whole profile over "
                    "it: cpld_setup --replace --values FILE)\n",
                r.err);
      EXPECT_EQ("", r.out);
      // Compared in full, so a refusal may not even cut off the surplus bytes.
      EXPECT_EQ(c.bytes, ReadFileBytes(kPath));
    }
    EXPECT_FALSE(FileExists(kPath + ".new"));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ToolStartingFileTest, ::testing::ValuesIn(StartingFileCases()),
                         CaseName());

// The bytes found at the path before a whole write. More is accepted here than for --set, because
// a damaged profile need not be readable to be replaced.
struct ReplacedFileCase {
  const char* name;
  std::string bytes;
  std::string why;  // "": a whole write replaces it; else why it is not a profile
};

void PrintTo(const ReplacedFileCase& c, std::ostream* os) { *os << c.name; }

// Bytes of no meaning, the same every run.
std::string RandomBytes(std::size_t size) {
  // The seed is fixed and the C++ standard defines the generator's sequence, so the record count
  // quoted in the expected message stays the same on every platform.
  std::mt19937 random(7);
  std::string bytes;
  while (bytes.size() < size) bytes += static_cast<char>(random());
  return bytes;
}

std::vector<ReplacedFileCase> ReplacedFileCases() {
  // The literal is split after \x7f because the E that follows is also a hexadecimal digit and
  // would be read as part of the escape.
  std::string program = "\x7f" "ELF\x01\x01\x01";
  std::uint32_t state = 151;
  while (program.size() < 151000) {
    // Unsigned arithmetic wraps at 2^32, so the filler is the same on every run. The next line
    // keeps only the top byte of each state.
    state = state * 1664525u + 1013904223u;
    program += static_cast<char>(state >> 24);
  }
  // A header that promises 255 records, followed by one complete record and a second one short of
  // its last 5 bytes: 123 bytes in all. It looks like a write that was interrupted and may be
  // replaced.
  std::string cut_write = Header(1, 255) + Record(1, 1) + Record(2, 3);
  cut_write.resize(cut_write.size() - 5);
  // The largest set of records a profile can have, slots 1 to 255 with one record each.
  Records many(255);
  for (std::uint32_t i = 0; i < 255; ++i) many[i] = {i + 1, 1};
  // Text read as a header gives absurd counts. Bytes 16 to 19 of the values file are "MODU", which
  // with the lowest byte first is 0x55444f4d, or 1430540109. In the row with a count over 255,
  // substr(64) drops the header that Profile made, so that the one counting 1000 stands in front
  // of the records.
  return {
      {"CopyOfAProgram", program,
       "the file holds 151000 bytes, over twice the 8224 of the largest profile"},
      {"ValuesFile", kExampleValues,
       "the header counts 1430540109 records, but only 4 are complete"},
      {"ShortText", "ARG_MODULE_LED=3\n", "17 bytes, shorter than the 64-byte header"},
      {"RandomBytes", RandomBytes(3000),
       "the header counts 3869739226 records, but only 91 are complete"},
      {"MostRecordsStray", Profile(1, {{0, 1}, {300, 2}, {1u << 31, 3}, {8, 2}}),
       "3 of its 4 records name slot 0 or a slot outside the table, which no writer writes"},
      // Damaged profiles: a whole write is how a camera is repaired.
      {"Empty", "", ""},
      {"HeaderCutShort", std::string(40, '\0'), ""},
      {"WriteCutShort", cut_write, ""},
      {"CountOver255", Header(1, 1000) + Profile(1, many).substr(64), ""},
      {"StrayRecord", Profile(1, {{0, 7}, {1, 1}, {8, 2}}), ""},
  };
}

class ToolReplacedFileTest : public ToolTest,
                             public ::testing::WithParamInterface<ReplacedFileCase> {};

// A whole write at a path someone typed (--values, or the dialogue with -p)
// replaces a profile, damaged or not, and nothing else; the dialogue on the
// built-in path writes over whatever is there.
TEST_P(ToolReplacedFileTest, AWholeWriteReplacesOnlyAProfile) {
  const ReplacedFileCase& c = GetParam();
  // A file of its own beside the profile, since a values file that is also the target would be
  // refused for another reason.
  const std::string values = kPath + ".values";
  WriteFileBytes(values, kExampleValues);
  const std::string refusal = "cpld_setup: " + kPath + " does not look like a profile: " + c.why +
                              "; a whole write replaces only a profile: nothing written (to "
                              "replace it all the same, give --replace too)\n";
  // One way of starting a whole write, with the output it gives when it is allowed to go ahead.
  struct Run {
    std::vector<std::string> args;
    std::string input;
    std::string out;  // when written
  };
  // The last run is the dialogue with the built-in path given through -p. Naming the path is what
  // makes the tool judge the file first; the run after the loops leaves -p out.
  const Run runs[] = {
      {{"--values", values, "--print-values"}, "", ValuesOf(1, ExampleRecords())},
      {{"--values", "-", "-p", kPath, "--print-values"}, kExampleValues,
       ValuesOf(1, ExampleRecords())},
      {{"--check", "--values", values}, "", ValuesOf(1, ExampleRecords())},
      {{"-p", kPath}, kExampleAnswers, ReadFileBytes(GOLDEN_STDOUT)},
  };
  for (const bool replace : {false, true}) {
    for (const Run& run : runs) {
      SCOPED_TRACE(run.args[0] + " " + run.args[1] + (replace ? " --replace" : ""));
      // Written again for each run, because a run that succeeded has replaced the file.
      WriteFileBytes(kPath, c.bytes);
      std::vector<std::string> args = run.args;
      if (replace) args.push_back("--replace");
      const ProcessResult r = RunProcess(ToolCommand(args), run.input);
      const bool check = run.args[0] == "--check";
      if (c.why.empty() || replace) {
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(run.out, r.out);
        // Compared inside EXPECT_TRUE so that a failure does not print the whole binary file. A
        // --check run leaves the old bytes even when it succeeds.
        EXPECT_TRUE((check ? c.bytes : ReadFileBytes(GOLDEN_PROFILE)) == ReadFileBytes(kPath));
      } else {
        // The dialogue reports a failure with 255, while the runs that take their values from a
        // file use 4.
        EXPECT_EQ(run.args[0] == "-p" ? 255 : 4, r.status);
        EXPECT_EQ("", r.out);  // no question asked for a write that would be refused
        EXPECT_EQ(refusal, r.err);
        EXPECT_TRUE(c.bytes == ReadFileBytes(kPath)) << "the file changed";
      }
      EXPECT_FALSE(FileExists(kPath + ".new"));
    }
  }
  // The same bytes once more, now without -p and without --replace: here even a file that is no
  // profile is overwritten.
  WriteFileBytes(kPath, c.bytes);
  const ProcessResult builtin = RunProcess(ToolCommand(), kExampleAnswers);
  EXPECT_EQ(0, builtin.status) << builtin.err;
  EXPECT_EQ(ReadFileBytes(GOLDEN_PROFILE), ReadFileBytes(kPath));
  RemovePath(values);
}

INSTANTIATE_TEST_SUITE_P(Files, ToolReplacedFileTest, ::testing::ValuesIn(ReplacedFileCases()),
                         CaseName());

// The values file named as the profile too, by its name or through standard
// input, is left as it is: the write would replace the file it reads.
TEST_F(ToolTest, AValuesFileIsNotItsOwnTarget) {
  const std::string values = kPath + ".values";
  // The added line is a comment that the tool would not keep, so a write that replaced this file
  // could not go unnoticed.
  const std::string template_text = kExampleValues + "# warm LEDs\n";
  const std::string refusal =
      "cpld_setup: " + values +
      " is the values file this write reads: nothing written (copy the values to a file of "
      "their own first)\n";
  const std::vector<std::string> commands[] = {
      {"-p", values, "--values", values, "--set", "ARG_MODULE_LED=2"},
      {"-p", values, "--check", "--values", values},
  };
  for (const auto& args : commands) {
    // Restored before each command, so the second one does not depend on the first having left the
    // file alone.
    WriteFileBytes(values, template_text);
    const ProcessResult r = RunProcess(ToolCommand(args), "");
    EXPECT_EQ(4, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(refusal, r.err);
    EXPECT_EQ(template_text, ReadFileBytes(values));
  }
  // The shell opens the file, and the tool is told only "-". It cannot find the match by comparing
  // names and has to recognise the open file itself.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" <\"$0\"", values};
  for (const std::string& word : ToolCommand({"-p", values, "--values", "-"})) argv.push_back(word);
  const ProcessResult piped = RunProcess(argv, "");
  EXPECT_EQ(4, piped.status);
  EXPECT_EQ(refusal, piped.err);
  EXPECT_EQ(template_text, ReadFileBytes(values));
  RemovePath(values);
}

// A whole write does not replace what it cannot read to judge: a file its
// user may only write, or a device that is far larger than a profile (a
// mistyped -p naming a disk).
TEST_F(ToolTest, AWholeWriteReplacesNothingItCannotJudge) {
  const std::string values = kPath + ".values";
  WriteFileBytes(values, kExampleValues);
  // /dev/zero never ends, so the tool has to stop reading by itself. It stops at 16449 bytes, one
  // more than twice the largest profile, which is enough to judge.
  ProcessResult r = RunProcess(ToolCommand({"--values", values, "-p", "/dev/zero"}), "");
  EXPECT_EQ(4, r.status);
  EXPECT_EQ("cpld_setup: /dev/zero does not look like a profile: the file holds 16449 bytes, "
            "over twice the 8224 of the largest profile; a whole write replaces only a profile: "
            "nothing written (to replace it all the same, give --replace too)\n",
            r.err);

  // Permission bits do not stop root from reading a file, so the rest of the test needs a run as
  // an ordinary user and is skipped where that cannot be arranged.
  ScratchForNobody scratch;
  if (const std::string why = NobodyCannotRun(scratch); !why.empty()) GTEST_SKIP() << why;
  const std::string notes = scratch.dir() + "/notes";
  const std::string scratch_values = scratch.dir() + "/model.values";
  WriteFileBytes(notes, "a person's notes, not a profile\n");
  WriteFileBytes(scratch_values, kExampleValues);
  ASSERT_EQ(0, chown(notes.c_str(), 65534, 65534));
  // Set after the owner was changed: user 65534 may write the file but not read it, so the tool
  // could replace it yet cannot tell what it is.
  ASSERT_EQ(0, chmod(notes.c_str(), 0200));
  const std::string expected = "cpld_setup: " + notes +
                               " cannot be read to tell whether it is a profile: " +
                               strerror(EACCES) +
                               "; a whole write replaces only a profile: nothing written (to "
                               "replace it all the same, give --replace too)\n";
  // Ends up as the last word of the command. Both this file and the first word have to be
  // executable for user 65534, and they differ when an emulator starts the tool.
  const char* tool = kToolCommand[0];  // the program, after its emulator's words
  for (const char* const* part = kToolCommand; *part != nullptr; ++part) tool = *part;
  // The comparison is made within the run as the other user, and only a number comes back: 3 if
  // the tool cannot be started, 0 for the expected refusal and 1 for anything else.
  const int status = AsNobody([&] {
    if (access(kToolCommand[0], X_OK) != 0 || access(tool, X_OK) != 0) return 3;
    const ProcessResult run =
        RunProcess(ToolCommand({"-q", "--values", scratch_values, "-p", notes}), "");
    return run.status == 4 && run.err == expected ? 0 : 1;
  });
  ASSERT_EQ(0, chmod(notes.c_str(), 0600));
  const std::string after = ReadFileBytes(notes);
  // Removed before the result is judged, so that a skipped test leaves no files behind either.
  RemovePath(notes);
  RemovePath(scratch_values);
  RemovePath(values);
  if (status == 3) GTEST_SKIP() << "user 65534 cannot run the tool from this build tree";
  EXPECT_EQ(0, status) << "the refusal is not " << expected;
  EXPECT_EQ("a person's notes, not a profile\n", after);
}

// Each reason line names the file that failed and says why in words a
// person can act on.
TEST_F(ToolTest, ReasonLinesNameTheFileThatFailedAndWhy) {
  // A damaged profile that --set cannot read.
  std::string cut = Profile(1, ExampleRecords());
  // 384 bytes become 364, so the tenth record has only 12 of its 32 bytes.
  cut.resize(cut.size() - 20);
  WriteFileBytes(kPath, cut);
  ProcessResult r = RunProcess(ToolCommand({"--set", "ARG_MODULE_LED=3"}), "");
  EXPECT_EQ(4, r.status);
  EXPECT_EQ(StoreFailureLines("833 read %s failed!\n", kPath,
                              "the file ends before its header or records"),
            r.err);
  EXPECT_EQ(cut, ReadFileBytes(kPath));

  // The staging file's place taken by a directory: the line names it.
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  const std::string staging = kPath + ".new";
  // A directory cannot be removed the way a leftover staging file can, so clearing the place fails
  // with EISDIR before anything is written.
  MakeDirs(staging);
  r = RunProcess(ToolCommand({"--set", "ARG_MODULE_LED=3"}), "");
  EXPECT_EQ(4, r.status);
  EXPECT_EQ(StoreFailureLines("remove %s failed!\n", staging, EISDIR), r.err);
  // The failure came before the profile itself was touched.
  EXPECT_EQ(Profile(1, ExampleRecords()), ReadFileBytes(kPath));
  RemovePath(staging);

  // A path with " failed" in it is named whole.
  const std::string odd_dir = DirName(kPath) + "/a failed dir";
  const std::string odd = odd_dir + "/CPLD.conf";
  MakeDirs(odd_dir);
  WriteFileBytes(odd, Profile(1, ExampleRecords()));
  // The same obstacle as before at the odd path. The reason line must take the file's name whole
  // and not end it at the first " failed".
  MakeDirs(odd + ".new");
  r = RunProcess(ToolCommand({"-p", odd, "--set", "ARG_MODULE_LED=3"}), "");
  EXPECT_EQ(4, r.status);
  EXPECT_EQ(StoreFailureLines("remove %s failed!\n", odd + ".new", EISDIR), r.err);
  // Removed from the inside out, so that the directory is empty when its turn comes.
  RemovePath(odd + ".new");
  RemovePath(odd);
  RemovePath(odd_dir);

  // Another writer holding the lock for the whole wait.
  const int dir = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Writers lock the directory that holds the profile, so locking it here stands in for another
  // writer.
  ASSERT_GE(dir, 0);
  ASSERT_EQ(0, flock(dir, LOCK_EX));
  r = RunProcess(ToolCommand({"--set", "ARG_MODULE_LED=3"}), "");
  // Closing the descriptor releases the lock. It was opened with O_CLOEXEC, so no child keeps a
  // copy that would hold the lock longer.
  close(dir);
  // A busy lock has a status of its own, so a script can tell "try again later" from a refusal,
  // which gives 4.
  EXPECT_EQ(3, r.status);
  EXPECT_EQ(StoreFailureLines(
                "lock %s failed: another writer kept it for all the 10 seconds this writer "
                "waited!\n",
                kPath, "another writer held the lock"),
            r.err);
  EXPECT_EQ(Profile(1, ExampleRecords()), ReadFileBytes(kPath));
}

// --wait sets how long each mode waits for a busy lock, and the store's line
// says so: 0 fails at once.
TEST_F(ToolTest, WaitSetsHowLongABusyLockIsWaitedFor) {
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  const int dir = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Held across all the runs below, so each of them waits for its full time and then fails.
  ASSERT_EQ(0, flock(dir, LOCK_EX));
  const std::string one_second =
      "lock %s failed: another writer kept it for all the 1 second this writer waited!\n";
  const std::string not_at_all =
      "lock %s failed: another writer holds it, and this writer was set not to wait!\n";
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string line;
    bool dialogue;  // piped: its store line alone
  } runs[] = {
      {{"--wait", "1", "--set", "ARG_MODULE_LED=3"}, "", one_second, false},
      {{"--wait=0", "--values", "-"}, ValuesOf(1, With(ExampleRecords(), 8, 3)), not_at_all, false},
      {{"-q", "--wait", "1"}, kExampleAnswers, one_second, true},
  };
  for (const auto& run : runs) {
    const ProcessResult r = RunProcess(ToolCommand(run.args), run.input);
    EXPECT_EQ(run.dialogue ? 255 : 3, r.status) << run.args[1];
    // The piped dialogue prints the store's line alone, while the other two add the tool's own
    // line with the reason.
    EXPECT_EQ(run.dialogue ? WithPath(run.line, kPath)
                       : StoreFailureLines(run.line, kPath, "another writer held the lock"),
              r.err);
  }
  close(dir);
  EXPECT_EQ(Profile(1, ExampleRecords()), ReadFileBytes(kPath));
}

// A FIFO at the profile's path: a write with no reader fails at once instead
// of waiting for one under the writers' lock, and --set, which could never
// write it back, leaves it alone.
TEST_F(ToolTest, AFifoAtThePathFailsWithoutWaiting) {
  RemovePath(kPath);
  ASSERT_EQ(0, mkfifo(kPath.c_str(), 0600));
  // The dialogue does try to write here. With no reader on the FIFO the open fails at once, where
  // an ordinary open for writing would wait for one.
  ProcessResult r = RunProcess(ToolCommand(), kExampleAnswers);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(WithPath("open %s failed!\n", kPath), r.err);
  const std::string refused =
      "cpld_setup: " + kPath +
      " is a FIFO or a socket, which holds no profile to change: nothing written (give the "
      "profile's own file with -p)\n";
  // Refused before any attempt to open it for a change, with a message that names the kind of
  // file. The same text is expected for the socket below.
  r = RunProcess(ToolCommand({"--set", "ARG_MODULE_LED=3"}), "");
  EXPECT_EQ(4, r.status);
  EXPECT_EQ(refused, r.err);
  // bind creates its own entry in the file system and fails if the path is taken.
  RemovePath(kPath);
  // A socket, likewise.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The address has a short, fixed array for the path. Strictly less leaves room for the
  // terminator that the copy below takes along.
  ASSERT_LT(kPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, kPath.c_str(), kPath.size() + 1);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  r = RunProcess(ToolCommand({"--check", "--set", "ARG_MODULE_LED=3"}), "");
  EXPECT_EQ(4, r.status);
  EXPECT_EQ(refused, r.err);
  // Closing the socket does not remove its entry in the file system, so the path is cleared
  // separately.
  close(listener);
  RemovePath(kPath);
}

// --check shows what the write would leave: a record for slot 0, which the
// writer never writes, is not in it.
// --check of a template with overrides shows what the write would leave,
// and writes nothing, also where no profile is yet.
TEST_F(ToolTest, CheckOfATemplateWithOverridesWritesNothing) {
  const std::string template_file = kPath + ".template";
  WriteFileBytes(template_file, kExampleValues);
  const ProcessResult r = RunProcess(
      ToolCommand({"--check", "--values", template_file, "--set", "serialNum=9"}), "");
  EXPECT_EQ(0, r.status) << r.err;
  // The override replaces the template's serialNum of 1, and the other values come through as they
  // are.
  EXPECT_EQ(ValuesOf(9, ExampleRecords()), r.out);
  EXPECT_FALSE(FileExists(kPath));
  RemovePath(template_file);
}

TEST_F(ToolTest, CheckShowsWhatTheWriteLeaves) {
  Records records = ExampleRecords();
  // Inserted at the front so that the records stay in slot order, with slot 0 first.
  records.insert(records.begin(), {0, 7});
  const std::string start = Profile(1, records);
  WriteFileBytes(kPath, start);
  const ProcessResult check = RunProcess(ToolCommand({"--check", "--set", "ARG_MODULE_LED=3"}), "");
  EXPECT_EQ(0, check.status) << check.err;
  // The preview may not tidy the file either: the record for slot 0 is still there.
  EXPECT_EQ(start, ReadFileBytes(kPath));
  const ProcessResult set = RunProcess(ToolCommand({"--set", "ARG_MODULE_LED=3"}), "");
  EXPECT_EQ(0, set.status) << set.err;
  // What --check printed beforehand is compared with what the real write leaves, which the last
  // check confirms from the file's bytes.
  EXPECT_EQ(ValuesOf(1, With(ExampleRecords(), 8, 3)), check.out);
  // The record for slot 0, which no writer writes, is gone.
  EXPECT_EQ("wrote " + kPath + "\nARG_MODULE_LED: 2 -> 3\nSLOT_0: 7 -> 0\n", set.out);
  EXPECT_EQ(Profile(1, With(ExampleRecords(), 8, 3)), ReadFileBytes(kPath));
}

// A profile the store cannot stage a rewrite of (here bind-mounted over
// itself, so that no rename can replace it) is written in place, and the run
// says so and why; a read-only one fails with the reason after the store's
// line. Either way the status says what happened to the profile.
TEST_F(ToolTest, InPlaceAndReadOnlyProfilesSayWhy) {
  const Records led3 = With(ExampleRecords(), 8, 3);
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  // Needs the right to mount, so an ordinary user's run is skipped here, before any of the checks.
  if (mount(kPath.c_str(), kPath.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
  ProcessResult r = RunProcess(ToolCommand({"--set", "ARG_MODULE_LED=3", "--print-values"}), "");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ValuesOf(1, led3), r.out);
  // A warning and not a failure: the status is 0 and the new values are in the file. EBUSY is what
  // a rename onto a mount point gives.
  EXPECT_EQ("wrote " + kPath + " in place, not safe against a power cut: it cannot be "
                "replaced by a rename (" + strerror(EBUSY) + ")\n",
            r.err);
  EXPECT_EQ(Profile(1, led3), ReadFileBytes(kPath));
  // Makes only this mount read-only and leaves the file system below it writable, so the cleanup
  // still works.
  ASSERT_EQ(0, mount(nullptr, kPath.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
  r = RunProcess(ToolCommand({"--set", "ARG_MODULE_LED=2"}), "");
  // Unmounted before the results are checked, so that the path is an ordinary file again whatever
  // the checks say.
  EXPECT_EQ(0, umount2(kPath.c_str(), MNT_DETACH));
  EXPECT_EQ(4, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(WithPath("open %s failed!\ncpld_setup: %s: ", kPath) + strerror(EROFS) + "\n", r.err);
  // Still the values of the first run, which were written in place; the second run changed
  // nothing.
  EXPECT_EQ(Profile(1, led3), ReadFileBytes(kPath));
}

// Each --set reads the profile it changes under the writers' lock, so
// concurrent changes of different values all land.
TEST_F(ToolTest, ConcurrentSetsLoseNoChange) {
  // Eight different slots, each given a value other than the example's, so a change that was lost
  // shows as the old value in the final bytes.
  const std::vector<std::pair<std::string, Records>> changes = {
      {"ARG_MODULE_PLATFORM=3", {{1, 3}}}, {"ARG_MODULE_CAMERA=0x2000000", {{3, 0x02000000}}},
      {"ARG_MODULE_ALARM=1", {{4, 1}}},    {"ARG_MODULE_RS485=1", {{5, 1}}},
      {"ARG_MODULE_SDCARD=1", {{6, 1}}},   {"ARG_MODULE_AUDIO=2", {{7, 2}}},
      {"ARG_MODULE_LED=3", {{8, 3}}},      {"ARG_MODULE_APP=2", {{13, 2}}}};
  Records all = ExampleRecords();
  // The changes do not overlap, so the result is the same in whatever order the writers get the
  // lock.
  for (const auto& change : changes) all = With(all, change.second[0].first, change.second[0].second);
  // The order in which the processes reach the lock varies, so the race is repeated from the same
  // starting profile.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteFileBytes(kPath, ReadFileBytes(GOLDEN_PROFILE));
    std::vector<std::unique_ptr<ChildProcess>> children;
    // All the children are started before the first is waited for; otherwise they would run one
    // after another and never compete.
    for (const auto& change : changes) {
      children.push_back(std::make_unique<ChildProcess>(ToolCommand({"--set", change.first})));
    }
    for (auto& child : children) {
      const ProcessResult r = child->Finish(kTimeoutMs);
      EXPECT_EQ(0, r.status) << r.err;
    }
    EXPECT_EQ(Profile(1, all), ReadFileBytes(kPath));
  }
}

// --check takes no lock: it answers at once while another writer holds it
// (a run that waited for the lock would give up after 10 seconds with 255).
TEST_F(ToolTest, CheckDoesNotWaitForTheWritersLock) {
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  const int directory = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  // An exclusive lock, as a writer would take it, held until the run has finished.
  ASSERT_EQ(0, flock(directory, LOCK_EX));
  const ProcessResult r = RunProcess(ToolCommand({"--check", "--set", "ARG_MODULE_LED=3"}), "");
  close(directory);
  EXPECT_EQ(0, r.status) << r.err;
  // Reading without the lock still gives the complete planned values.
  EXPECT_EQ(ValuesOf(1, With(ExampleRecords(), 8, 3)), r.out);
  EXPECT_EQ(Profile(1, ExampleRecords()), ReadFileBytes(kPath));
}

// A write that waited for the lock judges the profile again once it holds
// it: a file that stopped being a profile meanwhile is left alone, by --set
// and by a whole write alike.
TEST_F(ToolTest, AWriteJudgesTheProfileAgainOnceItHoldsTheLock) {
  const std::string values = kPath + ".values";
  WriteFileBytes(values, kExampleValues);
  // The runs share most of the refusal. Only what this kind of write does and what to try next
  // differ, so those two parts are kept with each run.
  const struct {
    std::vector<std::string> args;
    std::string only;
    std::string next;
  } runs[] = {
      {{"--set", "ARG_MODULE_LED=3"}, "--set only changes one",
       "to write a whole profile over it: cpld_setup --replace --values FILE"},
      {{"--values", values}, "a whole write replaces only a profile",
       "to replace it all the same, give --replace too"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args[0]);
    WriteFileBytes(kPath, Profile(1, ExampleRecords()));
    const int directory = open(DirName(kPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    // Taken before the tool starts, so the tool finds a valid profile at first and then has to
    // wait.
    ASSERT_EQ(0, flock(directory, LOCK_EX));
    ChildProcess write(ToolCommand(run.args));
    // Returns once a process is waiting for the lock, which shows that the first look at the
    // profile is over. The answer is kept and asserted only after the lock is released and the
    // tool has ended, so a failure does not leave the tool behind.
    const bool waited = SomeoneWaitsToLock(DirName(kPath), kTimeoutMs);
    const std::string not_a_profile(20000, 'x');
    WriteFileBytes(kPath + ".other", not_a_profile);
    // The rename swaps the file in one step, so the path at no time holds a half-written file.
    // 20000 bytes are over the limit of 16448.
    ASSERT_EQ(0, rename((kPath + ".other").c_str(), kPath.c_str()));
    // Releases the lock, and only now can the waiting tool go on and look at the file again.
    close(directory);
    const ProcessResult r = write.Finish(kTimeoutMs);
    ASSERT_TRUE(waited) << "the tool did not wait for the lock";
    EXPECT_EQ(4, r.status);
    EXPECT_EQ("cpld_setup: " + kPath + " does not look like a profile: the file holds 20000 "
              "bytes, over twice the 8224 of the largest profile; " + run.only +
              ": nothing written (" + run.next + ")\n",
              r.err);
    EXPECT_EQ(not_a_profile, ReadFileBytes(kPath));
  }
  RemovePath(values);
}

// A keyed write that would leave every byte of the profile as it is writes
// nothing: the file keeps its inode and its modification time.
TEST_F(ToolTest, AWriteThatChangesNothingLeavesTheFileAlone) {
  const std::string values = kPath + ".values";
  WriteFileBytes(values, kExampleValues);
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  struct stat before;
  ASSERT_EQ(0, stat(kPath.c_str(), &before));
  usleep(20000);  // a rewrite would show in the modification time
  // Three ways to ask for what is already there: one value, a whole file, and serialNum in a quiet
  // run.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--set", "ARG_MODULE_LED=2"}, {"--values", values}, {"-q", "--set", "serialNum=1"}}) {
    const ProcessResult r = RunProcess(ToolCommand(args), "");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(args[0] == "-q" ? "" : kPath + " holds these values already: nothing written\n",
              r.out);
    EXPECT_EQ("", r.err);
  }
  struct stat after;
  ASSERT_EQ(0, stat(kPath.c_str(), &after));
  // The two checks cover both ways of writing: replacing by rename would give the path another
  // inode, and writing in place would move the modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A profile with the same values but other bytes (a reserved byte set) is
  // written: the write leaves the bytes a writer makes.
  std::string odd = Profile(1, ExampleRecords());
  odd[9] = 1;
  WriteFileBytes(kPath, odd);
  const ProcessResult r = RunProcess(ToolCommand({"--set", "ARG_MODULE_LED=2"}), "");
  EXPECT_EQ(0, r.status) << r.err;
  // No change is listed because no value differs; only the bytes do.
  EXPECT_EQ("wrote " + kPath + "\n", r.out);
  EXPECT_EQ(Profile(1, ExampleRecords()), ReadFileBytes(kPath));
  RemovePath(values);
}

// A whole write onto a file that was no profile says so, and lists every
// value it wrote.
TEST_F(ToolTest, AFirstProfileListsEveryValue) {
  RemovePath(kPath);
  const ProcessResult r = RunProcess(ToolCommand({"--values", "-"}), kExampleValues);
  EXPECT_EQ(0, r.status) << r.err;
  // Each value is shown as changing from 0, because there was nothing to compare with. The lens is
  // printed in hexadecimal, except for the plain 0.
  EXPECT_EQ("wrote " + kPath + ", where no profile was\nserialNum: 0 -> 1\n"
            "ARG_MODULE_PLATFORM: 0 -> 1\nARG_MODULE_PROJECT: 0 -> 3\nARG_MODULE_CAMERA: 0 -> 0x1\n"
            "ARG_MODULE_ALARM: 0 -> 5\nARG_MODULE_RS485: 0 -> 2\nARG_MODULE_SDCARD: 0 -> 2\n"
            "ARG_MODULE_AUDIO: 0 -> 4\nARG_MODULE_LED: 0 -> 2\nARG_MODULE_RESOLUTION: 0 -> 65540\n"
            "ARG_MODULE_APP: 0 -> 1\n",
            r.out);
}

// A damaged profile, one followed by more bytes than any profile has, is
// changed from its values: what each write says it changed is against them.
TEST_F(ToolTest, AProfileWithBytesAfterItIsChangedFromItsValues) {
  std::string values = kExampleValues;
  // The length 16 covers the name and its one-digit value, so the new line takes exactly the place
  // of the old one.
  values.replace(values.find("ARG_MODULE_LED=2"), 16, "ARG_MODULE_LED=3");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"AWholeWrite", {"--values", "-"}, values},
      {"ASet", {"--set", "ARG_MODULE_LED=3"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 384 bytes of profile and 9000 more make 9384: over the 8224 of the largest profile, yet
    // within twice that size, so the file still counts as a profile.
    WriteFileBytes(kPath, Profile(1, ExampleRecords()) + std::string(9000, '\0'));
    const ProcessResult r = RunProcess(ToolCommand(c.args), c.input);
    EXPECT_EQ(0, r.status) << r.err;
    // One change is listed in both cases. Had the file been treated as no profile, the whole write
    // would list all its values as changed from 0.
    EXPECT_EQ("wrote " + kPath + "\nARG_MODULE_LED: 2 -> 3\n", r.out);
    EXPECT_EQ("", r.err);
  }
}

// A device with nothing to read yet (a terminal, which gives EAGAIN) is judged
// by what it gave, not refused as unreadable; --set, which would wait to read
// it, leaves a terminal alone.
TEST_F(ToolTest, ADeviceWithNothingToReadYetIsJudgedByWhatItGave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  // Copied into a string at once, as ptsname returns a buffer that a later call may overwrite.
  const std::string terminal = ptsname(master);
  const std::string values = kPath + ".values";
  WriteFileBytes(values, kExampleValues);
  // Nothing has been typed, so the terminal has given no bytes and is judged like an empty file,
  // which a whole write may replace.
  const ProcessResult r =
      RunProcess(ToolCommand({"--check", "--values", values, "-p", terminal}), "");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kExampleValues, r.out);
  // --set would read it under the writers' lock, waiting for a person to
  // type: a terminal holds no profile to change.
  for (const char* check : {"--set", "--check"}) {
    std::vector<std::string> args = {"-p", terminal, "--set", "ARG_MODULE_LED=3"};
    // Run both with and without --check; the refusal has to be the same.
    if (std::string(check) == "--check") args.insert(args.begin(), check);
    const ProcessResult set = RunProcess(ToolCommand(args), "");
    EXPECT_EQ(4, set.status) << check;
    EXPECT_EQ("cpld_setup: " + terminal + " is a terminal, which holds no profile to change: "
              "nothing written (give the profile's own file with -p)\n",
              set.err);
  }
  // Kept open through all the runs, since closing this end would hang up the terminal that the
  // tool is given.
  close(master);
  RemovePath(values);
}

// ---- Writers that take turns ---------------------------------------------------

// One run's answers, and the profile and summary they must give.
struct Writer {
  std::string answers;
  std::string profile;
  // The complete standard output, so the eleven prompts are part of it as well as the nine values.
  std::string summary;
};

// Answers with some zeros among them, so that the writers' profiles differ in
// their record counts too.
Writer RandomWriter(std::mt19937* random) {
  // The slots in the order their questions are asked. -9 marks the second resolution, which has no
  // slot of its own and goes into the upper half of slot 9.
  const int slots[] = {6, 4, 7, 3, 5, 1, 9, -9, 8, 13};
  // No question asks for slot 2, yet each profile written by the dialogue holds 3 there.
  Records records = {{2, 3}};
  std::string answers;
  for (int slot : slots) {
    // About one answer in four is 0, and the rest are 1 to 5. A second number is drawn only for
    // those: draws of 7 and 12 give 1 + 12 % 5 = 3, while a draw of 8 gives 0 by itself.
    const std::uint32_t value = (*random)() % 4 == 0 ? 0 : 1 + (*random)() % 5;
    answers += std::to_string(value) + " ";
    if (slot < 0) {
      // Slot 9 comes right before -9, so a main resolution other than 0 already has its record: 4
      // with a second answer of 1 becomes 4 + 65536 = 65540.
      for (auto& record : records) {
        if (record.first == 9) record.second += value << 16;
      }
      // With a main resolution of 0 there is no record to add to, so the second one creates it: an
      // answer of 2 is stored as 131072. If both are 0, slot 9 stays without a record.
      if (value != 0 && std::none_of(records.begin(), records.end(),
                                     [](const auto& r) { return r.first == 9; }))
        records.emplace_back(9, value << 16);
    } else if (value != 0) {
      records.emplace_back(static_cast<std::uint32_t>(slot), value);
    }
  }
  // Kept apart from the records because serialNum is stored in the header and not in a slot; the
  // summary does not show it either.
  const std::int32_t serialNum = static_cast<std::int32_t>((*random)() % 1000);
  answers += std::to_string(serialNum) + "\n";
  // The records were collected in the order of the questions, while the file holds them in slot
  // order.
  std::sort(records.begin(), records.end());
  return {answers, Profile(serialNum, records), Prompts(11) + SummaryOf(records)};
}

TEST_F(ToolTest, ConcurrentWritersTakeTurns) {
  // A fixed seed gives the same answers on every run, so only the timing of the processes varies.
  std::mt19937 random(20261216);
  const int kRounds = 10;
  const int kWriters = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Writer> writers;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kWriters; ++i) {
      writers.push_back(RandomWriter(&random));
      children.push_back(std::make_unique<ChildProcess>(ToolCommand()));
    }
    // Sent only when all the processes have been started, so that their writes fall close
    // together.
    for (int i = 0; i < kWriters; ++i) children[i]->Send(writers[i].answers);
    for (int i = 0; i < kWriters; ++i) {
      const ProcessResult r = children[i]->Finish(kTimeoutMs);
      EXPECT_EQ(0, r.status) << "writer " << i << ": " << r.err;
      // Each writer has to show its own values, even if another one replaced the file right
      // afterwards.
      EXPECT_EQ(writers[i].summary, r.out) << "writer " << i;
    }
    const std::string profile = ReadFileBytes(kPath);
    // Which writer comes last is open, so any one of the profiles will do, but it must match in
    // every byte. A mixture of two writers' records would match none of them.
    EXPECT_TRUE(std::any_of(writers.begin(), writers.end(),
                            [&](const Writer& w) { return w.profile == profile; }))
        << "the profile is no writer's whole profile";
    // The writers use the same staging name one after another, and the last of them has to leave
    // it free.
    EXPECT_FALSE(FileExists(kPath + ".new"));
  }
}

}  // namespace
