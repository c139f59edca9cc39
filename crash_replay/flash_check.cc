// SPDX-License-Identifier: MIT
#include "crash_replay/flash_check.h"

#include <algorithm>
#include <random>

namespace flash_states {

// states must not be empty, since the last index is size() - 1. The picks made before the fill
// loop are not held to wanted: with wanted 2, the last state and one of each of three kinds still
// give 4.
void Checker::Sample(std::size_t wanted, std::uint32_t seed, std::vector<State>* states,
                   std::vector<bool>* must) {
  std::vector<std::size_t> order(states->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 random(seed);
  // The same seed repeats the same sample only with the same standard library, as the standard
  // does not fix how std::shuffle uses its generator.
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::size_t> chosen = {states->size() - 1};
  for (const Cut kind : {Cut::kStepBits, Cut::kPartPage, Cut::kPartErase}) {
    for (const std::size_t i : order) {
      // Walking the shuffled order makes the first match a random pick of its kind. A kind with no
      // state that must be built adds nothing.
      if ((*states)[i].cut != kind || !(*must)[i]) continue;
      chosen.push_back(i);
      break;
    }
  }
  for (std::size_t i = 0; i < order.size() && chosen.size() < wanted; ++i) {
    if (std::find(chosen.begin(), chosen.end(), order[i]) == chosen.end()) chosen.push_back(order[i]);
  }
  std::sort(chosen.begin(), chosen.end());  // the replay builds them in order
  std::vector<State> sample;
  std::vector<bool> sample_must;
  for (const std::size_t i : chosen) {
    sample.push_back((*states)[i]);
    sample_must.push_back((*must)[i]);
  }
  states->swap(sample);
  must->swap(sample_must);
}

std::vector<State> Checker::PlanRecovery(const Image& first, const Log& recovery, std::size_t from,
                                         std::size_t to, std::vector<bool>* must) const {
  // A copy, so that one torn and one part-erase cut hold for the recovery alone and the run's own
  // plan stays as it was.
  PlanOptions plan = options.plan;
  plan.torn = 1;
  plan.erases = 1;
  // The first state with nothing of the recovery is the state itself; of
  // the others, a seeded sample when there are more than asked for, which
  // always holds the last (all the recovery wrote) and, for each kind of
  // cut the recording allows, one state that the replay must build.
  std::vector<State> states = PlanStates(recovery, from, to, plan);
  // This comes before MustBuild, so that must[i] and states[i] speak of the same state.
  states.erase(states.begin());
  *must = MustBuild(recovery, geometry, first, states);
  if (options.recovery_states != 0 && states.size() > options.recovery_states) {
    // Adding the number of ops lets recoveries of different lengths draw different samples, while
    // the same recording and seed give the same one again.
    Sample(options.recovery_states,
           options.plan.seed + static_cast<std::uint32_t>(recovery.ops.size()), &states, must);
  }
  return states;
}

// Replays the recovery onto first, the flash it started from, and mounts each state its second cut
// leaves. holds and first_profile belong to the first state: the second cut is judged by what was
// promised and read before it.
void Checker::CheckRecovery(const Image& first, const Log& recovery, const std::string& where,
                            const Expected& state_expected, bool holds, const CutBlocks& first_cut,
                            const std::string& first_profile, bool fill_required, Counts* counts) {
  const std::vector<std::string> faults = CheckRecording(recovery, geometry, first);
  for (const std::string& fault : faults) Fail(where + ", its recovery's recording: " + fault);
  const long start = FindMark(recovery, "recovery-start");
  // Looked for from the start mark on, so that the two marks bound a range in order; a missing
  // start mark ends up as a missing end.
  const long end = start < 0 ? -1 : FindMark(recovery, "recovery-end", static_cast<std::size_t>(start));
  if (end < 0) {
    Fail(where + ": the recovery's trace lacks its marks");
    return;
  }
  const std::size_t from = static_cast<std::size_t>(start), to = static_cast<std::size_t>(end);
  std::vector<bool> must;
  const std::vector<State> states = PlanRecovery(first, recovery, from, to, &must);
  Replay replay(recovery, geometry, first);
  bool caught = false;
  counts->planned += states.size();
  // What the recording alone says must be checked, whatever the plan: each
  // kind of cut it allows, up to the recovery's end, at least once; every
  // state sampled that the replay must build.
  const Minimum allowed = MinimumStates(recovery, geometry, first, from, to, PlanOptions());
  // Counted after sampling, so the least asked for is what the sample itself must build, not what
  // the whole recording could give.
  const std::size_t least = static_cast<std::size_t>(std::count(must.begin(), must.end(), true));
  counts->minimum_recovery += least;
  std::size_t checked = 0, torn = 0, erases = 0;
  std::string last_digests;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const State& state = states[i];
    const std::string at = where + ", cut again during its recovery at " + Describe(state);
    const Image* flash = nullptr;
    // A duplicate or a state that could not be built is left out of checked and of the counts by
    // kind, which are held against the minimums below.
    if (!ToCheck(replay.Build(state, &flash), at, counts)) continue;
    ++counts->recovery;
    ++checked;
    torn += state.cut == Cut::kStepBits || state.cut == Cut::kPartPage;
    erases += state.cut == Cut::kPartErase;
    // Taken only when the last planned state is really built; otherwise the string stays empty for
    // the comparison after the loop.
    if (i + 1 == states.size()) last_digests = PageDigests(*flash, geometry);
    // Starts afresh from the first cut's blocks for each state: damage from the first cut may
    // still show in the kernel log, but that of another second cut may not be excused here.
    CutBlocks cut = first_cut;
    // upto counts the ops applied whole, so ops[upto] is the one cut part-way, and Before() is the
    // flash it was cut on.
    if (state.cut != Cut::kNone) AddCutBlock(recovery.ops[state.upto], geometry, replay.Before(), &cut);
    // Recording is off, so recoveries are cut again one level deep and no further.
    const Outcome result = Classify(*flash, state_expected, false, fill_required);
    Count(result, at, true, holds, cut, &caught, counts);
    // Only two readable profiles are compared, old against new; any other outcome is left to
    // Count.
    if ((result.profile == "old" || result.profile == "new") && result.profile != first_profile) {
      Fail(at + ": reads " + result.profile + ", where the first mount read " + first_profile);
    }
  }
  const std::string name = where + ", its recovery: ";
  CheckMinimum(name, "recovery cut", checked, least);
  // One is enough here, because the sample keeps one state of each kind that must be built,
  // however many the recording allows.
  CheckMinimum(name, "torn", torn, allowed.torn > 0 ? 1 : 0);
  CheckMinimum(name, "part-erase", erases, allowed.erases > 0 ? 1 : 0);
  // The last state is all the recovery wrote, by its recording's end mark.
  if (last_digests !=
      PageDigests(Applied(recovery, first, HoldsFrom(recovery, to)), geometry)) {
    Fail(name + "the replay's last state is not the flash the recording leaves");
  }
}

// start is taken by value, so the caller's image is unchanged. An upto beyond the log applies
// every op.
Image Checker::Applied(const Log& from_log, Image start, std::size_t upto) const {
  for (std::size_t i = 0; i < upto && i < from_log.ops.size(); ++i) {
    Apply(from_log.ops[i], geometry, &start);
  }
  return start;
}

// Each mark is sought from the one before, so start, exit and end must stand in that order. On
// false, run is only partly filled and must not be checked.
bool Checker::Plan(const Scenario& scenario, Run* run) {
  run->scenario = scenario;
  const long start = FindMark(log, "start-" + scenario.key);
  const long exit_mark =
      start < 0 ? -1 : FindMark(log, "exit-" + scenario.key, static_cast<std::size_t>(start));
  const long end =
      exit_mark < 0 ? -1 : FindMark(log, "end-" + scenario.key, static_cast<std::size_t>(exit_mark));
  if (end < 0) {
    Fail("scenario " + scenario.key + ": the trace lacks its marks");
    return false;
  }
  // A copy for each run, so that a scenario's own new profile does not reach the runs planned
  // after it.
  run->expected = expected;
  std::string error;
  if (!scenario.new_path.empty() && !profile_check::LoadNew(scenario.new_path, &run->expected, &error)) {
    Fail("scenario " + scenario.key + ": " + error);
    return false;
  }
  if (!profile_check::LoadOld(scenario, &run->expected)) {
    Fail("scenario " + scenario.key + ": cannot read " + scenario.old_path);
    return false;
  }
  run->real = scenario.writer == "cpld_setup";
  // What the writer promised by then: for cpld_setup, the profile is on the
  // flash once its last fsync has returned; a control's promise is broken
  // if a state that holds its exit does not have it.
  const long last_sync =
      LastSync(log, static_cast<std::size_t>(start), static_cast<std::size_t>(exit_mark));
  if (run->real && last_sync < 0) {
    Fail("scenario " + scenario.key + ": no fsync returned between the writer's start and exit");
    return false;
  }
  run->start = static_cast<std::size_t>(start);
  run->end = static_cast<std::size_t>(end);
  // The last argument is the point from which a state holds the promise: the last fsync's return
  // for the writer, the exit mark for a control.
  run->states = PlanStates(log, run->start, run->end, options.plan,
                           run->real ? last_sync : exit_mark);
  return true;
}

// Builds the run's states in order on one replay, judges each, and cuts the recoveries of the
// sampled ones again. A control stops at the first state that catches it; the writer goes through
// all.
void Checker::Check(const Run& run, const std::set<std::size_t>& recovered) {
  const Scenario& scenario = run.scenario;
  Counts counts;
  bool caught = false;
  const std::string name = "scenario " + scenario.key + " (" + scenario.writer + " over " +
                           scenario.old_path + "), ";
  // A control's states that hold its exit first: there a broken promise
  // shows soonest. The writer's in one pass.
  bool record = false;  // a sampled state not yet recorded: the next one built takes its place
  counts.planned = run.states.size();
  counts.minimum = MinimumStates(log, geometry, Erased(geometry), run.start, run.end, options.plan);
  std::string last_digests;  // of the last state that is every op up to the run's end
  std::string caught_by;     // how a control was caught
  // Each op and kind of cut that the recording says the replay must build,
  // and those it built.
  const std::vector<bool> must = MustBuild(log, geometry, Erased(geometry), run.states);
  std::set<std::pair<std::size_t, Cut>> must_cut, built_cut;
  // Left empty for a control. Several states that cut one op in the same way make a single entry.
  for (std::size_t i = 0; run.real && i < run.states.size(); ++i) {
    if (must[i]) must_cut.emplace(run.states[i].upto, run.states[i].cut);
  }
  for (int pass = run.real ? 1 : 0; pass < 2 && !caught; ++pass) {
    // A new replay for each pass, since it builds states in ascending order and the second pass
    // goes back to the start.
    Replay replay(log, geometry, Erased(geometry));
    for (std::size_t i = 0; i < run.states.size() && !caught; ++i) {
      const State& state = run.states[i];
      if (!run.real && state.holds != (pass == 0)) continue;
      // Set before the build, so a request outlives a duplicate: if state 5 is sampled but is a
      // duplicate, state 6 is recorded instead. It is one flag, so requests that meet are met by
      // one recovery.
      record = record || recovered.count(i) != 0;
      const std::string where = name + Describe(state);
      const Image* flash = nullptr;
      if (!ToCheck(replay.Build(state, &flash), where, &counts)) continue;
      CountKind(state, &counts);
      built_cut.emplace(state.upto, state.cut);
      CutBlocks cut;
      if (state.cut != Cut::kNone) AddCutBlock(log.ops[state.upto], geometry, replay.Before(), &cut);
      if (run.real && i + 1 == run.states.size()) last_digests = PageDigests(*flash, geometry);
      // The sign is tested first, since -1 cast to size_t would be huge. With the mark at op 40, a
      // state with upto 40 holds ops 0 to 39 and needs no fill; one with 41 does.
      const bool fill_required = fill_mark >= 0 && state.upto > static_cast<std::size_t>(fill_mark);
      const Outcome result = Classify(*flash, run.expected, record, fill_required);
      const bool was_caught = caught;
      Count(result, where, run.real, state.holds, cut, &caught, &counts);
      if (caught && !was_caught) {
        // A readable profile can catch a control only by the promise it broke, hence "held"; any
        // other outcome counts as "neither".
        caught_by = result.profile == "old" || result.profile == "new" ? "held" : "neither";
      }
      if (record) {
        record = !CutRecovery(state, result, *flash, replay.Before(), where, run, cut,
                              fill_required, &counts);
      }
    }
  }
  if (caught) CheckCaughtBy(name, scenario, caught_by);
  // Only for the writer, because a control may stop before its last state.
  if (run.real) CheckWhole(name, run, counts, must_cut, built_cut, last_digests);
  Report(scenario, counts, caught);
}

bool Checker::CutRecovery(const State& state, const Outcome& result, const Image& flash,
                          const Image& before, const std::string& where, const Run& run,
                          const CutBlocks& cut, bool fill_required, Counts* counts) {
  if (result.recorded && (result.profile == "old" || result.profile == "new")) {
    // False keeps the caller's request open. Every other path returns true and closes it, even
    // when the profile was neither old nor new and nothing was cut again.
    if (!Writes(result.recovery)) return false;
    ++recoveries;
    // A state with no cut has no place, so the places may add up to less than recoveries.
    if (state.cut != Cut::kNone) ++recovery_places[PlaceOf(state, log.ops[state.upto], before, geometry)];
    CheckRecovery(flash, result.recovery, where, run.expected, state.holds, cut, result.profile,
                  fill_required, counts);
  } else if (result.profile.compare(0, 5, "error") != 0 && !result.recorded) {
    Fail(where + ": its recovery was not recorded");
  }
  return true;
}

std::vector<std::pair<std::size_t, std::size_t>> RecoveryCandidates(
    const Checker& checker, const std::vector<Checker::Run>& runs,
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>>* by_place) {
  by_place->assign(Checker::kPlaces, {});
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // Each run starts again from an erased chip and applies the log from op 0, because PlaceOf
    // needs the whole flash as it was before the cut op.
    Image flash = Erased(checker.geometry);
    std::size_t applied = 0;
    for (std::size_t s = 0; runs[r].real && s < runs[r].states.size(); ++s) {
      const State& state = runs[r].states[s];
      if (state.cut == Cut::kNone || state.upto >= checker.log.ops.size()) continue;
      // The image only moves forward, so a run's states must come with upto never falling. States
      // that cut the same op share the image.
      for (; applied < state.upto; ++applied) Apply(checker.log.ops[applied], checker.geometry, &flash);
      (*by_place)[Checker::PlaceOf(state, checker.log.ops[state.upto], flash, checker.geometry)]
          .emplace_back(r, s);
    }
  }
  std::mt19937 random(checker.options.plan.seed);
  for (auto& place : *by_place) std::shuffle(place.begin(), place.end(), random);
  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  // Takes one from each place in turn, so a rare place is not crowded out. With places of 3, 0 and
  // 1 states and 3 wanted, round 0 gives two and round 1 the third.
  for (std::size_t round = 0; candidates.size() < checker.options.recovery; ++round) {
    bool any = false;
    for (const auto& place : *by_place) {
      if (round >= place.size() || candidates.size() >= checker.options.recovery) continue;
      candidates.push_back(place[round]);
      any = true;
    }
    // A round that adds nothing means every place is used up; without this, asking for more than
    // there are would loop forever.
    if (!any) break;
  }
  return candidates;
}

}  // namespace flash_states
