// SPDX-License-Identifier: MIT
// The flash log on hand-made traces, in the kernel's own text form: a small
// flash of four blocks of four 528-byte pages (512 data bytes in two ECC
// steps, 16 spare bytes whose last six hold the ECC).
#include "crash_replay/flash_log.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "flash_states_under_test.h"
#include "gtest/gtest.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"
#include "test_support/run_process.h"

using namespace flash_log;

namespace {

Geometry Small() {
  Geometry g;
  g.page_size = 512;
  g.oob_size = 16;
  g.pages_per_block = 4;
  g.blocks = 4;
  return g;
}

// "{0x..,..}" of the words in bytes [from, to).
std::string Array(const std::string& bytes, std::size_t from, std::size_t to) {
  std::string text = "{";
  for (std::size_t at = from; at < to; at += 8) {
    unsigned long long word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(bytes[at + i]);
    char hex[24];
    std::snprintf(hex, sizeof hex, "%s0x%llx", at == from ? "" : ",", word);
    text += hex;
  }
  return text + "}";
}

// The arrays prefix0, prefix1... of at most 64 words that fetch [from, to).
std::string Arrays(char prefix, const std::string& bytes, std::size_t from, std::size_t to) {
  std::string arrays;
  int index = 0;
  for (std::size_t at = from; at < to; at += 64 * 8) {
    arrays += " " + std::string(1, prefix) + std::to_string(index++) + "=" +
              Array(bytes, at, std::min(to, at + 64 * 8));
  }
  return arrays;
}

// The two events of a program of page (its bytes from column on), the
// later-defined probe's first, as the kernel fires them.
std::string Program(const Geometry& g, std::size_t page, std::size_t column,
                    const std::string& bytes) {
  std::string buffer = bytes + std::string(g.raw_page() - bytes.size(), '\xee');
  const std::size_t half = g.raw_page() / 2;
  const std::string pos = std::to_string(page * g.raw_page() + column);
  return "   ubi_bgt0d-109     [000] d....     6.200530: nand_page_b: (ns_write_file+0x0/0x88 "
         "[nandsim]) pos=" + pos + Arrays('b', buffer, half, 2 * half) + "\n" +
         "   ubi_bgt0d-109     [000] d....     6.200531: nand_page_a: (ns_write_file+0x0/0x88 "
         "[nandsim]) pos=" + pos + " count=" + std::to_string(bytes.size()) +
         Arrays('a', buffer, 0, half) + "\n";
}

std::string Erase(std::size_t block) {
  return "     kworker/0:1-31      [000] d....     7.100000: nand_erase: (nand_erase_op+0x0/0x2bc) "
         "eb=" + std::to_string(block) + "\n";
}

std::string Mark(const std::string& text) {
  return "            init-1       [000] .....     3.811445: tracing_mark_write: " + text + "\n";
}

std::string Header(unsigned held, unsigned written, unsigned cpus = 1) {
  return "# tracer: nop\n#\n# entries-in-buffer/entries-written: " + std::to_string(held) + "/" +
         std::to_string(written) + "   #P:" + std::to_string(cpus) + "\n#\n";
}

std::string Sync(const std::string& result = "0x0") {
  return "      cpld_setup-142     [000] .....    12.500000: sys_fsync -> " + result + "\n";
}

// A page's raw bytes: each byte its index's low bits, cleared where mask is 0.
std::string PageBytes(const Geometry& g, unsigned char fill) {
  std::string bytes(g.raw_page(), '\xff');
  for (std::size_t i = 0; i < g.page_size; ++i) bytes[i] = static_cast<char>(fill ^ (i * 7));
  for (std::size_t i = g.page_size + 10; i < g.raw_page(); ++i) bytes[i] = static_cast<char>(fill + i);
  return bytes;
}

// The trace as the trace file gives it, its header counting every entry.
Log Parsed(const Geometry& g, const std::string& trace) {
  Log log;
  std::string error;
  EXPECT_TRUE(ParseTrace(Header(7, 7) + trace, g, &log, &error)) << error;
  return log;
}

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

// The states between two marks: the flash before the first op after the
// first mark, then after each program and erase up to the second; a mark
// between them makes none. Beside each program its cut states, beside each
// erase its part-erased ones, each from the flash before it.
TEST(FlashLogTest, StatesArePrefixesBetweenTheMarksWithTheirCuts) {
  const Geometry g = Small();
  const std::string page = PageBytes(g, 0);
  const Log log = Parsed(g, Program(g, 0, 0, page) + Mark("start-1") + Program(g, 1, 0, page) +
                                Erase(2) + Mark("exit-1") + Program(g, 2, 0, page) +
                                Mark("end-1") + Program(g, 3, 0, page));
  const std::size_t start = static_cast<std::size_t>(FindMark(log, "start-1"));
  const std::size_t end = static_cast<std::size_t>(FindMark(log, "end-1"));
  PlanOptions prefixes_only;
  prefixes_only.torn = 0;
  prefixes_only.erases = 0;
  std::vector<std::size_t> uptos;
  for (const State& s : PlanStates(log, start, end, prefixes_only)) {
    EXPECT_EQ(Cut::kNone, s.cut);
    uptos.push_back(s.upto);
  }
  EXPECT_EQ((std::vector<std::size_t>{2, 3, 4, 6}), uptos);

  PlanOptions options;
  options.torn = 2;
  options.erases = 3;
  std::string kinds;
  for (const State& s : PlanStates(log, start, end, options)) {
    kinds += s.cut == Cut::kNone        ? "P" + std::to_string(s.upto)
             : s.cut == Cut::kStepBits  ? "e" + std::to_string(s.upto)
             : s.cut == Cut::kPartPage ? "c" + std::to_string(s.upto)
                                          : "x" + std::to_string(s.upto);
    kinds += " ";
  }
  EXPECT_EQ("P2 e2 c2 e2 c2 P3 x3 x3 x3 P4 e5 c5 e5 c5 P6 ", kinds);
  // The same seed draws the same states; another seed, other cuts.
  const std::vector<State> again = PlanStates(log, start, end, options);
  options.seed = 2;
  const std::vector<State> other = PlanStates(log, start, end, options);
  EXPECT_EQ(9u, PlanStates(log, start, end, PlanOptions()).size());  // one of each cut
  EXPECT_EQ(again[1].seed, PlanStates(log, start, end, {2, 3, 1})[1].seed);
  EXPECT_NE(again[1].seed, other[1].seed);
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

// Each cut state of a plan draws its own cuts.
TEST(FlashLogTest, EachCutStateHasASeedOfItsOwn) {
  const Geometry g = Small();
  const std::string page = PageBytes(g, 0);
  const Log log = Parsed(g, Mark("start-1") + Program(g, 1, 0, page) + Erase(0) +
                                Program(g, 2, 0, page) + Mark("end-1"));
  PlanOptions options;
  options.torn = 4;
  options.erases = 4;
  std::vector<std::uint32_t> seeds;
  for (const State& s : PlanStates(log, 0, 4, options)) {
    if (s.cut == Cut::kNone) continue;
    for (std::uint32_t seed : seeds) EXPECT_NE(seed, s.seed);
    seeds.push_back(s.seed);
  }
  EXPECT_EQ(20u, seeds.size());
}

// The promise holds from the state that ends exactly where the flash holds
// every change before the promised op (a sync, or a control's exit mark):
// that state, every later one, and the cuts of every later op.
TEST(FlashLogTest, StatesHoldThePromiseFromTheStateThatEndsAtIt) {
  const Geometry g = Small();
  const std::string page = PageBytes(g, 0);
  const Log log = Parsed(g, Mark("start-1") + Program(g, 1, 0, page) + Mark("between") + Sync() +
                                Erase(2) + Program(g, 2, 0, page) + Mark("exit-1") +
                                Mark("end-1"));
  // 0 start, 1 program, 2 mark, 3 sync, 4 erase, 5 program, 6 exit, 7 end
  EXPECT_EQ(2u, HoldsFrom(log, 3));
  EXPECT_EQ(6u, HoldsFrom(log, 6));
  EXPECT_EQ(0u, HoldsFrom(log, 0));
  std::string holds;
  for (const State& s : PlanStates(log, 0, 7, PlanOptions(), 3)) {
    holds += std::to_string(s.upto) + (s.cut == Cut::kNone ? "" : "x") + (s.holds ? "H " : "- ");
  }
  EXPECT_EQ("1- 1x- 1x- 2H 4xH 5H 5xH 5xH 6H ", holds);
  holds.clear();
  for (const State& s : PlanStates(log, 0, 7, PlanOptions(), 6)) holds += s.holds ? "H" : "-";
  EXPECT_EQ("--------H", holds);
  for (const State& s : PlanStates(log, 0, 7, PlanOptions())) EXPECT_FALSE(s.holds);
  // A range with no change before the promise: its first state holds it.
  const Log quiet = Parsed(g, Program(g, 1, 0, page) + Sync() + Mark("exit-1") +
                                  Program(g, 2, 0, page) + Mark("end-1"));
  const std::vector<State> states = PlanStates(quiet, 0, 4, PlanOptions(), 1);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(1u, states[0].upto);
  EXPECT_TRUE(states[0].holds);
}

// The replay builds each planned state from the one before: the flash of
// every op before it, with its op cut as the state says. A cut that leaves
// no other flash than a prefix, or the same as an earlier cut of its op, is
// a duplicate: the states it does build for an op all differ.
TEST(FlashLogTest, TheReplayBuildsEachStateAndSkipsDuplicates) {
  const Geometry g = Small();
  const std::string page = PageBytes(g, 0x33);
  // A program that clears three bits of one ECC step: six cuts at most (one
  // or two of the three left unset; all three is the flash before it), and
  // none across the page.
  std::string three_bits(g.raw_page(), '\xff');
  three_bits[3] = '\xf8';
  const Log log = Parsed(g, Mark("start-0") + Program(g, 1, 0, page) + Erase(0) +
                                Program(g, 5, 0, three_bits) + Mark("end-0"));
  PlanOptions options;
  options.torn = 8;
  options.erases = 4;
  Replay replay(log, g, Erased(g));
  std::vector<std::vector<Image>> fresh(log.ops.size() + 1);  // by State::upto
  std::size_t duplicates = 0;
  for (const State& state : PlanStates(log, 0, 4, options)) {
    Image prefix = Erased(g);
    for (std::size_t i = 0; i < state.upto; ++i) Apply(log.ops[i], g, &prefix);
    Image want = prefix;
    const bool cut = state.cut != Cut::kNone && CutOp(log, g, state, &want);
    const Image* flash = nullptr;
    const Built built = replay.Build(state, &flash);
    ASSERT_NE(Built::kOutOfOrder, built);
    if (built == Built::kDuplicate) {
      ++duplicates;
      ASSERT_NE(Cut::kNone, state.cut) << "a prefix is never a duplicate";
      bool seen = !cut;
      for (const Image& other : fresh[state.upto]) seen = seen || other == want;
      EXPECT_TRUE(seen) << "a cut of op " << state.upto << " skipped that was new";
      continue;
    }
    EXPECT_TRUE(want == *flash) << "the state of " << state.upto << " ops";
    if (state.cut == Cut::kNone) continue;
    EXPECT_TRUE(cut);
    for (const Image& other : fresh[state.upto]) EXPECT_FALSE(other == *flash) << "a cut twice";
    fresh[state.upto].push_back(*flash);
  }
  EXPECT_LE(fresh[3].size(), 6u);
  EXPECT_GE(fresh[3].size(), 1u);
  EXPECT_GE(duplicates, 10u);  // page 5: 8 cuts across the page, 2 of a few bits at least
}

// How many states of each kind a check must build, from the recording
// alone: with one cut of each kind planned beside each op, exactly as many
// as the replay builds. A program that clears one bit cannot be cut; one
// whose bits all fall in one ECC step only by leaving a few of them unset; an erase
// of an erased block not at all. A state planned before one already built
// is out of the replay's order.
TEST(FlashLogTest, TheLeastStatesOfEachKindComeFromTheRecording) {
  const Geometry g = Small();
  std::string one_bit(g.raw_page(), '\xff');
  one_bit[3] = '\xfe';
  std::string one_step(g.raw_page(), '\xff');
  one_step[3] = '\xf0';
  const Log log = Parsed(g, Mark("start-0") + Program(g, 1, 0, PageBytes(g, 0x33)) + Erase(2) +
                                Program(g, 5, 0, one_bit) + Program(g, 6, 0, one_step) +
                                Erase(0) + Erase(1) + Mark("end-0"));
  // 1 program (both cuts), 2 erase of an erased block, 3 one bit, 4 one
  // step (ECC only), 5 erase of block 0 (page 1), 6 erase of block 1.
  const std::vector<State> planned = PlanStates(log, 0, 7, PlanOptions());
  const Minimum minimum = MinimumStates(log, g, Erased(g), 0, 7, PlanOptions());
  EXPECT_EQ(7u, minimum.prefixes);
  EXPECT_EQ(3u, minimum.torn);
  EXPECT_EQ(2u, minimum.erases);
  Replay replay(log, g, Erased(g));
  Minimum built;
  for (const State& state : planned) {
    const Image* flash = nullptr;
    if (replay.Build(state, &flash) != Built::kState) continue;
    std::size_t& kind = state.cut == Cut::kNone      ? built.prefixes
                        : state.cut == Cut::kPartErase ? built.erases
                                                       : built.torn;
    ++kind;
  }
  EXPECT_EQ(minimum.prefixes, built.prefixes);
  EXPECT_EQ(minimum.torn, built.torn);
  EXPECT_EQ(minimum.erases, built.erases);
  // State by state, for a sample too: those the replay must build.
  const std::vector<bool> must = MustBuild(log, g, Erased(g), planned);
  ASSERT_EQ(planned.size(), must.size());
  Replay each(log, g, Erased(g));
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const Image* flash = nullptr;
    EXPECT_EQ(must[i], each.Build(planned[i], &flash) == Built::kState) << "state " << i;
  }

  const Image* flash = nullptr;
  Replay again(log, g, Erased(g));
  EXPECT_EQ(Built::kState, again.Build(planned.back(), &flash));
  EXPECT_EQ(Built::kOutOfOrder, again.Build(planned.front(), &flash));
  PlanOptions no_cuts;
  no_cuts.torn = 0;
  no_cuts.erases = 0;
  const Minimum prefixes_only = MinimumStates(log, g, Erased(g), 0, 7, no_cuts);
  EXPECT_EQ(7u, prefixes_only.prefixes);
  EXPECT_EQ(0u, prefixes_only.torn + prefixes_only.erases);
}

// Counted as the replay can build them: an erase of a block with a single 0
// bit has no cut state, one with two has; a program that changes one ECC
// step's data and another step's ECC bytes alone changes two steps, and is
// cut across its page.
TEST(FlashLogTest, TheLeastStatesCountOnlyWhatACutCanMake) {
  const Geometry g = Small();
  const std::size_t raw = g.raw_page();
  std::string one_zero(raw, '\xff');
  one_zero[2] = '\xfe';
  std::string two_zeros(raw, '\xff');
  two_zeros[2] = '\xfc';
  // Step 0's data and step 1's ECC bytes, at the end of the spare area.
  std::string data_and_ecc(raw, '\xff');
  data_and_ecc[3] = '\xf0';
  data_and_ecc[raw - 1] = '\x00';
  const Log log = Parsed(g, Mark("start-0") + Program(g, 4, 0, one_zero) + Erase(1) +
                                Program(g, 8, 0, two_zeros) + Erase(2) +
                                Program(g, 12, 0, data_and_ecc) + Mark("end-0"));
  const Minimum minimum = MinimumStates(log, g, Erased(g), 0, 6, PlanOptions());
  EXPECT_EQ(6u, minimum.prefixes);
  EXPECT_EQ(1u, minimum.erases) << "only the block with two 0 bits can be cut";
  // A few bits of the two-zero program's step; of the last one's step 0,
  // and the last one across its page (it changes two steps).
  EXPECT_EQ(3u, minimum.torn);
  const std::vector<State> planned = PlanStates(log, 0, 6, PlanOptions());
  Replay replay(log, g, Erased(g));
  Minimum built;
  for (const State& state : planned) {
    const Image* flash = nullptr;
    if (replay.Build(state, &flash) != Built::kState) continue;
    ++(state.cut == Cut::kNone ? built.prefixes
       : state.cut == Cut::kPartErase ? built.erases : built.torn);
  }
  EXPECT_EQ(minimum.prefixes, built.prefixes);
  EXPECT_EQ(minimum.erases, built.erases);
  EXPECT_EQ(minimum.torn, built.torn);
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

TEST(FlashLogTest, TheKernelLogsFlashErrorsWarningsAndDamage) {
  struct Case {
    const char* line;
    std::size_t errors, warnings, damage;
  };
  const std::vector<Case> cases = {
      {"<3>[   12.5] ubi0 error: ubi_io_read [ubi]: error -74 (ECC error) while reading 64 bytes",
       1, 0, 0},
      {"<3>[   12.6] UBIFS error (ubi0:0 pid 81): ubifs_scan [ubifs]: bad node", 1, 0, 0},
      {"<4>[   12.7] UBIFS warning (ubi0:0 pid 81): ubifs_recover_leb [ubifs]: no LEB 5 log", 0, 1, 0},
      {"<4>[   12.8] ubi1 warning: ubi_eba_read_leb [ubi]: switch to read-only mode", 0, 1, 1},
      {"<3>[   12.9] UBIFS error (ubi0:0 pid 81): ubifs_ro_mode [ubifs]: switched to read-only mode, error -22",
       1, 0, 1},
      {"<3>[   13.0] UBIFS assert failed: c->lhead_lnum != c->ltail_lnum, in fs/ubifs/log.c:412", 0, 0, 1},
      {"<4>[   13.1] WARNING: CPU: 0 PID: 81 at fs/ubifs/journal.c:100 ubifs_jnl_write_data", 0, 0, 1},
      {"<6>[   13.2] ubi0: mark PEB 12 as bad", 0, 0, 1},
      {"<6>[   13.2] ubi0: the volume has bad luck", 0, 0, 0},
      {"<3>[   13.3] ecc_sw_hamming_correct: uncorrectable ECC error", 0, 0, 0},
      {"<5>[   13.4] UBIFS (ubi0:0): recovery needed", 0, 0, 0},
      {"<6>[   13.5] ubi0: attached mtd0 (name \"NAND simulator partition 0\", size 8 MiB)", 0, 0, 0},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const KernelLogScan scan = ScanKernelLog(c.line);
    EXPECT_EQ(c.errors, scan.errors);
    EXPECT_EQ(c.warnings, scan.warnings);
    EXPECT_EQ(c.damage, scan.damage);
    all += std::string(c.line) + "\n";
  }
  const KernelLogScan scan = ScanKernelLog(all);
  EXPECT_EQ(3u, scan.errors);
  EXPECT_EQ(2u, scan.warnings);
  EXPECT_EQ(5u, scan.damage);
  EXPECT_EQ(cases[3].line, scan.damage_line);
}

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

  testsupport::ProcessResult Run(std::vector<std::string> args) {
    std::vector<std::string> argv;
    for (const char* const* part = kFlashStatesCommand; *part != nullptr; ++part) argv.push_back(*part);
    argv.push_back(args.front());
    argv.insert(argv.end(), {"--geometry", "512:16:4:4"});
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return testsupport::RunProcess(argv, "");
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
  EXPECT_EQ("cpld: NAND-RECORDING 6 0\ncpld: NAND-MARKS 3 0\ncpld: NAND-LOG 16 0\n", r.out);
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
       "cpld: NAND-RECORDING 4 0\ncpld: NAND-MARKS 2 0\n"
       "cpld: FLASH-FAIL page 15 differs from the trace replayed\ncpld: NAND-LOG 16 1\n"},
      {"AMarkWhoseFlashDiffers",
       Mark("start-0") + Program(g_, 1, 0, page) + Mark("exit-0") + Erase(0) + Mark("end-0"),
       nullptr, true, false,
       "cpld: NAND-RECORDING 5 0\ncpld: FLASH-FAIL at the mark exit-0 the flash differs from "
       "the trace replayed: 1 pages, the first page 1\ncpld: NAND-MARKS 3 1\n"
       "cpld: NAND-LOG 16 0\n"},
      {"AProgramThatSetsABit", Program(g_, 1, 0, page) + Program(g_, 1, 0, std::string(8, '\xff')),
       nullptr, false, false,
       "cpld: FLASH-FAIL the recording: op 1: a program of page 1 sets a bit at byte 0: a "
       "program only clears bits\ncpld: NAND-RECORDING 2 1\ncpld: NAND-MARKS 0 0\n"
       "cpld: NAND-LOG 16 0\n"},
      {"AMarkSnapshotCutShort", Mark("start-0") + Program(g_, 1, 0, page) + Mark("end-0"), nullptr,
       false, true,
       "cpld: NAND-RECORDING 3 0\ncpld: FLASH-FAIL at the mark end-0 the flash differs from the "
       "trace replayed: 16 pages, the first page 0\ncpld: NAND-MARKS 2 1\ncpld: NAND-LOG 16 0\n"},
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
  std::vector<std::string> argv;
  for (const char* const* part = kFlashStatesCommand; *part != nullptr; ++part) argv.push_back(*part);
  argv.insert(argv.end(), {"digests", fill});
  testsupport::ProcessResult r = testsupport::RunProcess(argv, "");
  EXPECT_EQ(0, r.status) << r.err;
  // FNV-1a, 64 bits: of nothing, and of "a".
  EXPECT_EQ("0 cbf29ce484222325\n1 af63dc4c8601ec8c\n", r.out);
  for (const char* name : {"0", "1"}) testsupport::RemovePath(fill + "/" + name);
  testsupport::RemovePath(fill);
  r = testsupport::RunProcess(argv, "");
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
  std::vector<std::string> argv;
  for (const char* const* part = kFlashStatesCommand; *part != nullptr; ++part) argv.push_back(*part);
  argv.insert(argv.end(), {"digests", fill});
  const testsupport::ProcessResult r = testsupport::RunProcess(argv, "");
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string expected;
  for (const std::string& name : sorted) expected += name + " cbf29ce484222325\n";
  EXPECT_EQ(expected, r.out);
  for (const std::string& name : names) testsupport::RemovePath(fill + "/" + name);
  testsupport::RemovePath(fill);
}

int BitsSet(unsigned char c) { return __builtin_popcount(c); }

// A cut program leaves each bit as before the program or as after it: never
// one set that was clear before (no cut sets bits), never one clear that the
// program leaves set.
void ExpectBetween(const unsigned char* got, const std::string& before, const std::string& after) {
  for (std::size_t i = 0; i < before.size(); ++i) {
    const unsigned char was = static_cast<unsigned char>(before[i]);
    const unsigned char will = static_cast<unsigned char>(after[i]);
    EXPECT_EQ(0, got[i] & ~was & 0xff) << "a bit set that was clear, at " << i;
    EXPECT_EQ(0, will & ~got[i] & 0xff) << "a bit the program leaves set is clear, at " << i;
  }
}

// A program cut with a few bits of one ECC step unset: the page as the
// program leaves it but for one, two or three bits it clears, all in one
// ECC step of the data, still set; each number is drawn, two the most.
TEST(FlashLogTest, AFewBitsCutLeavesOneToThreeClearedBitsOfOneStepSet) {
  const Geometry g = Small();
  const std::string page = PageBytes(g, 0x33);
  const Log log = Parsed(g, Program(g, 2, 0, page));
  std::vector<int> by_bits(4, 0);
  for (std::uint32_t seed = 1; seed <= 80; ++seed) {
    Image image = Erased(g);
    ASSERT_TRUE(CutOp(log, g, {0, Cut::kStepBits, seed}, &image));
    int differing_bits = 0;
    std::size_t lowest = g.raw_page(), highest = 0;
    for (std::size_t i = 0; i < g.raw_page(); ++i) {
      const unsigned char got = image[2 * g.raw_page() + i];
      const unsigned char want = static_cast<unsigned char>(page[i]);
      EXPECT_EQ(want, got & want) << "a bit the program sets is missing at " << i;
      differing_bits += BitsSet(got ^ want);
      if (got != want) {
        lowest = std::min(lowest, i);
        highest = std::max(highest, i);
      }
    }
    ASSERT_GE(differing_bits, 1) << "seed " << seed;
    ASSERT_LE(differing_bits, 3) << "seed " << seed;
    ++by_bits[differing_bits];
    EXPECT_EQ(lowest / g.ecc_step, highest / g.ecc_step) << "one step";
    EXPECT_LT(highest, g.page_size) << "in the data, not the spare area";
  }
  EXPECT_GT(by_bits[1], 0);
  EXPECT_GT(by_bits[3], 0);
  EXPECT_GT(by_bits[2], std::max(by_bits[1], by_bits[3]));
  // A program that clears just three bits of a step, or two, is always cut
  // (the recording's least states count on it), leaving one or two of them
  // set, or one (all would be the page before it: no state); one that
  // clears one bit has no such cut.
  struct Few {
    const char* what;
    unsigned char byte_300, byte_301;
    int most_set_again;
  };
  for (const Few& few : {Few{"three bits", 0xf6, 0xfe, 2}, Few{"two bits", 0xfe, 0xfe, 1}}) {
    std::string bits(g.raw_page(), '\xff');
    bits[300] = static_cast<char>(few.byte_300);
    bits[301] = static_cast<char>(few.byte_301);
    const Log few_log = Parsed(g, Program(g, 2, 0, bits));
    std::vector<int> set_again_seen(4, 0);
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      Image image = Erased(g);
      ASSERT_TRUE(CutOp(few_log, g, {0, Cut::kStepBits, seed}, &image)) << few.what << ", seed " << seed;
      int set_again = 0;
      for (std::size_t i = 0; i < g.raw_page(); ++i) {
        set_again += BitsSet(image[2 * g.raw_page() + i] ^ static_cast<unsigned char>(bits[i]));
      }
      ASSERT_GE(set_again, 1) << few.what << ", seed " << seed;
      ASSERT_LE(set_again, few.most_set_again) << few.what << ", seed " << seed;
      ++set_again_seen[set_again];
    }
    for (int n = 1; n <= few.most_set_again; ++n) EXPECT_GT(set_again_seen[n], 0) << few.what;
  }
  std::string one_bit(g.raw_page(), '\xff');
  one_bit[7] = '\xfe';
  const Log small = Parsed(g, Program(g, 2, 0, one_bit));
  Image image = Erased(g);
  EXPECT_FALSE(CutOp(small, g, {0, Cut::kStepBits, 1}, &image));
  EXPECT_EQ(Erased(g), image);
}

// A second program into a page already written: a cut of either kind leaves
// every bit as the first program left it or as the second does.
TEST(FlashLogTest, ACutOfASecondProgramStaysBetweenTheTwo) {
  const Geometry g = Small();
  const std::string first_page = PageBytes(g, 0x3c);
  std::string second_page = PageBytes(g, 0x5a);
  for (std::size_t i = 0; i < second_page.size(); ++i) {
    second_page[i] = static_cast<char>(second_page[i] & first_page[i]);
  }
  const Log log = Parsed(g, Program(g, 3, 0, first_page) + Program(g, 3, 0, second_page));
  for (const Cut cut : {Cut::kStepBits, Cut::kPartPage}) {
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
      Image image = Erased(g);
      Apply(log.ops[0], g, &image);
      ASSERT_TRUE(CutOp(log, g, {1, cut, seed}, &image));
      ExpectBetween(image.data() + 3 * g.raw_page(), first_page, second_page);
    }
  }
}

// How a cut page stands to the pages before and after its program, step by
// step ("new old " for the first step new, with its ECC bytes, and the
// second old), when it is cut between ECC steps; "" when it is not.
std::string WholeSteps(const unsigned char* got, const std::string& before, const std::string& after,
                       const Geometry& g) {
  const std::size_t steps = g.page_size / g.ecc_step;
  const std::size_t ecc_at = g.raw_page() - steps * g.ecc_bytes;
  std::vector<bool> in_step(g.raw_page(), false);
  std::string whole;
  for (std::size_t s = 0; s < steps; ++s) {
    std::vector<std::size_t> bytes;
    for (std::size_t i = s * g.ecc_step; i < (s + 1) * g.ecc_step; ++i) bytes.push_back(i);
    for (std::size_t i = ecc_at + s * g.ecc_bytes; i < ecc_at + (s + 1) * g.ecc_bytes; ++i) {
      bytes.push_back(i);
    }
    bool as_before = true, as_after = true;
    for (std::size_t i : bytes) {
      in_step[i] = true;
      as_before = as_before && got[i] == static_cast<unsigned char>(before[i]);
      as_after = as_after && got[i] == static_cast<unsigned char>(after[i]);
    }
    if (!as_before && !as_after) return "";
    whole += as_after && before.compare(s * g.ecc_step, g.ecc_step, after, s * g.ecc_step, g.ecc_step) != 0
                 ? "new "
                 : "old ";
  }
  for (std::size_t i = 0; i < g.raw_page(); ++i) {
    if (!in_step[i] && got[i] != static_cast<unsigned char>(before[i])) return "";
  }
  return whole;
}

// A program cut across its page: either between ECC steps, each step with
// its ECC bytes as before the program or as after it, some of each; or a
// drawn number of the bits it clears, anywhere in data and spare, from one
// to all but one, a few as often as many. Each half of the time or so.
TEST(FlashLogTest, ACutAcrossThePageKeepsWholeStepsOrSomeOfItsBits) {
  const Geometry g = Small();
  Image before = Erased(g);
  const std::string old_page = PageBytes(g, 0x0f);
  const Log first = Parsed(g, Program(g, 1, 0, old_page));
  Apply(first.ops[0], g, &before);
  const std::string new_page = PageBytes(g, 0x01);  // clears more bits of the same page
  std::string after(g.raw_page(), '\0');
  for (std::size_t i = 0; i < after.size(); ++i) after[i] = static_cast<char>(old_page[i] & new_page[i]);
  const Log log = Parsed(g, Program(g, 1, 0, after));
  int between_steps = 0, scattered = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    Image image = before;
    ASSERT_TRUE(CutOp(log, g, {0, Cut::kPartPage, seed}, &image));
    const unsigned char* got = image.data() + g.raw_page();
    ExpectBetween(got, old_page, after);
    const std::string whole = WholeSteps(got, old_page, after, g);
    if (whole.empty()) {
      ++scattered;
    } else {
      ++between_steps;
      EXPECT_EQ("new old ", whole) << "seed " << seed;
    }
  }
  EXPECT_GT(between_steps, 10);
  EXPECT_GT(scattered, 10);
  // On a page of four ECC steps the cut between steps falls at each
  // boundary the program crosses, and the scattered cut programs from a
  // few bits to nearly all, in the spare area too.
  Geometry wide = g;
  wide.page_size = 1024;
  wide.oob_size = 32;
  const std::string erased(wide.raw_page(), '\xff');
  const std::string wide_page = PageBytes(wide, 0x44);
  std::size_t cleared = 0;
  for (char c : wide_page) cleared += static_cast<std::size_t>(BitsSet(static_cast<unsigned char>(~c)));
  const Log wide_log = Parsed(wide, Program(wide, 0, 0, wide_page));
  std::vector<int> cut_after(5, 0);
  std::size_t fewest = cleared, most = 0;
  bool in_spare = false;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    Image wide_image = Erased(wide);
    ASSERT_TRUE(CutOp(wide_log, wide, {0, Cut::kPartPage, seed}, &wide_image));
    ExpectBetween(wide_image.data(), erased, wide_page);
    const std::string whole = WholeSteps(wide_image.data(), erased, wide_page, wide);
    if (!whole.empty()) {
      ++cut_after[whole.find("old ") == std::string::npos ? 4 : whole.find("old ") / 4];
      continue;
    }
    std::size_t programmed = 0;
    for (std::size_t i = 0; i < wide.raw_page(); ++i) {
      programmed += static_cast<std::size_t>(BitsSet(static_cast<unsigned char>(~wide_image[i])));
      in_spare = in_spare || (i >= wide.page_size && wide_image[i] != 0xff);
    }
    fewest = std::min(fewest, programmed);
    most = std::max(most, programmed);
    EXPECT_GE(programmed, 1u);
    EXPECT_LT(programmed, cleared);
  }
  EXPECT_EQ(0, cut_after[0]) << "some of the program is in";
  EXPECT_EQ(0, cut_after[4]) << "not all of it";
  for (int k = 1; k <= 3; ++k) EXPECT_GT(cut_after[k], 0) << "a cut after step " << k;
  EXPECT_LE(fewest, 8u) << "a page that reads erased once the ECC corrects it";
  std::size_t top = 1;  // the least number of the top bit length
  while (top * 2 <= cleared - 1) top *= 2;
  EXPECT_GE(most, top) << "of " << cleared;
  EXPECT_TRUE(in_spare);
  // A program inside one step cannot be cut across the page.
  std::string one_step(g.raw_page(), '\xff');
  one_step[3] = 0;
  const Log small = Parsed(g, Program(g, 1, 0, one_step));
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    Image image = Erased(g);
    EXPECT_FALSE(CutOp(small, g, {0, Cut::kPartPage, seed}, &image));
    EXPECT_EQ(Erased(g), image);
  }
}

// An erase cut part-way acts on the block as a whole: it only sets bits,
// some anywhere in the block, never none and never all; how many differs
// from cut to cut; other blocks are left alone. A block with fewer than two
// 0 bits has nothing to cut.
TEST(FlashLogTest, APartEraseSetsSomeOfTheBlocksBitsAnywhereInIt) {
  const Geometry g = Small();
  std::string trace;
  for (std::size_t p = 4; p < 8; ++p) trace += Program(g, p, 0, std::string(g.raw_page(), '\0'));
  trace += Program(g, 0, 0, std::string(g.raw_page(), '\0')) + Erase(1);
  const Log log = Parsed(g, trace);
  Image before = Erased(g);
  for (std::size_t i = 0; i < 5; ++i) Apply(log.ops[i], g, &before);
  const std::size_t raw = g.raw_page();
  const std::size_t block_bits = 4 * raw * 8;
  std::set<std::size_t> counts;
  std::size_t fewest = block_bits, most = 0;
  std::vector<bool> touched(4, false);  // the pages some cut set bits in
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    Image image = before;
    ASSERT_TRUE(CutOp(log, g, {5, Cut::kPartErase, seed}, &image));
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<long>(4 * raw), before.begin()));
    EXPECT_TRUE(std::equal(image.begin() + static_cast<long>(8 * raw), image.end(),
                           before.begin() + static_cast<long>(8 * raw)));
    std::size_t set = 0;
    for (std::size_t i = 4 * raw; i < 8 * raw; ++i) {
      set += static_cast<std::size_t>(__builtin_popcount(image[i]));
      if (image[i] != 0) touched[(i - 4 * raw) / raw] = true;
    }
    EXPECT_GT(set, 0u) << "no bit set";
    EXPECT_LT(set, block_bits) << "the block wholly erased";
    counts.insert(set);
    fewest = std::min(fewest, set);
    most = std::max(most, set);
  }
  EXPECT_GT(counts.size(), 30u) << "cuts alike";
  EXPECT_LT(fewest, block_bits / 4);
  EXPECT_GT(most, block_bits * 3 / 4);
  for (std::size_t p = 0; p < 4; ++p) EXPECT_TRUE(touched[p]) << "page " << p << " of the block";
  // An erase of a block already erased, or with a single 0 bit, leaves
  // nothing to cut.
  Image image = Erased(g);
  EXPECT_FALSE(CutOp(log, g, {5, Cut::kPartErase, 1}, &image));
  image[4 * raw + 9] = 0xfe;
  EXPECT_FALSE(CutOp(log, g, {5, Cut::kPartErase, 1}, &image));
}

// Cut part-way, an erase of a block with few 0 bits sets some and never all:
// a finished erase must not pass for a cut one.
TEST(FlashLogTest, APartEraseOfABlockWithFewZeroBitsNeverSetsThemAll) {
  const Geometry g = Small();
  const std::size_t raw = g.raw_page();
  for (const unsigned char low : {0xfc, 0xf8}) {  // two 0 bits, then three
    SCOPED_TRACE(BitsSet(static_cast<unsigned char>(~low)));
    std::string page(raw, '\xff');
    page[7] = static_cast<char>(low);
    const Log log = Parsed(g, Program(g, 4, 0, page) + Erase(1));
    Image before = Erased(g);
    Apply(log.ops[0], g, &before);
    const int zeros = 8 - BitsSet(low);
    for (std::uint32_t seed = 1; seed <= 64; ++seed) {
      Image image = before;
      ASSERT_TRUE(CutOp(log, g, {1, Cut::kPartErase, seed}, &image));
      const int left = 8 - BitsSet(image[4 * raw + 7]);
      EXPECT_GT(left, 0) << "seed " << seed << ": every 0 bit set, as a finished erase";
      EXPECT_LT(left, zeros) << "seed " << seed << ": no 0 bit set";
    }
  }
}

// Each kind of line a state's kernel log is judged by, counted whatever its
// level, with the blocks error lines name.
TEST(FlashLogTest, TheKernelLogsCountedLinesAndTheBlocksErrorsName) {
  const std::string log =
      // As the guest's kernel logs them for a torn page:
      "<4>[   94.795975] ubi0 warning: ubi_io_read [ubi]: error -74 (ECC error) while reading "
      "118784 bytes from PEB 21:12288, read only 118784 bytes, retry\n"
      "<3>[   94.798619] ubi0 error: ubi_io_read [ubi]: error -74 (ECC error) while reading "
      "118784 bytes from PEB 21:12288, read 118784 bytes\n"
      "<3>[   94.795235] ecc_sw_hamming_correct: uncorrectable ECC error\n"
      // In the kernel's own formats, for what no state of the test command
      // has logged so far:
      "<3>[   20.4] ubi0 error: late_analysis [ubi]: 2 PEBs are corrupted and preserved\n"
      "<3>[   20.4] Corrupted PEBs are: 12 14\n"
      "<3>[   20.5] UBIFS error (ubi0:0 pid 81): ubifs_recover_leb [ubifs]: corrupt empty space "
      "LEB 5:6144, corruption starts at 6300\n"
      "<3>[   20.6] UBIFS error (ubi0:0 pid 81): ubifs_scan [ubifs]: LEB 5 scanning failed\n"
      "<6>[   20.7] ubi0: fixable bit-flip detected at PEB 30\n";
  const KernelLogScan scan = ScanKernelLog(log);
  EXPECT_EQ(4u, scan.errors);
  EXPECT_EQ(1u, scan.warnings);
  EXPECT_EQ(2u, scan.preserved);
  EXPECT_EQ((std::vector<long>{12, 14}), scan.preserved_pebs);
  EXPECT_EQ(1u, scan.scanning_failed);
  EXPECT_EQ(1u, scan.empty_space);
  EXPECT_EQ(1u, scan.uncorrectable);
  EXPECT_EQ((std::vector<long>{21}), scan.error_pebs);
  EXPECT_EQ((std::vector<long>{5, 5}), scan.error_lebs);
  EXPECT_NE(std::string::npos, scan.first_error.find("[   94.798619]"));
  EXPECT_NE(std::string::npos, scan.first_lines.at("preserved").find("2 PEBs"));
  EXPECT_NE(std::string::npos, scan.first_lines.at("warning").find("[   94.795975]"));
}

// A state with no cut logs no error of UBI's or UBIFS's at all, nor a
// corrupted PEB, a failed scan, corrupt empty space or an uncorrectable ECC
// error; with a cut, an error names the cut block (an LEB only as far as the
// cut blocks' VID headers tell), and no more PEBs are corrupted than were
// cut.
TEST(FlashLogTest, AKernelLogIsJudgedByTheBlocksTheCutsLeft) {
  const CutBlocks none;
  const CutBlocks peb12 = {{12}, {5}, true};
  const CutBlocks peb12_unknown = {{12}, {}, false};
  struct Case {
    const char* name;
    std::string line;
    const CutBlocks* cut;
    std::string verdict;  // a part of it; "" for none
  };
  const std::string ubi =
      "<3>[   94.798619] ubi0 error: ubi_io_read [ubi]: error -74 (ECC error) while reading 118784 "
      "bytes from PEB ";
  const std::string ubifs = "<3>[ 9.2] UBIFS error (ubi0:0 pid 81): ubifs_scan [ubifs]: corruption at LEB ";
  const std::string kPreserved = "<3>[ 9.6] ubi0 error: late_analysis [ubi]: ";
  const std::string kCorrupted = "<3>[ 9.6] Corrupted PEBs are: ";
  const std::vector<Case> cases = {
      {"AnErrorWithNoCut", ubi + "12:12288, read 118784 bytes", &none, "an error where no page was cut"},
      {"UncorrectableWithNoCut", "<3>[   94.795235] ecc_sw_hamming_correct: uncorrectable ECC error", &none,
       "uncorrectable ECC error where no page was cut"},
      {"PreservedWithNoCut", "<3>[ 9.4] ubi0 error: late_analysis [ubi]: 1 PEBs are corrupted and preserved",
       &none, "an error where no page was cut"},
      {"AWarningWithNoCut", "<4>[ 9.5] UBIFS warning (ubi0:0 pid 81): ubifs_recover_leb [ubifs]: no LEB 5 log",
       &none, ""},
      {"TheCutPeb", ubi + "12:12288, read 118784 bytes", &peb12, ""},
      {"AnotherPeb", ubi + "13:12288, read 118784 bytes", &peb12, "names PEB 13"},
      {"TheCutLeb", ubifs + "5:4096", &peb12, ""},
      {"AnotherLeb", ubifs + "6:4096", &peb12, "names LEB 6"},
      {"AnyLebWhenTheCutsAreUnknown", ubifs + "6:4096", &peb12_unknown, ""},
      {"TheCutPebPreserved", kPreserved + "1 PEBs are corrupted and preserved\n" + kCorrupted + "12",
       &peb12, ""},
      {"AnotherPebPreserved", kPreserved + "1 PEBs are corrupted and preserved\n" + kCorrupted + "13",
       &peb12, "PEB 13, which no cut reached, corrupted"},
      {"MorePreservedThanCut", kPreserved + "2 PEBs are corrupted and preserved\n" + kCorrupted + "12 12",
       &peb12, "more than the 1 cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string verdict = JudgeKernelLog(ScanKernelLog(c.line), *c.cut);
    if (c.verdict.empty()) {
      EXPECT_EQ("", verdict);
    } else {
      EXPECT_NE(std::string::npos, verdict.find(c.verdict)) << verdict;
    }
  }
}

// A UBI block's first page, its EC header: the VID header at 512 (the
// block's page 1 on the small chip), the data at 1024 (page 2).
std::string EcPage(const Geometry& g) {
  std::string page(g.raw_page(), '\xff');
  const unsigned char header[24] = {'U', 'B', 'I', '#', 1, 0, 0, 0, 0, 0, 0, 0,
                                    0,   0,   0,   0,   0, 0, 2, 0, 0, 0, 4, 0};
  std::copy(header, header + 24, page.begin());
  return page;
}

// A VID header's page: LEB leb of volume.
std::string VidPage(const Geometry& g, std::uint32_t volume, unsigned char leb) {
  std::string page(g.raw_page(), '\xff');
  const unsigned char header[16] = {'U', 'B', 'I', '!', 1, 1, 0, 0,
                                    static_cast<unsigned char>(volume >> 24),
                                    static_cast<unsigned char>(volume >> 16),
                                    static_cast<unsigned char>(volume >> 8),
                                    static_cast<unsigned char>(volume), 0, 0, 0, leb};
  std::copy(header, header + 16, page.begin());
  return page;
}

// The block a cut op leaves part-way, and the LEB that block holds by its
// headers, read whole: as before the op, with what a program writes. The EC
// header ("UBI#") says where the VID header ("UBI!") is; a block whose VID
// header is still erased, or one of UBI's own volumes, holds no LEB; one
// with no EC header, or a VID header that does not read, cannot be told.
TEST(FlashLogTest, ACutBlocksLebComesFromItsHeaders) {
  const Geometry g = Small();
  const std::size_t raw = g.raw_page();
  const std::string ec = EcPage(g);
  auto vid = [&](std::uint32_t volume, unsigned char leb) { return VidPage(g, volume, leb); };
  std::string garbage(raw, '\x5a');
  // Block 1: LEB 7 of volume 0; block 2: the layout volume's LEB 1; block
  // 3: an EC header and garbage where the VID header goes.
  const Log log = Parsed(g, Program(g, 4, 0, ec) + Program(g, 5, 0, vid(0, 7)) +
                                Program(g, 8, 0, ec) + Program(g, 9, 0, vid(0x7fffefff, 1)) +
                                Program(g, 12, 0, ec) + Program(g, 13, 0, garbage) +
                                Program(g, 6, 0, PageBytes(g, 0x33)) + Erase(1) + Erase(2) +
                                Erase(3) + Erase(0));
  Image flash = Erased(g);
  for (std::size_t i = 0; i < 6; ++i) Apply(log.ops[i], g, &flash);
  struct Case {
    const char* name;
    std::size_t op;
    const Image* before;
    std::vector<long> pebs, lebs;
    bool known;
  };
  const Image erased = Erased(g);
  const std::vector<Case> cases = {
      {"AProgramInALeb", 6, &flash, {1}, {7}, true},
      {"AnEraseOfALeb", 7, &flash, {1}, {7}, true},
      {"AnEraseOfTheLayoutVolume", 8, &flash, {2}, {}, true},
      {"AVidHeaderThatDoesNotRead", 9, &flash, {3}, {}, false},
      {"AnEraseOfABlockWithNoHeaders", 10, &flash, {0}, {}, false},
      {"TheEcHeadersOwnProgram", 0, &erased, {1}, {}, true},
      {"TheVidHeadersOwnProgram", 1, &flash, {1}, {7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutBlocks blocks;
    AddCutBlock(log.ops[c.op], g, *c.before, &blocks);
    EXPECT_EQ(c.pebs, blocks.pebs);
    EXPECT_EQ(c.lebs, blocks.lebs);
    EXPECT_EQ(c.known, blocks.lebs_known);
  }
  // An EC header whose VID offset a cut left near 2^32 names no place in
  // the block.
  std::string torn_ec = EcPage(g);
  torn_ec[16] = torn_ec[17] = torn_ec[18] = '\xff';
  torn_ec[19] = '\xf0';
  const Log torn = Parsed(g, Program(g, 0, 0, torn_ec) + Erase(0));
  Image torn_flash = Erased(g);
  Apply(torn.ops[0], g, &torn_flash);
  CutBlocks blocks;
  AddCutBlock(torn.ops[1], g, torn_flash, &blocks);
  EXPECT_FALSE(blocks.lebs_known);
  EXPECT_EQ(-1, CutLeb(torn.ops[1], g, torn_flash));
  EXPECT_EQ(-1, UbifsMainArea(torn_flash, g));
}

// A torn VID offset that names a block's last bytes leaves no room for the
// header there: it is not read on into the next block, where a VID header's
// later fields would be found, nor past the flash from the last block.
TEST(FlashLogTest, AVidOffsetInABlocksLastBytesIsNotReadPastTheBlock) {
  const Geometry g = Small();
  const std::size_t data = std::size_t{g.page_size} * g.pages_per_block;
  for (const std::size_t block : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(block);
    const std::uint32_t offset = static_cast<std::uint32_t>(data - 4);
    std::string ec = EcPage(g);
    ec[16] = static_cast<char>(offset >> 24);
    ec[17] = static_cast<char>(offset >> 16);
    ec[18] = static_cast<char>(offset >> 8);
    ec[19] = static_cast<char>(offset);
    // The block's last page ends in the VID magic; the next block's first
    // page holds what would be the volume and the LEB.
    std::string last(g.raw_page(), '\xff');
    std::copy_n("UBI!", 4, last.begin() + g.page_size - 4);
    const std::size_t first_page = block * g.pages_per_block;
    std::string trace = Program(g, first_page, 0, ec) +
                        Program(g, first_page + g.pages_per_block - 1, 0, last);
    if (block + 1 < g.blocks) {
      trace += Program(g, first_page + g.pages_per_block, 0, VidPage(g, 0, 9).substr(4));
    }
    const Log log = Parsed(g, trace + Erase(block));
    Image flash = Erased(g);
    for (std::size_t i = 0; i + 1 < log.ops.size(); ++i) Apply(log.ops[i], g, &flash);
    CutBlocks blocks;
    AddCutBlock(log.ops.back(), g, flash, &blocks);
    EXPECT_FALSE(blocks.lebs_known);
    EXPECT_EQ(-1, CutLeb(log.ops.back(), g, flash));
  }
}

// Where UBIFS's main area starts, from its superblock: the node in LEB 0 of
// a user volume, at the data offset its block's EC header gives, with the
// log's, LPT's and orphan area's sizes after the superblock and the two
// master LEBs. A block of another LEB, of UBI's own volume, or a node of
// another type, is no superblock. The LEB a cut block holds comes from the
// same headers.
TEST(FlashLogTest, TheMainAreaStartsAfterTheAreasTheSuperblockCounts) {
  const Geometry g = Small();
  const std::size_t raw = g.raw_page();
  auto block = [&](std::size_t at, std::uint32_t volume, unsigned char leb, unsigned char type) {
    std::string node(raw, '\0');
    const unsigned char magic[4] = {0x31, 0x18, 0x10, 0x06};
    std::copy(magic, magic + 4, node.begin());
    node[20] = static_cast<char>(type);
    node[56] = 4;  // log LEBs
    node[60] = 2;  // LPT LEBs
    node[64] = 1;  // orphan LEBs
    return Program(g, at * 4, 0, EcPage(g)) + Program(g, at * 4 + 1, 0, VidPage(g, volume, leb)) +
           Program(g, at * 4 + 2, 0, node);
  };
  struct Case {
    const char* name;
    std::string blocks;
    long main_area;
    long first_leb;  // of the first block programmed
  };
  const std::vector<Case> cases = {
      {"TheSuperblock", block(1, 0, 5, 6) + block(2, 0, 0, 6), 10, 5},
      {"AnotherLeb", block(2, 0, 1, 6), -1, 1},
      {"UbisOwnVolume", block(2, 0x7fffefff, 0, 6), -1, -1},
      {"AnotherNode", block(2, 0, 0, 7), -1, 0},
      {"NoHeaders", "", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Log log = Parsed(g, c.blocks + Erase(3));
    Image flash = Erased(g);
    for (std::size_t i = 0; i + 1 < log.ops.size(); ++i) Apply(log.ops[i], g, &flash);
    EXPECT_EQ(c.main_area, UbifsMainArea(flash, g));
    if (c.blocks.empty()) continue;
    EXPECT_EQ(c.first_leb, CutLeb(log.ops[0], g, flash));
    EXPECT_EQ(-1, CutLeb(log.ops.back(), g, flash)) << "an erased block holds none";
  }
  // An EC header whose data offset a cut left near 2^32 names no place in
  // the block.
  std::string torn_ec = EcPage(g);
  torn_ec[20] = torn_ec[21] = torn_ec[22] = '\xff';
  torn_ec[23] = '\xf0';
  const Log torn = Parsed(g, Program(g, 0, 0, torn_ec) + Program(g, 1, 0, VidPage(g, 0, 0)));
  Image torn_flash = Erased(g);
  for (const Op& op : torn.ops) Apply(op, g, &torn_flash);
  EXPECT_EQ(-1, UbifsMainArea(torn_flash, g));
}

// A garbage collection's move writes copies of nodes on the flash, with the
// sequence numbers they were written with; the journal and a commit write
// new ones (a data head's flush may follow the newer inode node of the same
// fsync). A node is UBIFS's magic, 8-byte aligned, its sequence number at
// its byte 8 and its type at 20; padding (type 5) carries none.
TEST(FlashLogTest, AMoveWritesOnlyCopiesOfNodesOnTheFlash) {
  const Geometry g = Small();
  struct Node {
    std::size_t at;
    std::uint64_t sqnum;
    unsigned char type;
  };
  auto nodes = [&](std::vector<Node> all) {
    std::string page(g.raw_page(), '\xff');
    for (const Node& node : all) {
      const unsigned char magic[4] = {0x31, 0x18, 0x10, 0x06};
      std::copy(magic, magic + 4, page.begin() + static_cast<long>(node.at));
      for (int i = 0; i < 8; ++i) page[node.at + 8 + i] = static_cast<char>(node.sqnum >> (8 * i));
      page[node.at + 20] = static_cast<char>(node.type);
    }
    return page;
  };
  const std::uint64_t kOld = 0x100000005, kOlder = 0x100000002, kNewest = 0x100000090;
  const std::string on_flash = Program(g, 1, 0, nodes({{0, kOld, 1}, {64, kNewest, 0}})) +
                               Program(g, 6, 0, nodes({{8, kOlder, 1}}));
  struct Case {
    const char* name;
    std::string page;  // programmed into page 9
    bool moves;
  };
  const std::vector<Case> cases = {
      {"CopiesOfNodesThere", nodes({{0, kOlder, 1}, {128, kOld, 1}}), true},
      {"PaddingAside", nodes({{0, kOld, 1}, {200, 0, 5}}), true},
      {"ANewNode", nodes({{0, kOld, 1}, {128, kNewest + 1, 1}}), false},
      {"OlderThanTheNewestButNew", nodes({{0, kOld + 1, 1}}), false},
      {"OnlyPadding", nodes({{0, 0, 5}}), false},
      {"NoNode", PageBytes(g, 0x33), false},
      {"AMagicNotAligned", nodes({{4, kOld, 1}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Log log = Parsed(g, on_flash + Program(g, 9, 0, c.page));
    Image flash = Erased(g);
    Apply(log.ops[0], g, &flash);
    Apply(log.ops[1], g, &flash);
    EXPECT_EQ(c.moves, MovesOldNodes(log.ops[2], g, flash));
    EXPECT_FALSE(MovesOldNodes(log.ops[2], g, Erased(g))) << "nothing to copy";
  }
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
