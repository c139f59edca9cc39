// SPDX-License-Identifier: MIT
// Every crash state of the profile writes that a log-writes log recorded,
// checked on the guest's own kernel. `crash_states --help` prints its
// commands and options, from the table below that parses them.
//
// check: for each run K:WRITER:OLD[:NEW] (OLD a
// profile file or "none", NEW the profile the run writes when not the --new
// one), the states between the log's marks start-K and end-K: every prefix,
// and the reorderings within each epoch. Each state is written to the block
// device SCRATCH (BASE, the disk before the log, plus the state's entries),
// mounted as ext4 on DIR (which replays its journal), and its DIR/CPLD.conf
// must be OLD or the new profile, byte for byte, with the viewer's --values
// agreeing. For the writer cpld_setup, every state that holds the last flush
// or FUA logged before the mark exit-K (the writer's last sync) must hold the
// new profile; any other writer (a control, which breaks the promise on
// purpose) is caught by a state that holds neither profile, or that holds
// exit-K and not the new one (its states are checked in order until one
// catches it). With --fsck, after each state's unmount e2fsck -fn on SCRATCH
// must find nothing amiss.
//
// The kernel's log of each state (read and cleared with klogctl) must hold
// no ext4 error; its ext4 warnings and journal lines are counted.
//
// Lines for the host start with "cpld: ", their fields name=value
// (report_line.h):
//   CRASH run writer old checked prefixes reordered olds news others caught planned
//       one run (planned: the states planned, every one checked for the
//       writer; for a control, those it took to catch it; others: a state
//       whose profile is neither, which for a control catches it)
//   CRASH-LOOKS fscked ext4_errors ext4_warnings
//       the states e2fsck checked, and the kernel's ext4 lines
// and, as text, CRASH-FAIL <what>.
// A log that cannot be read is one line on stderr and status 1, as is a
// command line that is not one of the usage's; a failed check, status 2.
#include <fcntl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crash_replay/command_line.h"
#include "crash_replay/log_replay.h"
#include "crash_replay/profile_check.h"
#include "crash_replay/report_line.h"

using namespace log_replay;
using profile_check::Expected;
using profile_check::LoadNew;
using profile_check::LoadOld;
using profile_check::ParseScenario;
using profile_check::ReadWhole;
using profile_check::Scenario;

namespace {

struct Options {
  std::string new_profile = "/data/new.conf";
  std::string fsck;  // e2fsck, or none
  PlanOptions plan;
};

// Runs argv, its output discarded; its exit status, or -1.
int Status(const std::vector<const char*>& argv) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Checker {
  Options options;
  std::string log_path, base_path, scratch_path, dir;
  Log log;
  int log_fd = -1;
  std::vector<unsigned char> base;
  Expected expected_new;  // the new profile, and the viewer
  int failures = 0;
  std::size_t fscked = 0, ext4_errors = 0, ext4_warnings = 0;
  std::string look;  // what the last state's e2fsck and kernel log found amiss, "" when nothing

  void Fail(const std::string& what) {
    std::printf("cpld: CRASH-FAIL %s\n", what.c_str());
    std::fflush(stdout);
    ++failures;
  }

  // Mounts image and says what its profile is: "old", "new", "neither: ..."
  // (some other content, or none), "unmountable: ...", or "error: ..." (the
  // check itself could not be made).
  std::string Classify(const std::vector<unsigned char>& image, const Expected& state) {
    look.clear();
    const int scratch = open(scratch_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (scratch < 0 || pwrite(scratch, image.data(), image.size(), 0) !=
                           static_cast<ssize_t>(image.size()) ||
        fsync(scratch) != 0) {
      if (scratch >= 0) close(scratch);
      return "error: the scratch disk cannot be written";
    }
    close(scratch);
    klogctl(5, nullptr, 0);  // SYSLOG_ACTION_CLEAR: this state's lines only
    if (mount(scratch_path.c_str(), dir.c_str(), "ext4", 0, "") != 0) {
      return std::string("unmountable: ") + std::strerror(errno);
    }
    std::string outcome = profile_check::Classify(dir + "/CPLD.conf", state);
    if (umount(dir.c_str()) != 0) {
      outcome = std::string("error: umount failed: ") + std::strerror(errno);
      return outcome;
    }
    // What the mount's journal replay left must be a consistent file
    // system, and the kernel must have logged no ext4 error.
    if (!options.fsck.empty()) {
      ++fscked;
      const int status = Status({options.fsck.c_str(), "-fn", scratch_path.c_str(), nullptr});
      if (status != 0) look = "e2fsck -fn found it amiss (status " + std::to_string(status) + ")";
    }
    std::string text(static_cast<std::size_t>(std::max(klogctl(10, nullptr, 0), 0)), '\0');
    const int got = klogctl(3, &text[0], static_cast<int>(text.size()));  // SYSLOG_ACTION_READ_ALL
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.find("EXT4-fs error") != std::string::npos) {
        ++ext4_errors;
        if (look.empty()) look = "the kernel logged: " + line;
      } else if (line.find("EXT4-fs warning") != std::string::npos ||
                 line.find("JBD2: ") != std::string::npos) {
        ++ext4_warnings;
      }
    }
    return outcome;
  }

  // The run's marks, its promise (for the writer, its last sync; for a
  // control, its exit) and its profiles; false after a CRASH-FAIL line.
  bool Plan(const Scenario& scenario, Expected* expected, std::vector<State>* states) {
    const long start = FindMark(log, "start-" + scenario.key);
    const long exit_mark = start < 0 ? -1 : FindMark(log, "exit-" + scenario.key, static_cast<std::size_t>(start));
    const long end = exit_mark < 0 ? -1 : FindMark(log, "end-" + scenario.key, static_cast<std::size_t>(exit_mark));
    if (end < 0) {
      Fail("scenario " + scenario.key + ": the log lacks its marks");
      return false;
    }
    const bool real = scenario.writer == "cpld_setup";
    const long last_sync =
        LastSync(log, static_cast<std::size_t>(start), static_cast<std::size_t>(exit_mark));
    if (real && last_sync < 0) {
      Fail("scenario " + scenario.key + ": no flush or FUA between the writer's start and exit");
    }
    *expected = expected_new;
    std::string error;
    if (!scenario.new_path.empty() && !LoadNew(scenario.new_path, expected, &error)) {
      Fail("scenario " + scenario.key + ": " + error);
      return false;
    }
    if (!LoadOld(scenario, expected)) {
      Fail("scenario " + scenario.key + ": cannot read " + scenario.old_path);
      return false;
    }
    *states = PlanStates(log, static_cast<std::size_t>(start), static_cast<std::size_t>(end),
                         options.plan, real ? last_sync : exit_mark);
    return true;
  }

  // What the states of a run came to.
  struct Counts {
    std::size_t prefixes = 0, reordered = 0, olds = 0, news = 0, others = 0;
    bool caught = false;
    bool held_sync = false;  // a state held the promised op
  };

  // Builds the state, classifies and judges it; false when it cannot be
  // built.
  bool CheckState(const Scenario& scenario, bool real, const State& state, Replay* replay,
                  const Expected& expected, Counts* counts) {
    const std::vector<unsigned char>* disk = nullptr;
    std::string error;
    if (!replay->Build(state, &disk, &error)) {
      Fail(error);
      return false;
    }
    ++(state.reordered() ? counts->reordered : counts->prefixes);
    const std::string outcome = Classify(*disk, expected);
    std::string where = "scenario " + scenario.key + " (" + scenario.writer + " over " +
                        scenario.old_path + "), " +
                        (state.reordered() ? "reordered state" : "prefix state") + " of " +
                        std::to_string(state.upto) + " entries";
    if (state.reordered()) where += " and " + std::to_string(state.extra.size()) + " more";
    ++(outcome == "old" ? counts->olds : outcome == "new" ? counts->news : counts->others);
    counts->held_sync = counts->held_sync || state.holds;
    const std::string broken = profile_check::Judge(real, state.holds, outcome, &counts->caught);
    if (!broken.empty()) Fail(where + broken);
    if (!look.empty()) Fail(where + ": " + look);
    return true;
  }

  // The promise: for the writer, the profile is new in every state that
  // holds its last sync (the last flush or FUA before its exit); for a
  // control, in every state that holds its exit. A control's states are
  // checked until one catches it.
  void Check(const Scenario& scenario) {
    const bool real = scenario.writer == "cpld_setup";
    Expected expected;
    std::vector<State> states;
    if (!Plan(scenario, &expected, &states)) return;
    Replay replay(log_fd, log, base);
    Counts counts;
    for (const State& state : states) {
      if (!real && counts.caught) break;
      if (!CheckState(scenario, real, state, &replay, expected, &counts)) return;
    }
    if (real && !counts.held_sync) {
      Fail("scenario " + scenario.key + ": no state holds the writer's last sync");
    }
    using report_line::Number;
    const std::size_t checked = counts.prefixes + counts.reordered;
    report_line::Print("CRASH", {{"run", scenario.key},
                                 {"writer", scenario.writer},
                                 {"old", scenario.old_path},
                                 Number("checked", checked),
                                 Number("prefixes", counts.prefixes),
                                 Number("reordered", counts.reordered),
                                 Number("olds", counts.olds),
                                 Number("news", counts.news),
                                 Number("others", counts.others),
                                 Number("caught", counts.caught ? 1 : 0),
                                 Number("planned", real ? states.size() : checked)});
  }
};

int List(const std::string& path) {
  Log log;
  std::string error;
  if (!ReadLog(path, &log, &error)) {
    std::fprintf(stderr, "crash_states: %s\n", error.c_str());
    return 1;
  }
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    const Entry& e = log.entries[i];
    std::printf("%zu %s%s%s%s%s %llu %llu %s\n", i, e.flags & kFlush ? "F" : "-",
                e.flags & kFua ? "U" : "-", e.flags & kDiscard ? "D" : "-",
                e.flags & kMark ? "M" : "-", e.flags & kMetadata ? "m" : "-",
                static_cast<unsigned long long>(e.sector),
                static_cast<unsigned long long>(e.nr_sectors), e.mark.c_str());
  }
  return 0;
}

std::vector<command_line::Command> Commands(Checker* checker) {
  using command_line::TakeCount;
  using command_line::TakeSeed;
  using command_line::TakeText;
  Options& o = checker->options;
  return {
      {"list", "LOG", 1, 1, "      each entry of LOG on a line: index, flags, sector, sectors, mark", {}},
      {"check", "LOG BASE SCRATCH DIR K:WRITER:OLD[:NEW]...", 5, SIZE_MAX,
       "      every crash state of each run K, written to SCRATCH, mounted on DIR and\n"
       "      judged",
       {{"new", "FILE", "the new profile (/data/new.conf)", TakeText, &o.new_profile},
        {"viewer", "PATH", "cpld_show (/bin/cpld_show)", TakeText, &checker->expected_new.viewer},
        {"every-subset-up-to", "E", "every subset of an epoch of at most E writes (8)", TakeCount,
         &o.plan.every_subset_up_to, kMaxEverySubset},
        {"sample", "N", "subsets drawn from a larger epoch (32)", TakeCount, &o.plan.sample, 1000000},
        {"seed", "S", "the draw's seed (1)", TakeSeed, &o.plan.seed},
        {"fsck", "PATH", "e2fsck, run with -fn on SCRATCH after each unmount (none)", TakeText,
         &o.fsck}}},
  };
}

// crash_states check: the log, the base disk and the new profile read, each
// run checked.
int RunCheck(Checker& checker, const std::vector<std::string>& operands) {
  checker.log_path = operands[0];
  checker.base_path = operands[1];
  checker.scratch_path = operands[2];
  checker.dir = operands[3];
  std::vector<Scenario> scenarios(operands.size() - 4);
  for (std::size_t k = 4; k < operands.size(); ++k) {
    if (!ParseScenario(operands[k].c_str(), &scenarios[k - 4])) {
      std::fprintf(stderr, "crash_states: %s: not a run K:WRITER:OLD[:NEW]\n", operands[k].c_str());
      return 1;
    }
  }
  std::string error;
  if (!ReadLog(checker.log_path, &checker.log, &error)) {
    std::fprintf(stderr, "crash_states: %s\n", error.c_str());
    return 1;
  }
  std::string base;
  bool exists = false;
  if (!ReadWhole(checker.base_path, &base, &exists) || !exists) {
    std::fprintf(stderr, "crash_states: cannot read %s\n", checker.base_path.c_str());
    return 1;
  }
  checker.base.assign(base.begin(), base.end());
  if (!LoadNew(checker.options.new_profile, &checker.expected_new, &error)) {
    std::fprintf(stderr, "crash_states: %s\n", error.c_str());
    return 1;
  }
  checker.log_fd = open(checker.log_path.c_str(), O_RDONLY | O_CLOEXEC);
  for (const Scenario& scenario : scenarios) checker.Check(scenario);
  close(checker.log_fd);
  using report_line::Number;
  report_line::Print("CRASH-LOOKS", {Number("fscked", checker.fscked),
                                     Number("ext4_errors", checker.ext4_errors),
                                     Number("ext4_warnings", checker.ext4_warnings)});
  return checker.failures == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Checker checker;
  checker.expected_new.viewer = "/bin/cpld_show";
  const std::vector<command_line::Command> commands = Commands(&checker);
  std::vector<std::string> operands;
  int status = 0;
  const command_line::Command* command =
      command_line::ParseCommandLine("crash_states", commands, argc, argv, &operands, &status);
  if (command == nullptr) return status;
  return std::strcmp(command->name, "list") == 0 ? List(operands[0]) : RunCheck(checker, operands);
}
