// SPDX-License-Identifier: MIT
// flash_states as a process, on dump files of the small flash of hand-made
// traces.
#include <string>
#include <vector>

#include "crash_replay/flash_log.h"
#include "crash_replay/flash_traces_for_test.h"
#include "flash_states_under_test.h"
#include "gtest/gtest.h"
#include "test_support/file_util.h"
#include "test_support/run_process.h"

using namespace flash_log;
using namespace flash_test;

namespace {

// flash_states as a process, on a dump file of the small flash: the trace
// replayed must equal the flash, at the end and at every mark with a
// snapshot, and the recording must be one a chip can make.
class FlashStatesTest : public ::testing::Test {
 protected:
  const Geometry g_ = Small();
  const std::string dir_ = TEST_FILES_DIR "/flash_states_test";
  const std::string trace_ = dir_ + "/trace";
  const std::string dump_ = dir_ + "/dump";
  const std::string marks_ = dir_ + "/marks";
  void SetUp() override {
    TearDown();
    testsupport::MakeDirs(marks_);
  }
  void TearDown() override {
    for (const char* mark : {"start-0", "exit-0", "end-0"}) testsupport::RemovePath(marks_ + "/" + mark);
    for (const std::string& path : {marks_, trace_, dump_, dir_}) testsupport::RemovePath(path);
  }

  // flash_states with args as they are.
  static testsupport::ProcessResult RunAsIs(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    for (const char* const* part = kFlashStatesCommand; *part != nullptr; ++part) argv.push_back(*part);
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProcess(argv, "");
  }

  // The same with the small flash's geometry after the command's name.
  testsupport::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--geometry", "512:16:4:4"});
    return RunAsIs(args);
  }

  // Writes the trace, and the flash it leaves (changed by change) as the dump;
  // a snapshot of the flash at each op index in snapshots, by its mark.
  void Record(const std::string& trace, void (*change)(Image*) = nullptr) {
    testsupport::WriteFileBytes(trace_, Header(9, 9) + trace);
    Log log;
    std::string error;
    ASSERT_TRUE(ParseTrace(Header(9, 9) + trace, g_, &log, &error)) << error;
    Image flash = Erased(g_);
    for (const Op& op : log.ops) {
      if (op.kind == OpKind::kMark) {
        testsupport::WriteFileBytes(dump_, std::string(flash.begin(), flash.end()));
        ASSERT_EQ(0, Run({"snapshot", dump_, marks_ + "/" + op.mark}).status);
      }
      Apply(op, g_, &flash);
    }
    if (change != nullptr) change(&flash);
    testsupport::WriteFileBytes(dump_, std::string(flash.begin(), flash.end()));
  }
};

TEST_F(FlashStatesTest, AFlashThatMatchesTheTraceEverywhere) {
  const std::string page = PageBytes(g_, 0x21);
  Record(Mark("start-0") + Program(g_, 1, 0, page) + Mark("exit-0") + Erase(0) +
         Program(g_, 6, 0, page) + Mark("end-0"));
  const testsupport::ProcessResult r = Run({"matches", "--marks", marks_, trace_, dump_});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("cpld: NAND-RECORDING ops=6 faults=0\ncpld: NAND-MARKS compared=3 differ=0\ncpld: NAND-LOG pages=16 differ=0\n", r.out);
  EXPECT_EQ("", r.err);
}

// Each fault fails the check (status 2) with the line that names it: a page
// of the flash that differs at the end; a snapshot taken at a mark that
// differs from the replay there, though the end matches (a page programmed
// and erased again between two marks shows only there); a recording no chip
// could make.
TEST_F(FlashStatesTest, EachFaultFailsWithTheLineThatNamesIt) {
  const std::string page = PageBytes(g_, 0x21);
  struct Case {
    const char* name;
    std::string trace;
    void (*change)(Image*);  // of the flash at the end
    bool stale_mark;         // exit-0's snapshot as if the program had not been recorded
    bool short_mark;         // end-0's snapshot without its last page
    std::string out;
  };
  const std::vector<Case> cases = {
      {"APageThatDiffers",
       Mark("start-0") + Program(g_, 1, 0, page) + Program(g_, 15, 0, page) + Mark("end-0"),
       [](Image* flash) { (*flash)[15 * 528 + 520] ^= 1; }, false, false,
       "cpld: NAND-RECORDING ops=4 faults=0\ncpld: NAND-MARKS compared=2 differ=0\n"
       "cpld: FLASH-FAIL page 15 differs from the trace replayed\ncpld: NAND-LOG pages=16 differ=1\n"},
      {"AMarkWhoseFlashDiffers",
       Mark("start-0") + Program(g_, 1, 0, page) + Mark("exit-0") + Erase(0) + Mark("end-0"),
       nullptr, true, false,
       "cpld: NAND-RECORDING ops=5 faults=0\ncpld: FLASH-FAIL at the mark exit-0 the flash differs from "
       "the trace replayed: 1 pages, the first page 1\ncpld: NAND-MARKS compared=3 differ=1\n"
       "cpld: NAND-LOG pages=16 differ=0\n"},
      {"AProgramThatSetsABit", Program(g_, 1, 0, page) + Program(g_, 1, 0, std::string(8, '\xff')),
       nullptr, false, false,
       "cpld: FLASH-FAIL the recording: op 1: a program of page 1 sets a bit at byte 0: a "
       "program only clears bits\ncpld: NAND-RECORDING ops=2 faults=1\ncpld: NAND-MARKS compared=0 differ=0\n"
       "cpld: NAND-LOG pages=16 differ=0\n"},
      {"AMarkSnapshotCutShort", Mark("start-0") + Program(g_, 1, 0, page) + Mark("end-0"), nullptr,
       false, true,
       "cpld: NAND-RECORDING ops=3 faults=0\ncpld: FLASH-FAIL at the mark end-0 the flash differs from the "
       "trace replayed: 16 pages, the first page 0\ncpld: NAND-MARKS compared=2 differ=1\ncpld: NAND-LOG pages=16 differ=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Record(c.trace, c.change);
    if (c.stale_mark) {
      const Image erased = Erased(g_);
      const std::string end = testsupport::ReadFileBytes(dump_);
      testsupport::WriteFileBytes(dump_, std::string(erased.begin(), erased.end()));
      ASSERT_EQ(0, Run({"snapshot", dump_, marks_ + "/exit-0"}).status);
      testsupport::WriteFileBytes(dump_, end);
    }
    if (c.short_mark) {
      const std::string digests = testsupport::ReadFileBytes(marks_ + "/end-0");
      testsupport::WriteFileBytes(marks_ + "/end-0", digests.substr(0, digests.size() - 8));
    }
    const testsupport::ProcessResult r = Run({"matches", "--marks", marks_, trace_, dump_});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST_F(FlashStatesTest, AFlashOfAnotherSizeOrAnUnreadableTraceIsOneLine) {
  testsupport::WriteFileBytes(trace_, Header(0, 0));
  testsupport::WriteFileBytes(dump_, "short");
  testsupport::ProcessResult r = Run({"matches", trace_, dump_});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("flash_states: " + dump_ + ": 5 bytes, not a flash of 8448\n", r.err);
  testsupport::WriteFileBytes(dump_, std::string(8448, '\xff'));
  testsupport::WriteFileBytes(trace_, Header(2, 3));
  r = Run({"matches", trace_, dump_});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("flash_states: " + trace_ + ": lost events: the buffer holds 2 of the 3 written\n", r.err);
  EXPECT_EQ("", r.out);
}

// The fill files' digests, by name in order: what a second look at each
// state compares the volume's other files against.
TEST_F(FlashStatesTest, TheDigestsOfADirectorysFilesByName) {
  const std::string fill = dir_ + "/fill";
  testsupport::MakeDirs(fill);
  testsupport::WriteFileBytes(fill + "/1", "a");
  testsupport::WriteFileBytes(fill + "/0", "");
  testsupport::ProcessResult r = RunAsIs({"digests", fill});
  EXPECT_EQ(0, r.status) << r.err;
  // FNV-1a, 64 bits: of nothing, and of "a".
  EXPECT_EQ("0 cbf29ce484222325\n1 af63dc4c8601ec8c\n", r.out);
  for (const char* name : {"0", "1"}) testsupport::RemovePath(fill + "/" + name);
  testsupport::RemovePath(fill);
  r = RunAsIs({"digests", fill});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("flash_states: " + fill + ": No such file or directory\n", r.err);
  EXPECT_EQ("", r.out);
}

// By name whatever order the directory lists them in: many files, made in
// a shuffled order.
TEST_F(FlashStatesTest, TheDigestsListFilesByNameWhateverTheDirectorysOrder) {
  const std::string fill = dir_ + "/many";
  testsupport::MakeDirs(fill);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("f" + std::to_string(i * 37 % 40 + 100));
  for (const std::string& name : names) testsupport::WriteFileBytes(fill + "/" + name, "");
  const testsupport::ProcessResult r = RunAsIs({"digests", fill});
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string expected;
  for (const std::string& name : sorted) expected += name + " cbf29ce484222325\n";
  EXPECT_EQ(expected, r.out);
  for (const std::string& name : names) testsupport::RemovePath(fill + "/" + name);
  testsupport::RemovePath(fill);
}

// A command line the table does not parse is the usage on stderr and
// status 1, before anything is read; --help is the usage on stdout.
TEST_F(FlashStatesTest, ACommandLineNotInTheTableIsTheUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"digests"},
                                             {"digests", "a", "b"},
                                             {"mark", "--later", "t", "m", "d"},
                                             {"check", "--torn", "1001", "trace", "dir", "0:w:none"},
                                             {"check", "--seed", "x", "trace", "dir", "0:w:none"},
                                             {"snapshot", "--geometry", "1:2", "f", "o"},
                                             {"unknown"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const testsupport::ProcessResult r = RunAsIs(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("usage: flash_states COMMAND [OPTIONS] OPERANDS...\n")) << r.err;
    EXPECT_EQ("", r.out);
  }
  const testsupport::ProcessResult help = RunAsIs({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("\n      --recovery-states M ")) << help.out;
  EXPECT_EQ("", help.err);
}

}  // namespace
