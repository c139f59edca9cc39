// SPDX-License-Identifier: MIT
// The recording: hand-made traces read as the chip's history, and refused
// when an event may have been lost or the chip could not have done it.
#include "crash_replay/flash_log.h"

#include <string>
#include <vector>

#include "crash_replay/flash_cuts.h"
#include "crash_replay/flash_traces_for_test.h"
#include "gtest/gtest.h"
#include "test_support/case_name.h"

using namespace flash_log;
using namespace flash_test;

namespace {

TEST(FlashLogTest, ProgramsErasesAndMarksInTheChipsOrder) {
  const Geometry g = Small();
  const std::string page = PageBytes(g, 0x5a);
  const std::string tail = page.substr(100);
  const Log log = Parsed(g, Mark("start-0") + Program(g, 5, 0, page) + Erase(3) +
                                Program(g, 6, 100, tail) + Sync("0xffffffffffffffea") +
                                Mark("end-0"));
  ASSERT_EQ(5u, log.ops.size()) << "a failed fsync is no sync";
  EXPECT_EQ(OpKind::kMark, log.ops[0].kind);
  EXPECT_EQ("start-0", log.ops[0].mark);
  EXPECT_EQ(OpKind::kProgram, log.ops[1].kind);
  EXPECT_EQ(5u, log.ops[1].page);
  EXPECT_EQ(0u, log.ops[1].column);
  EXPECT_EQ(page, log.ops[1].bytes);
  EXPECT_EQ(OpKind::kErase, log.ops[2].kind);
  EXPECT_EQ(3u, log.ops[2].block);
  EXPECT_EQ(6u, log.ops[3].page);
  EXPECT_EQ(100u, log.ops[3].column);
  EXPECT_EQ(tail, log.ops[3].bytes);
  EXPECT_EQ(4, FindMark(log, "end-0"));
  EXPECT_EQ(-1, FindMark(log, "start-0", 1));

  Image image = Erased(g);
  for (const Op& op : log.ops) Apply(op, g, &image);
  EXPECT_EQ(page, std::string(image.begin() + 5 * 528, image.begin() + 6 * 528));
  EXPECT_EQ(std::string(100, '\xff') + tail,
            std::string(image.begin() + 6 * 528, image.begin() + 7 * 528));
  // Erasing block 1 sets its four pages back to 0xff.
  Op erase;
  erase.kind = OpKind::kErase;
  erase.block = 1;
  Apply(erase, g, &image);
  EXPECT_EQ(Erased(g), image);
}

TEST(FlashLogTest, ProbesFetchEachHalfInArraysTheKernelTakes) {
  const std::vector<std::string> probes = ProbeDefinitions(2112);
  ASSERT_EQ(3u, probes.size());
  EXPECT_EQ("p:nand_page_a nandsim:ns_write_file pos=+0($stack):u64 count=%r3:u32 "
            "a0=+0(%r2):x64[64] a1=+512(%r2):x64[64] a2=+1024(%r2):x64[4]",
            probes[0]);
  EXPECT_EQ("p:nand_page_b nandsim:ns_write_file pos=+0($stack):u64 b0=+1056(%r2):x64[64] "
            "b1=+1568(%r2):x64[64] b2=+2080(%r2):x64[4]",
            probes[1]);
  EXPECT_EQ("p:nand_erase nand_erase_op eb=%r1:u32", probes[2]);
}

// A returned fsync is a point in the history, as a mark is; the last one
// before a mark is where the writer's promise begins.
TEST(FlashLogTest, TheLastSyncBeforeAMark) {
  const Geometry g = Small();
  const std::string page = PageBytes(g, 0);
  const Log log = Parsed(g, Mark("start-1") + Program(g, 1, 0, page) + Sync() + Erase(2) + Sync() +
                                Program(g, 2, 0, page) + Mark("exit-1") + Sync() + Mark("end-1"));
  EXPECT_EQ(OpKind::kSync, log.ops[2].kind);
  EXPECT_FALSE(log.ops[2].Changes());
  const std::size_t start = 0, exit_mark = 6;
  EXPECT_EQ(4, LastSync(log, start, exit_mark));
  EXPECT_EQ(2, LastSync(log, start, 4));
  EXPECT_EQ(-1, LastSync(log, start, 2));
  EXPECT_EQ(7, LastSync(log, exit_mark, 8));
  // Syncs make no states of their own.
  PlanOptions prefixes_only;
  prefixes_only.torn = 0;
  prefixes_only.erases = 0;
  EXPECT_EQ(4u, PlanStates(log, start, 8, prefixes_only).size());
}

// The recording's own checks: programs only clear bits; the first program
// of a page since its erase is of the whole page, as the chip programs a
// page it holds as erased (a second one, as of a subpage, may be whole too).
TEST(FlashLogTest, TheRecordingIsCheckedAgainstWhatAChipCanDo) {
  const Geometry g = Small();
  const std::string page = PageBytes(g, 0x33);
  std::string cleared = page.substr(100, 20);
  for (char& c : cleared) c = static_cast<char>(c & 0x0f);
  struct Case {
    const char* name;
    std::string trace;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"AsAChipDoesThem",
       Program(g, 1, 0, page) + Program(g, 1, 100, cleared) + Erase(0) + Program(g, 1, 0, page),
       {}},
      {"AProgramThatSetsABit",
       Program(g, 1, 0, page) + Program(g, 1, 0, std::string(10, '\xff')),
       {"op 1: a program of page 1 sets a bit at byte 0: a program only clears bits"}},
      {"ASecondProgramOfAPageAsASubpageIs",
       Program(g, 1, 0, page) + Program(g, 1, 0, std::string(20, '\0') + page.substr(20)), {}},
      {"AProgramOntoAPageTheChipHeldAsProgrammed",
       Program(g, 1, 0, page) + Erase(0) + Program(g, 1, 100, cleared),
       {"op 2: the first program of page 1 since its erase is of part of it: the chip held it "
        "as programmed"}},
      {"AFirstProgramOfTheStartOfAPage",
       Erase(0) + Program(g, 1, 0, page.substr(0, 20)),
       {"op 1: the first program of page 1 since its erase is of part of it: the chip held it "
        "as programmed"}},
      {"AnEraseLostBetweenTwoPrograms",
       Program(g, 2, 0, page) + Program(g, 2, 0, PageBytes(g, 0xcc)),
       {"op 1: a program of page 2 sets a bit at byte 0: a program only clears bits"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.faults, CheckRecording(Parsed(g, c.trace), g, Erased(g)));
  }
  // A recovery's recording starts from a state, not from an erased flash:
  // its programmed pages count as programmed, its erased ones as erased.
  Image start = Erased(g);
  Apply(Parsed(g, Program(g, 3, 0, page)).ops[0], g, &start);
  EXPECT_TRUE(CheckRecording(Parsed(g, Program(g, 3, 100, cleared) + Erase(0) + Program(g, 3, 0, page)),
                             g, start)
                  .empty());
  EXPECT_EQ((std::vector<std::string>{"op 0: the first program of page 2 since its erase is of "
                                      "part of it: the chip held it as programmed"}),
            CheckRecording(Parsed(g, Program(g, 2, 100, cleared)), g, start));
  // A program onto a page the replay holds as erased but that is not: the
  // flash it starts from has bits of the page cleared where the chip says
  // it was erased.
  Image torn = start;
  torn[5 * g.raw_page() + 7] = 0xfe;
  std::vector<std::string> faults = CheckRecording(Parsed(g, Program(g, 5, 0, page)), g, torn);
  EXPECT_TRUE(faults.empty()) << "a page with a bit cleared counts as programmed";
}

struct BadTrace {
  const char* name;
  std::string text;
  std::string error;  // a part of the reason
};

void PrintTo(const BadTrace& c, std::ostream* os) { *os << c.name; }

std::vector<BadTrace> BadTraces() {
  const Geometry g = Small();
  const std::string page = PageBytes(g, 1);
  const std::string program = Program(g, 0, 0, page);
  const std::string second_half = program.substr(0, program.find('\n') + 1);
  const std::string first_half = program.substr(program.find('\n') + 1);
  const std::string other = Program(g, 1, 0, page);
  std::string truncated = program;
  truncated.erase(truncated.rfind(','), truncated.rfind('}') - truncated.rfind(','));
  return {
      {"ALostEntryInTheCounts", Header(3, 5) + program, "lost events"},
      {"ALostLine", Header(3, 3) + "CPU:0 [LOST 12 EVENTS]\n" + program, "lost events"},
      {"ALineTooBig", Header(1, 1) + "[LINE TOO BIG]\n", "lost events"},
      {"AHalfAloneBeforeAnErase", Header(2, 2) + first_half + Erase(0), "an event was lost"},
      {"AHalfAloneBeforeAMark", Header(2, 2) + second_half + Mark("exit-0"), "an event was lost"},
      {"AHalfAloneBeforeASync", Header(2, 2) + second_half + Sync(), "an event was lost"},
      {"TwoFirstHalves", Header(2, 2) + first_half + first_half, "an event was lost"},
      {"HalvesOfTwoPrograms", Header(2, 2) + second_half + other.substr(other.find('\n') + 1),
       "an event was lost"},
      {"TheTraceEndsInAHalf", Header(3, 3) + program + first_half, "ends in half a program"},
      {"APageCutShort", Header(2, 2) + truncated, "not all there"},
      {"APageWithoutItsCount",
       Header(2, 2) + second_half + first_half.substr(0, first_half.find(" count=")) +
           first_half.substr(first_half.find(" a0=")),
       "not all there"},
      {"AProgramPastTheFlash", Header(2, 2) + Program(g, 16, 0, page), "past the 16 pages"},
      {"AProgramPastItsPage", Header(2, 2) + Program(g, 0, 100, page), "past its page"},
      {"AnErasePastTheFlash", Header(1, 1) + Erase(4), "past the 4 blocks"},
      {"AnUnknownEvent", Header(1, 1) + "   x-1 [000] d.... 1.0: sched_switch: prev=a\n",
       "does not know"},
      {"NoCountOfTheEntries", program, "no count of the entries"},
      {"TwoCpus", Header(2, 2, 2) + program, "a trace of 2 CPUs"},
      {"ALastLineCutShort", Header(1, 1) + Erase(1).substr(0, Erase(1).size() - 2),
       "a line cut short"},
      {"AProgramOfNoBytes",
       Header(2, 2) + second_half +
           first_half.substr(0, first_half.find(" count=")) + " count=0" +
           first_half.substr(first_half.find(" a0=")),
       "a program of no bytes"},
  };
}

class BadTraceTest : public ::testing::TestWithParam<BadTrace> {};

TEST_P(BadTraceTest, IsRefusedWithItsReason) {
  Log log;
  std::string error;
  EXPECT_FALSE(ParseTrace(GetParam().text, Small(), &log, &error));
  EXPECT_NE(std::string::npos, error.find(GetParam().error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Traces, BadTraceTest, ::testing::ValuesIn(BadTraces()),
                         testsupport::CaseName());

}  // namespace
