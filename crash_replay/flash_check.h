// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_FLASH_CHECK_H_
#define CRASH_REPLAY_FLASH_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crash_replay/flash_chip.h"
#include "crash_replay/flash_cuts.h"
#include "crash_replay/flash_kernel_log.h"
#include "crash_replay/flash_log.h"
#include "crash_replay/profile_check.h"

// flash_states check (flash_mount.cc: the chip and the mounts;
// flash_judge.cc: the verdicts and counts; flash_check.cc: the runs and the
// recoveries cut again). For each run K:WRITER:OLD[:NEW] (OLD a profile file
// or "none", NEW the profile the run writes when not the --new one), the
// states between the trace's marks start-K and end-K: the flash before the
// first program or erase after start-K and after each one through end-K, and
// beside each program states that cut it part-way (one to three of its bits
// in one ECC step left unset; or cut across the page, between ECC steps or
// some of its bits anywhere), beside each erase ones that cut it part-way.
//
// Each state is loaded raw into a fresh simulated NAND; UBI attaches it,
// UBIFS mounts its volume param on DIR (and recovers), and DIR/CPLD.conf must
// be OLD or NEW, byte for byte, with the viewer's --values agreeing. The
// kernel log of each state is scanned for UBI and UBIFS errors and warnings,
// and one that means damage fails it, as does, in a state with no cut, any
// UBI or UBIFS error, corrupted PEB, failed scan, corrupt empty space or
// uncorrectable ECC error, and in a state with cuts, an error that names a
// PEB or LEB no cut reached. A state that reads old or new is attached and
// mounted again, UBIFS's self-checks on, and every file on it read.
//
// For the writer cpld_setup every state that holds all the trace up to its
// last fsync's return before exit-K must hold the new profile. Any other
// writer is a control, which breaks the promise on purpose: it is caught by
// a state that holds neither profile, or that holds all the trace up to
// exit-K and not the new one (its states that hold exit-K are checked first,
// in order, then the others, until one catches it); the four known controls
// each by the kind of state that shows how it breaks the promise. A cut
// state that is the same as another of its op's, or no other than a prefix,
// is a duplicate, checked once; a state planned out of the replay's order
// fails. The writer's run fails when it checks fewer prefix, torn or
// part-erase states than the recording holds at least (MinimumStates), or
// when the replay's last state is not the flash the recording's ops leave.
//
// For a seeded sample of the writer's states, what UBI's attach and the
// UBIFS mount write is recorded too, and the states a second cut during that
// recovery leaves (prefixes, and one cut of each kind beside each program and
// erase, or a seeded sample of them) are checked against the first state's
// promise; their least states too come from the recovery's recording alone.
namespace flash_states {

using profile_check::Expected;
using profile_check::Scenario;

struct Options {
  std::string new_profile = "/data/new.conf";
  std::string nandsim = "/lib/modules/nandsim.ko";
  PlanOptions plan;
  std::size_t recovery = 0;
  std::size_t recovery_states = 48;  // 0: every one
  std::string fill;  // the fill files' digests, or none
};

// A file of the fill, other data on the volume: from the "fill" mark on,
// each is there with its digest, but those the run removes, which may be
// gone.
struct FillFile {
  std::string name;
  std::string digest;
  bool kept = true;
};

// The outcome of one state, and what its recovery wrote when recorded.
struct Outcome {
  std::string profile;  // Classify's
  KernelLogScan log;
  bool recorded = false;
  Log recovery;         // its programs and erases between recovery-start and recovery-end
  bool looked = false;  // attached and mounted a second time
  std::string second;   // what the second look found amiss, "" when nothing
};

struct Counts {
  std::size_t planned = 0;  // states planned (a recovery's sampled ones too)
  std::size_t checked = 0, prefixes = 0, torn = 0, erases = 0, recovery = 0, duplicates = 0;
  std::size_t olds = 0, news = 0, others = 0, held = 0, errors = 0, warnings = 0;
  Minimum minimum;                // of the run's own states
  std::size_t minimum_recovery = 0;  // of its recoveries' cut states
  std::size_t preserved = 0, scanning_failed = 0, empty_space = 0, uncorrectable = 0;
};

struct Checker {
  Options options;
  std::string dir;
  Geometry geometry;
  Log log;
  Expected expected;  // the new profile, and the viewer
  int failures = 0;
  std::size_t recoveries = 0;  // first states whose recovery was recorded and cut
  static constexpr std::size_t kPlaces = 5;   // where a cut falls: PlaceOf
  std::size_t recovery_places[kPlaces] = {};  // of those, by PlaceOf
  std::vector<FillFile> fill;
  long fill_mark = -1;                // where the fill is in place, or -1
  std::size_t looked = 0, changed = 0;  // second looks, and those that found something amiss
  std::size_t unmountable = 0;          // second looks UbifsLogEraseLimit explains
  bool self_checks = true;            // UBIFS's chk_* were on for every one

  void Fail(const std::string& what);

  // The geometry of the chip a state is loaded into.
  bool ReadGeometry();

  // Starts recording the chip's programs and erases, from an empty trace.
  bool StartRecording(std::string* error);

  // Stops it and reads what it holds into *recovery.
  bool StopRecording(Log* recovery, std::string* error);

  // Whether the recovery's trace, replayed onto the state it started from,
  // is the flash the chip holds now, page by page.
  bool RecoveryMatches(const Image& start, const Log& recovery, std::string* error);

  // UBIFS's own checks of what it mounts (debugfs), on or off for the mounts
  // that follow; whether the kernel has them.
  bool SelfChecks(bool on);

  // The volume mounted on dir a second time: the profile as the first look
  // read it; every file on it read whole, and none but the profile, its
  // staging file and the fill; and from the fill mark on the fill files
  // there with their digests. "" when so, else what is amiss.
  std::string LookAgain(const Expected& state_expected, const std::string& first, bool fill_required);

  // Attaches the chip's UBI again and mounts its volume, with UBIFS's
  // self-checks on, and looks again; the outcome's second.
  void SecondLook(const Expected& state_expected, bool fill_required, Outcome* result);

  // Loads image into a fresh chip, attaches UBI and mounts UBIFS, and says
  // what the profile is: "old", "new", "neither: ...", "unattachable: ...",
  // "unmountable: ...", or "error: ..." (the check itself could not be made);
  // with what the kernel logged meanwhile, and when record is set what the
  // attach, the mount and the detach wrote to the chip.
  Outcome Classify(const Image& image, const Expected& state_expected, bool record,
                   bool fill_required);

  // The first kernel line of each kind the check met, for the report.
  std::set<std::string> shown;
  void Show(const KernelLogScan& scan);

  // Judges one state's outcome, and its kernel log by the blocks its cuts
  // left part-way, and counts it.
  void Count(const Outcome& result, const std::string& where, bool real, bool holds,
             const CutBlocks& cut, bool* caught, Counts* counts);

  // Fails a state the replay could not build in the plan's order; false for
  // a duplicate, counted.
  bool ToCheck(Built built, const std::string& where, Counts* counts);

  // Fails a run that checked fewer states of a kind than its recording
  // holds.
  void CheckMinimum(const std::string& name, const char* kind, std::size_t checked,
                    std::size_t minimum);

  static std::string Describe(const State& state);

  static void CountKind(const State& state, Counts* counts);

  // Where a cut state's cut falls, for the recoveries' sample: 0, a page in
  // UBIFS's main area with new nodes (a journal head, or the index a commit
  // writes), or the rest of a node begun on the page before; 1, one with
  // nodes copied as they were, with their sequence numbers (a garbage
  // collection's move, or UBI's copy of a block); 2, a page in its
  // superblock, master, log, LPT or orphan LEBs (a commit, or the journal
  // moving to a new LEB, cut midway); 3, a block erased part-way; 4, a page
  // of no LEB of UBIFS's volume (UBI's EC and VID headers, its own volumes),
  // or any before UBIFS's superblock reads. before is the flash before the
  // cut op.
  static std::size_t PlaceOf(const State& state, const Op& op, const Image& before,
                             const Geometry& geometry);

  // Whether a recovery wrote anything: a program or an erase.
  static bool Writes(const Log& recovery);

  // Keeps wanted of states (and their must), in their order, drawn with
  // seed: always the last, and one of each kind of cut that must be built.
  static void Sample(std::size_t wanted, std::uint32_t seed, std::vector<State>* states,
                     std::vector<bool>* must);

  // The states of a recovery's recording, from ops from to to, that a
  // second cut leaves, sampled; in *must, whether the replay must build each.
  std::vector<State> PlanRecovery(const Image& first, const Log& recovery, std::size_t from,
                                  std::size_t to, std::vector<bool>* must) const;

  // The states a second cut leaves while UBI attaches and UBIFS mounts the
  // flash of a first state: each must read what the first mount of the
  // state read (and so keep its promise): a recovery cut again neither loses
  // a profile it found nor finds one it did not.
  void CheckRecovery(const Image& first, const Log& recovery, const std::string& where,
                     const Expected& state_expected, bool holds, const CutBlocks& first_cut,
                     const std::string& first_profile, bool fill_required, Counts* counts);

  // start with the log's ops before upto applied, one by one.
  Image Applied(const Log& from_log, Image start, std::size_t upto) const;

  struct Run {
    Scenario scenario;
    Expected expected;
    bool real = false;
    std::size_t start = 0, end = 0;
    std::vector<State> states;
  };

  bool Plan(const Scenario& scenario, Run* run);

  // recovered: the indices into run.states whose recovery is cut too.
  void Check(const Run& run, const std::set<std::size_t>& recovered);

  // After a sampled state's check (result, of flash; before, the flash
  // before its op), its recovery cut again. False when the recovery wrote
  // nothing and so has nothing to cut: the next state built takes its place.
  bool CutRecovery(const State& state, const Outcome& result, const Image& flash,
                   const Image& before, const std::string& where, const Run& run,
                   const CutBlocks& cut, bool fill_required, Counts* counts);

  // Each control by the kind of state that shows how it breaks the
  // promise: those that leave their rename or the whole write unsynced by
  // a state that holds their exit and not the new profile ("held"); those
  // that leave the staging file's data unsynced or rewrite the profile in
  // place by a state that holds neither profile ("neither").
  void CheckCaughtBy(const std::string& name, const Scenario& scenario,
                     const std::string& caught_by);

  // The writer's run: every state planned is checked; the kinds cannot
  // shrink below what the recording holds; and the replay's last state is
  // what the recording's ops, each applied in turn, leave.
  void CheckWhole(const std::string& name, const Run& run, const Counts& counts,
                  const std::set<std::pair<std::size_t, Cut>>& must_cut,
                  const std::set<std::pair<std::size_t, Cut>>& built_cut,
                  const std::string& last_digests);

  // The scenario's FLASH line.
  static void Report(const Scenario& scenario, const Counts& counts, bool caught);

  // The FLASH-RECOVERIES, FLASH-RECOVERY-PLACES and FLASH-SECOND-LOOK lines,
  // after every run; by_place as RecoveryCandidates gives it.
  void ReportRecoveries(
      const std::vector<std::vector<std::pair<std::size_t, std::size_t>>>& by_place) const;
};

// The writer's states whose recovery is cut again: where UBI's attach and
// UBIFS's recovery have most to do, states with a page torn or a block
// erased part-way, a seeded sample taking each place a cut falls in turn
// (Checker::PlaceOf). As (run, state) pairs; *by_place gets every such state
// by its place.
std::vector<std::pair<std::size_t, std::size_t>> RecoveryCandidates(
    const Checker& checker, const std::vector<Checker::Run>& runs,
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>>* by_place);

}  // namespace flash_states

#endif  // CRASH_REPLAY_FLASH_CHECK_H_
