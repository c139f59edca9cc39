// SPDX-License-Identifier: MIT
// Every crash state of the profile writes that a NAND's trace recorded,
// checked on the guest's own kernel, UBI and UBIFS. `flash_states --help`
// prints its commands and options, from the table below that parses them;
// flash_check.h says what a check checks.
//
// Lines for the host start with "cpld: ", their fields name=value
// (report_line.h):
//   NAND-LOG pages differ                    the trace replayed against the flash
//   NAND-RECORDING ops faults                the recording's own checks
//   NAND-MARKS compared differ               the replay at each mark with a snapshot
//   NAND-MARK-MOVED mark                     a mark the flash changed under
//   FLASH run writer old checked prefixes torn erases recovery duplicates olds news
//         others held caught log_errors log_warnings planned least_prefixes
//         least_torn least_erases least_recovery preserved failed_scans
//         empty_space uncorrectable
//       one run (held: the states that hold the writer's last sync, or a
//       control's exit; planned: the states planned from the recording, a
//       recovery's sampled ones too: for the writer, checked and duplicates
//       add up to it; a control's checks stop once it is caught; least_*:
//       what the recording holds at least, which the writer must check)
//   FLASH-RECOVERIES states                  states whose recovery was cut again
//   FLASH-RECOVERY-PLACES at_new at_moved at_commit at_erase at_ubi of_new
//         of_moved of_commit of_erase of_ubi
//       where those cuts fell, and the writer's cut states of each place
//       (Checker::PlaceOf)
//   FLASH-SECOND-LOOK looked changed unmountable self_checks
//       the states attached and mounted again, those that found something
//       amiss, and those that no longer mount for UBIFS's own reason
//       (UbifsLogEraseLimit)
// and, as text: FLASH-LOG-LINE <kind> <line> (the first kernel line of each
// kind the check met), FLASH-UBIFS-LIMIT <what> and FLASH-FAIL <what>.
// A trace that cannot be read is one line on stderr and status 1, as is a
// command line that is not one of the usage's; a failed check, status 2.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "crash_replay/command_line.h"
#include "crash_replay/flash_check.h"
#include "crash_replay/report_line.h"

using namespace flash_states;
using report_line::Number;

namespace {

// flash_states digests DIR: "NAME DIGEST" for each file of DIR.
int Digests(const std::string& dir) {
  std::vector<std::string> names;
  if (!FilesOf(dir, &names)) {
    std::fprintf(stderr, "flash_states: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  for (const std::string& name : names) {
    const std::string digest = FileDigest(dir + "/" + name);
    if (digest.empty()) {
      std::fprintf(stderr, "flash_states: %s/%s cannot be read\n", dir.c_str(), name.c_str());
      return 1;
    }
    std::printf("%s %s\n", name.c_str(), digest.c_str());
  }
  return 0;
}

// Reads "NAME DIGEST kept|removed" lines.
bool ReadFill(const std::string& path, std::vector<FillFile>* fill) {
  std::string text;
  bool exists = false;
  if (!profile_check::ReadWhole(path, &text, &exists) || !exists) return false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    char name[256], digest[64], kind[16];
    if (std::sscanf(text.substr(at, end - at).c_str(), "%255s %63s %15s", name, digest, kind) != 3) {
      return false;
    }
    fill->push_back({name, digest, std::strcmp(kind, "removed") != 0});
    at = end + 1;
  }
  return !fill->empty();
}

int Probes(const std::string& mtd_path) {
  Geometry geometry;
  const int mtd = OpenChip(mtd_path, &geometry);
  if (mtd < 0) return 1;
  close(mtd);
  for (const std::string& probe : ProbeDefinitions(geometry.raw_page())) {
    std::printf("%s\n", probe.c_str());
  }
  return 0;
}

int Snapshot(Geometry geometry, const std::string& flash_path, const std::string& out) {
  Image flash;
  if (!ReadFlash(flash_path, &geometry, &flash)) return 1;
  return SaveDigests(out, flash, geometry) ? 0 : 1;
}

// Writes text to the trace as a mark where the flash is still (unless now:
// at once, as after a writer's exit, before a write-buffer's timer may fire):
// once two reads of it agree, and saves the digests of what it held there as
// dir/text; when it changed while the mark was written, says so instead.
int Mark(bool now, const std::string& text, const std::string& mtd_path, const std::string& dir) {
  Geometry geometry;
  Image before, after;
  if (!ReadFlash(mtd_path, &geometry, &before)) return 1;
  for (int tries = 0; !now; ++tries) {
    if (!ReadFlash(mtd_path, &geometry, &after)) return 1;
    if (after == before) break;
    if (tries == 100) {
      std::fprintf(stderr, "flash_states: %s: the flash does not settle\n", mtd_path.c_str());
      return 1;
    }
    before.swap(after);
    usleep(100000);
  }
  if (!Tell("trace_marker", text)) {
    std::fprintf(stderr, "flash_states: %s\n", Errno("marking " + text).c_str());
    return 1;
  }
  if (!ReadFlash(mtd_path, &geometry, &after)) return 1;
  if (after != before) {
    report_line::Print("NAND-MARK-MOVED", {{"mark", text}});
    return 0;
  }
  return SaveDigests(dir + "/" + text, after, geometry) ? 0 : 1;
}

int Matches(Geometry geometry, const std::string& marks, const std::string& trace,
            const std::string& flash_path) {
  Image live;
  Log log;
  if (!ReadFlash(flash_path, &geometry, &live) || !ReadTrace(trace, geometry, &log)) return 1;
  int status = 0;
  const std::vector<std::string> faults = CheckRecording(log, geometry, Erased(geometry));
  for (std::size_t i = 0; i < faults.size() && i < 10; ++i) {
    std::printf("cpld: FLASH-FAIL the recording: %s\n", faults[i].c_str());
  }
  report_line::Print("NAND-RECORDING", {Number("ops", log.ops.size()), Number("faults", faults.size())});
  if (!faults.empty()) status = 2;
  Image image = Erased(geometry);
  std::size_t compared = 0, moved = 0;
  for (const Op& op : log.ops) {
    if (op.kind == OpKind::kMark && !marks.empty() && op.mark.find('/') == std::string::npos) {
      std::string digests;
      bool exists = false;
      if (profile_check::ReadWhole(marks + "/" + op.mark, &digests, &exists) && exists) {
        std::size_t first = 0;
        const std::size_t differ = DifferingPages(image, geometry, digests, &first);
        ++compared;
        if (differ != 0) {
          std::printf("cpld: FLASH-FAIL at the mark %s the flash differs from the trace "
                      "replayed: %zu pages, the first page %zu\n",
                      op.mark.c_str(), differ, first);
          ++moved;
        }
      }
    }
    Apply(op, geometry, &image);
  }
  if (!marks.empty()) {
    report_line::Print("NAND-MARKS", {Number("compared", compared), Number("differ", moved)});
  }
  if (moved != 0) status = 2;
  std::size_t first = 0;
  const std::size_t differ = DifferingPages(image, geometry, PageDigests(live, geometry), &first);
  if (differ != 0) std::printf("cpld: FLASH-FAIL page %zu differs from the trace replayed\n", first);
  report_line::Print("NAND-LOG", {Number("pages", geometry.pages()), Number("differ", differ)});
  return differ == 0 ? status : 2;
}

// The operands and options of every command, for the table to fill.
struct Arguments {
  bool now = false;
  Geometry geometry;
  std::string marks;
  Checker checker;
};

bool TakeGeometry(const char* text, void* target, unsigned long) {
  return ParseGeometry(text, static_cast<Geometry*>(target));
}

std::vector<command_line::Command> Commands(Arguments* a) {
  using command_line::TakeCount;
  using command_line::TakeSeed;
  using command_line::TakeText;
  Options& o = a->checker.options;
  const command_line::Option geometry = {
      "geometry", "G", "PAGE:SPARE:PAGES:BLOCKS of a FLASH that is a dump file (the chip's)",
      TakeGeometry, &a->geometry};
  return {
      {"probes", "MTD", 1, 1, "      the kprobe_events lines that record MTD's programs and erases", {}},
      {"digests", "DIR", 1, 1, "      \"NAME DIGEST\" for each file of DIR, by name", {}},
      {"mark", "TEXT MTD DIR", 3, 3,
       "      once two reads of MTD agree, TEXT written to the trace as a mark, and the\n"
       "      digests of the flash there saved as DIR/TEXT",
       {{"now", nullptr, "mark at once, not once the flash is still", nullptr, &a->now}}},
      {"snapshot", "FLASH OUT", 2, 2, "      a digest of each page of FLASH (data and spare) in OUT",
       {geometry}},
      {"matches", "TRACE FLASH", 2, 2,
       "      the recording checked, and replayed from an erased flash to FLASH, and at\n"
       "      each mark M to the snapshot DIR/M",
       {geometry, {"marks", "DIR", "the snapshots at the marks", TakeText, &a->marks}}},
      {"check", "TRACE DIR K:WRITER:OLD[:NEW]...", 3, SIZE_MAX,
       "      every crash state of each run K, loaded into a fresh simulated NAND,\n"
       "      attached, mounted on DIR and judged",
       {{"new", "FILE", "the new profile (/data/new.conf)", TakeText, &o.new_profile},
        {"viewer", "PATH", "cpld_show (/bin/cpld_show)", TakeText, &a->checker.expected.viewer},
        {"nandsim", "PATH", "the simulated NAND's module (/lib/modules/nandsim.ko)", TakeText,
         &o.nandsim},
        {"torn", "N", "cut states of each kind beside each program (1)", TakeCount, &o.plan.torn,
         1000},
        {"erases", "N", "cut states beside each erase (1)", TakeCount, &o.plan.erases, 1000},
        {"recovery", "N", "the writer's states whose recovery is cut again (0)", TakeCount,
         &o.recovery, 100000},
        {"recovery-states", "M", "of each recovery's cut states, a sample of M (48; 0: all)",
         TakeCount, &o.recovery_states, 1000000},
        {"fill", "FILE", "the fill's \"NAME DIGEST kept|removed\" lines (none)", TakeText, &o.fill},
        {"seed", "S", "the cuts' and the samples' seed (1)", TakeSeed, &o.plan.seed}}},
  };
}

// flash_states check: the trace, the fill and the new profile read, each
// run planned and checked.
int RunCheck(Checker& checker, const std::vector<std::string>& operands) {
  checker.dir = operands[1];
  std::vector<Scenario> scenarios(operands.size() - 2);
  for (std::size_t k = 2; k < operands.size(); ++k) {
    if (!profile_check::ParseScenario(operands[k].c_str(), &scenarios[k - 2])) {
      std::fprintf(stderr, "flash_states: %s: not a run K:WRITER:OLD[:NEW]\n", operands[k].c_str());
      return 1;
    }
  }
  if (!checker.ReadGeometry() || !ReadTrace(operands[0], checker.geometry, &checker.log)) return 1;
  if (!checker.options.fill.empty()) {
    checker.fill_mark = FindMark(checker.log, "fill");
    if (checker.fill_mark < 0 || !ReadFill(checker.options.fill, &checker.fill)) {
      std::fprintf(stderr, "flash_states: %s: no fill digests, or no fill mark in the trace\n",
                   checker.options.fill.c_str());
      return 1;
    }
  }
  std::string error;
  if (!profile_check::LoadNew(checker.options.new_profile, &checker.expected, &error)) {
    std::fprintf(stderr, "flash_states: %s\n", error.c_str());
    return 1;
  }
  std::vector<Checker::Run> runs;
  for (const Scenario& scenario : scenarios) {
    Checker::Run run;
    if (checker.Plan(scenario, &run)) runs.push_back(std::move(run));
  }
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> by_place;  // run, state
  const std::vector<std::pair<std::size_t, std::size_t>> candidates =
      RecoveryCandidates(checker, runs, &by_place);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    std::set<std::size_t> recovered;
    for (const auto& candidate : candidates) {
      if (candidate.first == r) recovered.insert(candidate.second);
    }
    checker.Check(runs[r], recovered);
  }
  checker.ReportRecoveries(by_place);
  return checker.failures == 0 ? 0 : 2;
}

// One command of the table, its operands parsed.
int Run(const std::string& name, Arguments& a, const std::vector<std::string>& operands) {
  if (name == "probes") return Probes(operands[0]);
  if (name == "digests") return Digests(operands[0]);
  if (name == "snapshot") return Snapshot(a.geometry, operands[0], operands[1]);
  if (name == "matches") return Matches(a.geometry, a.marks, operands[0], operands[1]);
  if (name == "mark") {
    if (operands[0].empty() || operands[0].find('/') != std::string::npos) {
      std::fprintf(stderr, "flash_states: mark '%s': its text names a file of DIR: one name, no '/'\n",
                   operands[0].c_str());
      return 1;
    }
    return Mark(a.now, operands[0], operands[1], operands[2]);
  }
  return RunCheck(a.checker, operands);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  arguments.checker.expected.viewer = "/bin/cpld_show";
  const std::vector<command_line::Command> commands = Commands(&arguments);
  std::vector<std::string> operands;
  int status = 0;
  const command_line::Command* command =
      command_line::ParseCommandLine("flash_states", commands, argc, argv, &operands, &status);
  if (command == nullptr) return status;
  return Run(command->name, arguments, operands);
}
