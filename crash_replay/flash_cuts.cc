// SPDX-License-Identifier: MIT
#include "crash_replay/flash_cuts.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace flash_log {

namespace {

std::uint32_t Draw(std::mt19937* random, std::uint32_t below) {
  return static_cast<std::uint32_t>((*random)() % below);
}

// Flips count of the bits that eligible marks in bytes[0, size), of total
// it marks, anywhere, each with even chances (selection sampling).
void FlipDrawnBits(std::mt19937* random, const unsigned char* eligible, std::size_t total,
                   std::size_t count, unsigned char* bytes, std::size_t size) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < size && count > 0; ++i) {
    for (int b = 0; b < 8 && count > 0; ++b) {
      if ((eligible[i] >> b & 1) == 0) continue;
      if (Draw(random, static_cast<std::uint32_t>(total - seen)) < count) {
        bytes[i] = static_cast<unsigned char>(bytes[i] ^ 1u << b);
        --count;
      }
      ++seen;
    }
  }
}

}  // namespace

std::size_t HoldsFrom(const Log& log, std::size_t op) {
  for (std::size_t i = op; i-- > 0;) {
    if (i < log.ops.size() && log.ops[i].Changes()) return i + 1;
  }
  return 0;
}

std::vector<State> PlanStates(const Log& log, std::size_t first, std::size_t last,
                              const PlanOptions& options, long promised) {
  std::mt19937 random(options.seed);
  const std::size_t holds_from =
      promised < 0 ? SIZE_MAX : HoldsFrom(log, static_cast<std::size_t>(promised));
  std::vector<State> states = {{first + 1, Cut::kNone, 0, first + 1 >= holds_from}};
  auto add = [&](std::size_t upto, Cut cut, std::uint32_t seed) {
    states.push_back({upto, cut, seed, upto >= holds_from});
  };
  for (std::size_t i = first + 1; i < last && i < log.ops.size(); ++i) {
    const Op& op = log.ops[i];
    if (!op.Changes()) continue;
    if (op.kind == OpKind::kProgram) {
      for (std::size_t t = 0; t < options.torn; ++t) {
        add(i, Cut::kStepBits, static_cast<std::uint32_t>(random()));
        add(i, Cut::kPartPage, static_cast<std::uint32_t>(random()));
      }
    } else {
      for (std::size_t e = 0; e < options.erases; ++e) {
        add(i, Cut::kPartErase, static_cast<std::uint32_t>(random()));
      }
    }
    add(i + 1, Cut::kNone, 0);
  }
  return states;
}

namespace {

// What a program does to each ECC step of a page: how many data bits it
// clears, and whether it changes the step's data or its ECC bytes.
struct StepChange {
  int cleared = 0;
  bool changed = false;
};

std::vector<StepChange> StepChanges(const Image& before, const Image& after,
                                    const Geometry& geometry) {
  const std::size_t steps = geometry.page_size / geometry.ecc_step;
  const std::size_t ecc_at = geometry.page_size + geometry.oob_size - steps * geometry.ecc_bytes;
  std::vector<StepChange> changes(steps);
  for (std::size_t s = 0; s < steps; ++s) {
    for (std::size_t i = s * geometry.ecc_step; i < (s + 1) * geometry.ecc_step; ++i) {
      changes[s].cleared += __builtin_popcount(before[i] & ~after[i] & 0xff);
      changes[s].changed = changes[s].changed || before[i] != after[i];
    }
    for (std::size_t i = 0; i < geometry.ecc_bytes; ++i) {
      const std::size_t at = ecc_at + s * geometry.ecc_bytes + i;
      changes[s].changed = changes[s].changed || before[at] != after[at];
    }
  }
  return changes;
}

}  // namespace

namespace {

// An erase acts on the block as a whole: cut part-way, it has set some of
// the block's 0 bits, anywhere in it, neither none nor all. How many is
// drawn from 1 to all but one; which, by selection sampling, each bit with
// even chances.
bool CutErase(const Op& op, const Geometry& geometry, std::mt19937* random, Image* image) {
  const std::size_t size = geometry.pages_per_block * geometry.raw_page();
  unsigned char* block = image->data() + op.block * size;
  Image zeros(size);
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    zeros[i] = static_cast<unsigned char>(~block[i]);
    count += static_cast<std::size_t>(__builtin_popcount(zeros[i]));
  }
  if (count < 2) return false;
  FlipDrawnBits(random, zeros.data(), count, 1 + Draw(random, static_cast<std::uint32_t>(count - 1)),
                block, size);
  return true;
}

// One, two or three of the bits the program clears in one ECC step left
// set: the Hamming code corrects one (and UBI scrubs the block), detects
// two, and may correct three wrongly. Two as often as the others together;
// three only in a step where the program clears as many. False when no step
// clears two bits.
bool CutStepBits(const Image& before, const Image& after, const std::vector<StepChange>& changes,
                 const Geometry& geometry, std::mt19937* random, Image* cut) {
  const std::uint32_t drawn = Draw(random, 4);
  int unset = drawn == 0 ? 1 : drawn == 3 ? 3 : 2;
  auto steps_clearing = [&](int bits) {
    std::vector<std::size_t> found;
    for (std::size_t s = 0; s < changes.size(); ++s) {
      if (changes[s].cleared >= bits) found.push_back(s);
    }
    return found;
  };
  std::vector<std::size_t> candidates = steps_clearing(std::max(unset, 2));
  if (candidates.empty() && unset == 3) {
    unset = 2;
    candidates = steps_clearing(2);
  }
  if (candidates.empty()) return false;
  const std::size_t step = candidates[Draw(random, static_cast<std::uint32_t>(candidates.size()))];
  const std::size_t raw = geometry.raw_page();
  Image cleared(raw, 0);
  for (std::size_t i = step * geometry.ecc_step; i < (step + 1) * geometry.ecc_step; ++i) {
    cleared[i] = static_cast<unsigned char>(before[i] & ~after[i]);
  }
  const std::size_t total = static_cast<std::size_t>(changes[step].cleared);
  *cut = after;
  FlipDrawnBits(random, cleared.data(), total, static_cast<std::size_t>(unset), cut->data(), raw);
  // Every bit a program clears left set is the page before it, no cut: a
  // step that is all the program changes then keeps one bit set, as
  // MinimumStates counts on.
  if (*cut == before) {
    *cut = after;
    FlipDrawnBits(random, cleared.data(), total, 1, cut->data(), raw);
  }
  return true;
}

// Between ECC steps, each with its ECC bytes: those before the cut new, the
// rest (and the spare bytes besides the ECC) as they were.
void CutBetweenSteps(const Image& after, std::size_t first, std::size_t last,
                     const Geometry& geometry, std::mt19937* random, Image* cut) {
  const std::size_t steps = geometry.page_size / geometry.ecc_step;
  const std::size_t ecc_at = geometry.page_size + geometry.oob_size - steps * geometry.ecc_bytes;
  const std::size_t k = first + 1 + Draw(random, static_cast<std::uint32_t>(last - first));
  for (std::size_t s = 0; s < k; ++s) {
    for (std::size_t i = s * geometry.ecc_step; i < (s + 1) * geometry.ecc_step; ++i) {
      (*cut)[i] = after[i];
    }
    for (std::size_t i = 0; i < geometry.ecc_bytes; ++i) {
      (*cut)[ecc_at + s * geometry.ecc_bytes + i] = after[ecc_at + s * geometry.ecc_bytes + i];
    }
  }
}

// A drawn number of the bits the program clears, anywhere in data and
// spare, from one to all but one. The number's bit length is drawn first, so
// that a few bits (a page that still reads as before, or erased, once the
// ECC corrects it) come as often as most of them. False when it clears
// fewer than two.
bool CutSomeBits(const Image& before, const Image& after, std::mt19937* random, Image* cut) {
  const std::size_t raw = before.size();
  Image cleared(raw);
  std::size_t count = 0;
  for (std::size_t i = 0; i < raw; ++i) {
    cleared[i] = static_cast<unsigned char>(before[i] & ~after[i]);
    count += static_cast<std::size_t>(__builtin_popcount(cleared[i]));
  }
  if (count < 2) return false;
  const std::size_t most = count - 1;
  std::uint32_t width = 0;
  while ((most >> width) > 1) ++width;
  const std::size_t low = std::size_t{1} << Draw(random, width + 1);
  const std::size_t high = std::min(most, 2 * low - 1);
  FlipDrawnBits(random, cleared.data(), count,
                low + Draw(random, static_cast<std::uint32_t>(high - low + 1)), cut->data(), raw);
  return true;
}

// A program cut across its page: between ECC steps, or some of its bits
// anywhere, half the time each. False when it changes one step or none.
bool CutAcrossPage(const Image& before, const Image& after, const std::vector<StepChange>& changes,
                   const Geometry& geometry, std::mt19937* random, Image* cut) {
  std::size_t first = changes.size(), last = 0;
  for (std::size_t s = 0; s < changes.size(); ++s) {
    if (!changes[s].changed) continue;
    if (first == changes.size()) first = s;
    last = s;
  }
  if (first >= last) return false;
  *cut = before;
  if (Draw(random, 2) == 0) {
    CutBetweenSteps(after, first, last, geometry, random, cut);
    return true;
  }
  return CutSomeBits(before, after, random, cut);
}

}  // namespace

bool CutOp(const Log& log, const Geometry& geometry, const State& state, Image* image) {
  if (state.cut == Cut::kNone) return false;
  const Op& op = log.ops[state.upto];
  std::mt19937 random(state.seed);
  if (state.cut == Cut::kPartErase) {
    return op.kind == OpKind::kErase && CutErase(op, geometry, &random, image);
  }
  if (op.kind != OpKind::kProgram) return false;
  const std::size_t raw = geometry.raw_page();
  unsigned char* page = image->data() + op.page * raw;
  const Image before(page, page + raw);
  Image after = before;
  for (std::size_t i = 0; i < op.bytes.size(); ++i) {
    after[op.column + i] = static_cast<unsigned char>(op.bytes[i]);
  }
  const std::vector<StepChange> changes = StepChanges(before, after, geometry);
  Image cut;
  const bool made = state.cut == Cut::kStepBits
                        ? CutStepBits(before, after, changes, geometry, &random, &cut)
                        : CutAcrossPage(before, after, changes, geometry, &random, &cut);
  if (!made || cut == before || cut == after) return false;
  std::copy(cut.begin(), cut.end(), page);
  return true;
}

Built Replay::Build(const State& state, const Image** flash) {
  if (state.upto < applied_) return Built::kOutOfOrder;
  for (; applied_ < state.upto && applied_ < log_.ops.size(); ++applied_) {
    Apply(log_.ops[applied_], geometry_, &flash_);
  }
  if (state.cut == Cut::kNone) {
    *flash = &flash_;
    return Built::kState;
  }
  cut_ = flash_;
  if (!CutOp(log_, geometry_, state, &cut_)) return Built::kDuplicate;  // no other than a prefix
  // A cut changes one page, or one block: the same change twice is one state.
  const Op& op = log_.ops[state.upto];
  const std::size_t bytes = op.kind == OpKind::kProgram
                                ? geometry_.raw_page()
                                : geometry_.pages_per_block * geometry_.raw_page();
  const std::size_t from = op.kind == OpKind::kProgram ? op.page * bytes : op.block * bytes;
  std::string changed(cut_.begin() + static_cast<long>(from),
                      cut_.begin() + static_cast<long>(from + bytes));
  if (cut_op_ != state.upto) cuts_of_op_.clear();
  cut_op_ = state.upto;
  for (const std::string& other : cuts_of_op_) {
    if (other == changed) return Built::kDuplicate;
  }
  cuts_of_op_.push_back(std::move(changed));
  *flash = &cut_;
  return Built::kState;
}

namespace {

// Whether op, applied to flash, can be cut as cut: by the measure
// MinimumStates states.
bool CanCut(const Op& op, Cut cut, const Geometry& geometry, const Image& flash) {
  const std::size_t raw = geometry.raw_page();
  if (op.kind == OpKind::kErase) {
    if (cut != Cut::kPartErase) return false;
    std::size_t zeros = 0;
    const std::size_t from = op.block * geometry.pages_per_block * raw;
    for (std::size_t i = from; i < from + geometry.pages_per_block * raw; ++i) {
      zeros += 8 - static_cast<std::size_t>(__builtin_popcount(flash[i]));
    }
    return zeros >= 2;
  }
  if (op.kind != OpKind::kProgram || cut == Cut::kPartErase || cut == Cut::kNone) return false;
  const Image before(flash.data() + op.page * raw, flash.data() + (op.page + 1) * raw);
  Image after = before;
  for (std::size_t i = 0; i < op.bytes.size(); ++i) {
    after[op.column + i] = static_cast<unsigned char>(op.bytes[i]);
  }
  std::size_t changed = 0, two_bits = 0;
  for (const StepChange& step : StepChanges(before, after, geometry)) {
    changed += step.changed;
    two_bits += step.cleared >= 2;
  }
  return cut == Cut::kStepBits ? two_bits > 0 : changed >= 2;
}

}  // namespace

Minimum MinimumStates(const Log& log, const Geometry& geometry, const Image& start,
                      std::size_t first, std::size_t last, const PlanOptions& options) {
  Minimum minimum;
  minimum.prefixes = 1;
  Image flash = start;
  for (std::size_t at = 0; at < last && at < log.ops.size(); ++at) {
    const Op& op = log.ops[at];
    if (at > first && op.Changes()) {
      ++minimum.prefixes;
      if (options.erases > 0) minimum.erases += CanCut(op, Cut::kPartErase, geometry, flash);
      if (options.torn > 0) {
        minimum.torn += CanCut(op, Cut::kStepBits, geometry, flash) +
                        CanCut(op, Cut::kPartPage, geometry, flash);
      }
    }
    Apply(op, geometry, &flash);
  }
  return minimum;
}

std::vector<bool> MustBuild(const Log& log, const Geometry& geometry, const Image& start,
                            const std::vector<State>& planned) {
  std::vector<bool> must(planned.size());
  Image flash = start;
  std::size_t applied = 0;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const State& state = planned[i];
    if (state.cut == Cut::kNone) {
      must[i] = true;
      continue;
    }
    if (state.upto < applied || state.upto >= log.ops.size()) continue;
    for (; applied < state.upto; ++applied) Apply(log.ops[applied], geometry, &flash);
    must[i] = CanCut(log.ops[state.upto], state.cut, geometry, flash);
  }
  return must;
}

}  // namespace flash_log
