// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_FLASH_CUTS_H_
#define CRASH_REPLAY_FLASH_CUTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crash_replay/flash_log.h"

// The states a power cut can leave of a recorded NAND history: every
// prefix, and beside each program and erase states that cut it part-way, as
// the chip the cuts are modelled on leaves them; planned from the recording,
// and built in order by a replay.

namespace flash_log {

// How a state leaves the op at State::op.
enum class Cut {
  kNone,        // not at all: the state is every op before upto
  kStepBits,    // a program with one to three of the bits it clears in one ECC step still set
  kPartPage,    // a program cut across its page: between ECC steps, or some of its bits anywhere
  kPartErase,   // an erase that set some of the block's 0 bits, anywhere in it, not all
};

struct State {
  std::size_t upto = 0;  // ops [0, upto) are applied
  Cut cut = Cut::kNone;  // and, unless kNone, op upto part-way
  std::uint32_t seed = 0;
  bool holds = false;    // it holds every change before the promised op
};

struct PlanOptions {
  std::size_t torn = 1;    // of each kind, for each program
  std::size_t erases = 1;  // for each erase
  std::uint32_t seed = 1;
};

// The least State::upto whose flash holds every change before op: one past
// the last program or erase before it (a mark or a sync changes nothing).
std::size_t HoldsFrom(const Log& log, std::size_t op);

// The crash states of the ops after op first up to op last: the flash before
// the first of them, then after each program and erase; and beside each
// program, options.torn states that cut it part-way of each kind, and beside
// each erase, options.erases that cut it. In the order a replay builds them:
// each op's cut states, from the flash before it, then the state after it.
// A state holds the promise when its flash holds every change before op
// promised (the writer's last sync, say); none does for promised -1.
std::vector<State> PlanStates(const Log& log, std::size_t first, std::size_t last,
                              const PlanOptions& options, long promised = -1);

// Turns *image, the flash with ops [0, state.upto) applied, into the state's
// flash: state.cut applied to op state.upto. False when that cut leaves the
// flash as it was before the op or as the op leaves it (there is nothing to
// cut: a program that sets bits in one ECC step only, or in too few), so
// that the state is no other than a prefix; *image is then unchanged.
bool CutOp(const Log& log, const Geometry& geometry, const State& state, Image* image);

// What Replay::Build made of a state.
enum class Built {
  kState,       // its flash, to check
  kDuplicate,   // a cut state no other than a prefix, or the same as another cut of its op
  kOutOfOrder,  // a state before one built already: the plan is not in the replay's order
};

// Builds the planned states' flashes in PlanStates' order, each from the
// last, starting from the flash start that the log's first op found.
class Replay {
 public:
  Replay(const Log& log, const Geometry& geometry, Image start)
      : log_(log), geometry_(geometry), flash_(std::move(start)) {}
  // The flash of state in *flash (valid until the next call) when kState.
  Built Build(const State& state, const Image** flash);
  // The flash of every op before the last state built's own (valid until
  // the next call): for a cut state, before the op it cuts.
  const Image& Before() const { return flash_; }

 private:
  const Log& log_;
  const Geometry& geometry_;
  Image flash_;  // ops [0, applied_) applied
  std::size_t applied_ = 0;
  Image cut_;
  std::size_t cut_op_ = 0;
  std::vector<std::string> cuts_of_op_;  // what each cut of op cut_op_ left
};

// How many states of each kind the states PlanStates plans for the ops
// after op first up to op last hold at least, derived from the recording
// alone: every prefix; with options.torn, one of each kind beside each
// program that can be so cut (an ECC step in which it clears two bits or
// more; two ECC steps or more that it changes); with options.erases, one
// beside each erase of a block that holds two 0 bits or more. start is the
// flash the log's first op found.
struct Minimum {
  std::size_t prefixes = 0;
  std::size_t torn = 0;
  std::size_t erases = 0;
};
Minimum MinimumStates(const Log& log, const Geometry& geometry, const Image& start,
                      std::size_t first, std::size_t last, const PlanOptions& options);

// For each of planned, whether the replay must build it: a prefix always; a
// cut state when its op can be cut so, by the same measure.
std::vector<bool> MustBuild(const Log& log, const Geometry& geometry, const Image& start,
                            const std::vector<State>& planned);

}  // namespace flash_log

#endif  // CRASH_REPLAY_FLASH_CUTS_H_
