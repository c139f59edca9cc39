// SPDX-License-Identifier: MIT
// The states planned from a recording and the cuts the replay makes of
// its programs and erases, on the small flash of hand-made traces.
#include "crash_replay/flash_cuts.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "crash_replay/flash_traces_for_test.h"
#include "gtest/gtest.h"

using namespace flash_log;
using namespace flash_test;

namespace {

// The states between two marks: the flash before the first op after the
// first mark, then after each program and erase up to the second; a mark
// between them makes none. Beside each program its cut states, beside each
// erase its part-erased ones, each from the flash before it.
TEST(FlashCutsTest, StatesArePrefixesBetweenTheMarksWithTheirCuts) {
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

// Each cut state of a plan draws its own cuts.
TEST(FlashCutsTest, EachCutStateHasASeedOfItsOwn) {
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
TEST(FlashCutsTest, StatesHoldThePromiseFromTheStateThatEndsAtIt) {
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
TEST(FlashCutsTest, TheReplayBuildsEachStateAndSkipsDuplicates) {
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
TEST(FlashCutsTest, TheLeastStatesOfEachKindComeFromTheRecording) {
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
TEST(FlashCutsTest, TheLeastStatesCountOnlyWhatACutCanMake) {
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
TEST(FlashCutsTest, AFewBitsCutLeavesOneToThreeClearedBitsOfOneStepSet) {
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
TEST(FlashCutsTest, ACutOfASecondProgramStaysBetweenTheTwo) {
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
TEST(FlashCutsTest, ACutAcrossThePageKeepsWholeStepsOrSomeOfItsBits) {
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
TEST(FlashCutsTest, APartEraseSetsSomeOfTheBlocksBitsAnywhereInIt) {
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
TEST(FlashCutsTest, APartEraseOfABlockWithFewZeroBitsNeverSetsThemAll) {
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

}  // namespace
