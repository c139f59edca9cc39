// SPDX-License-Identifier: MIT
#include "crash_replay/flash_check.h"

#include <algorithm>
#include <cstdio>

#include "crash_replay/report_line.h"
#include "crash_replay/ubi_layout.h"

namespace flash_states {

// Judges the flash states that a replay builds from a recording, and prints the totals. ToCheck
// sorts out which built states need a look, Count folds the outcome of one state into the run's
// Counts, and CheckWhole then tests that the run covered what the recording holds. A broken rule
// goes through Fail, which prints, adds to the failures and returns, so checking carries on. The
// Checker's own totals, such as looked and unmountable, span runs, while a Counts belongs to its
// caller. CheckWhole, Report and ReportRecoveries read finished totals, so they come after the
// counting.
void Checker::Fail(const std::string& what) {
  std::printf("cpld: FLASH-FAIL %s\n", what.c_str());
  // Flushed at once so that the line is not lost in the buffer if the process dies later.
  std::fflush(stdout);
  ++failures;
}

void Checker::Show(const KernelLogScan& scan) {
  for (const auto& [kind, line] : scan.first_lines) {
    // The set outlives the call, so a kind is printed with its first line only, however many
    // states log it.
    if (shown.insert(kind).second) std::printf("cpld: FLASH-LOG-LINE %s %s\n", kind.c_str(), line.c_str());
  }
}

// One state can add several failures here: a broken profile, a changed second look, logged damage
// and an unexplained log are tested independently.
void Checker::Count(const Outcome& result, const std::string& where, bool real, bool holds,
           const CutBlocks& cut, bool* caught, Counts* counts) {
  ++counts->checked;
  counts->held += holds;
  const KernelLogScan& scan = result.log;
  counts->errors += scan.errors;
  counts->warnings += scan.warnings;
  counts->preserved += scan.preserved;
  counts->scanning_failed += scan.scanning_failed;
  counts->empty_space += scan.empty_space;
  counts->uncorrectable += scan.uncorrectable;
  Show(scan);
  if (result.profile == "old") {
    ++counts->olds;
  } else if (result.profile == "new") {
    ++counts->news;
  } else {
    ++counts->others;
  }
  const std::string broken = profile_check::Judge(real, holds, result.profile, caught);
  if (!broken.empty()) Fail(where + broken);
  if (result.looked) {
    ++looked;
    // Tested before the text of the second look, so a state that meets the erase limit counts as
    // unmountable and is printed, but does not fail as changed.
    if (UbifsLogEraseLimit(scan, cut, result.second)) {
      ++unmountable;
      std::printf("cpld: FLASH-UBIFS-LIMIT %s, looked at again: %s\n", where.c_str(),
                  result.second.c_str());
    } else if (!result.second.empty()) {
      ++changed;
      Fail(where + ", looked at again: " + result.second);
    }
  }
  if (scan.damage != 0) Fail(where + ": the kernel logged damage: " + scan.damage_line);
  const std::string unexplained = JudgeKernelLog(scan, cut);
  if (!unexplained.empty()) Fail(where + ": the kernel log: " + unexplained);
}

// Only kState gives true. A duplicate is counted and skipped quietly, while a state planned out of
// order is skipped and also fails.
bool Checker::ToCheck(Built built, const std::string& where, Counts* counts) {
  if (built == Built::kOutOfOrder) Fail(where + ": planned out of the replay's order");
  if (built == Built::kDuplicate) ++counts->duplicates;
  return built == Built::kState;
}

// The name is joined directly to the number, so it must bring its own separator. With 3 torn
// states of a minimum of 5 this fails; with exactly 5 it passes.
void Checker::CheckMinimum(const std::string& name, const char* kind, std::size_t checked,
                  std::size_t minimum) {
  if (checked < minimum) {
    Fail(name + std::to_string(checked) + " " + kind + " states checked, of at least " +
         std::to_string(minimum) + " the recording holds");
  }
}

std::string Checker::Describe(const State& state) {
  // Indexed by the numeric value of Cut, so the entries must stay in the enum's order. kNone is
  // handled below and never reads the table.
  static const char* const kCuts[] = {"", ", a few bits of one ECC step unset",
                                      ", cut across its page", ", erased part-way"};
  // upto is both the number of whole ops and the number of the op that is cut: 7 with kPartErase
  // reads "the state of 7 ops and op 7, erased part-way".
  return "the state of " + std::to_string(state.upto) + " ops" +
         (state.cut == Cut::kNone ? std::string()
                                  : " and op " + std::to_string(state.upto) +
                                        kCuts[static_cast<int>(state.cut)]);
}

void Checker::CountKind(const State& state, Counts* counts) {
  if (state.cut == Cut::kNone) {
    ++counts->prefixes;
  } else if (state.cut == Cut::kPartErase) {
    ++counts->erases;
  } else {
    // Takes every cut that is neither kNone nor kPartErase, so a new Cut value would be counted as
    // torn unless it gets its own branch.
    ++counts->torn;
  }
}

// The result indexes recovery_places and kPlaceNames in ReportRecoveries, so the numbers and that
// table must change together.
std::size_t Checker::PlaceOf(const State& state, const Op& op, const Image& before,
                           const Geometry& geometry) {
  if (state.cut == Cut::kPartErase) return 3;
  const long main_area = UbifsMainArea(before, geometry);
  const long leb = CutLeb(op, geometry, before);
  // Must precede the comparison below, or a negative leb would pass for one ahead of the main
  // area. With a main area at 10, leb 4 gives 2, and leb 12 gives 1 or 0.
  if (main_area <= 0 || leb < 0) return 4;
  if (leb < main_area) return 2;
  return MovesOldNodes(op, geometry, before) ? 1 : 0;
}

bool Checker::Writes(const Log& recovery) {
  return std::any_of(recovery.ops.begin(), recovery.ops.end(), [](const Op& op) { return op.Changes(); });
}

void Checker::CheckCaughtBy(const std::string& name, const Scenario& scenario,
                   const std::string& caught_by) {
  static const struct {
    const char* writer;
    const char* by;
  } kCaughtBy[] = {
      {"cpld_setup_control", "held"},
      {"cpld_setup_no_directory_sync", "held"},
      {"cpld_setup_no_staging_sync", "neither"},
      {"cpld_setup_in_place", "neither"},
  };
  // A writer that is not in the table passes with any caught_by.
  for (const auto& control : kCaughtBy) {
    if (scenario.writer == control.writer && caught_by != control.by) {
      Fail(name + "caught by a state that holds " +
           (caught_by == "held" ? "its exit and not the new profile" : "neither profile") +
           ", not by the kind that shows how it breaks the promise");
    }
  }
}

void Checker::CheckWhole(const std::string& name, const Run& run, const Counts& counts,
                const std::set<std::pair<std::size_t, Cut>>& must_cut,
                const std::set<std::pair<std::size_t, Cut>>& built_cut,
                const std::string& last_digests) {
  CheckMinimum(name, "prefix", counts.prefixes, counts.minimum.prefixes);
  CheckMinimum(name, "torn", counts.torn, counts.minimum.torn);
  CheckMinimum(name, "part-erase", counts.erases, counts.minimum.erases);
  // The set is ordered by upto, so the break reports the earliest missing cut and leaves out the
  // rest, keeping it to one failure.
  for (const auto& [upto, kind] : must_cut) {
    if (built_cut.count({upto, kind}) == 0) {
      Fail(name + Describe({upto, kind, 0, false}) + ": never built, though the recording holds it");
      break;
    }
  }
  // Takes in at least one op past the run's start: with start 40 and HoldsFrom giving 38, upto is
  // 41.
  const std::size_t upto = std::max(run.start + 1, HoldsFrom(log, run.end));
  // Rebuilds the flash from fully erased and compares page digests, which checks the replay's
  // final state against a separate construction.
  if (last_digests != PageDigests(Applied(log, Erased(geometry), upto), geometry)) {
    Fail(name + "the replay's last state is not the flash the recording leaves");
  }
}

void Checker::Report(const Scenario& scenario, const Counts& counts, bool caught) {
  report_line::Print("FLASH", {
      {"run", scenario.key},
      {"writer", scenario.writer},
      {"old", scenario.old_path},
      report_line::Number("checked", counts.checked),
      report_line::Number("prefixes", counts.prefixes),
      report_line::Number("torn", counts.torn),
      report_line::Number("erases", counts.erases),
      report_line::Number("recovery", counts.recovery),
      report_line::Number("duplicates", counts.duplicates),
      report_line::Number("olds", counts.olds),
      report_line::Number("news", counts.news),
      report_line::Number("others", counts.others),
      report_line::Number("held", counts.held),
      report_line::Number("caught", caught ? 1 : 0),
      report_line::Number("log_errors", counts.errors),
      report_line::Number("log_warnings", counts.warnings),
      report_line::Number("planned", counts.planned),
      report_line::Number("least_prefixes", counts.minimum.prefixes),
      report_line::Number("least_torn", counts.minimum.torn),
      report_line::Number("least_erases", counts.minimum.erases),
      report_line::Number("least_recovery", counts.minimum_recovery),
      report_line::Number("preserved", counts.preserved),
      report_line::Number("failed_scans", counts.scanning_failed),
      report_line::Number("empty_space", counts.empty_space),
      report_line::Number("uncorrectable", counts.uncorrectable),
  });
}

// by_place needs at least kPlaces lists, in the order of kPlaceNames. Each place is printed twice,
// as the at_ tally and as the of_ size of its list.
void Checker::ReportRecoveries(
    const std::vector<std::vector<std::pair<std::size_t, std::size_t>>>& by_place) const {
  report_line::Print("FLASH-RECOVERIES", {report_line::Number("states", recoveries)});
  static const char* const kPlaceNames[kPlaces] = {"new", "moved", "commit", "erase", "ubi"};
  std::vector<report_line::Field> places;
  for (std::size_t p = 0; p < kPlaces; ++p) {
    places.push_back(report_line::Number(std::string("at_") + kPlaceNames[p], recovery_places[p]));
  }
  for (std::size_t p = 0; p < kPlaces; ++p) {
    places.push_back(report_line::Number(std::string("of_") + kPlaceNames[p], by_place[p].size()));
  }
  report_line::Print("FLASH-RECOVERY-PLACES", places);
  report_line::Print("FLASH-SECOND-LOOK",
                     {report_line::Number("looked", looked), report_line::Number("changed", changed),
                      report_line::Number("unmountable", unmountable),
                      {"self_checks", self_checks && looked > 0 ? "on" : "off"}});
}

}  // namespace flash_states
