// SPDX-License-Identifier: MIT
#include "show/show_command.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "keyed_values/keyed_values.h"
#include "param_store/cpld_param.h"
#include "program_start/program_start.h"
#include "program_start/usage_error.h"
#include "show/profile_decoder.h"
#include "show/profile_forms.h"

namespace {

// Runs the viewer from a command line: it parses the options, loads the profile, prints the chosen
// form and returns the exit status. ParseCommand either ends the run with a status or fills a
// Command that RunShow acts on. RunShow then reads the expected values, if any, before the
// profile, so that a bad values file and a bad profile can both be reported in one JSON object.
// Most results leave through Finish, which turns a failed write into status 2.
constexpr int kClean = 0;
constexpr int kFindings = 1;
constexpr int kUnreadable = 2;

// kJson stands for --json alone. Together with --expect the form is kExpect and Command::json is
// set, whichever option came first.
enum class Form { kReport, kValues, kAnswers, kGet, kExpect, kJson };

struct Command {
  Form form = Form::kReport;
  bool form_given = false;
  bool json = false;  // --json, alone or with --expect
  bool quiet = false;  // nothing on standard output: the status says it
  bool profile_given = false;
  const char* path = nullptr;
  const char* operand = nullptr;  // the value of --expect
  // --get's names, in the order given, and their slots.
  static constexpr int kGetMax = 257;  // serialNum and every slot
  // Both arrays start uninitialized; only the first get_count entries are valid, and a name and
  // its slot share one index.
  const char* get_names[kGetMax];
  std::uint32_t get_slots[kGetMax];
  int get_count = 0;
};

constexpr char kProgram[] = "cpld_show";

void PrintHelp(const char* default_path, std::FILE* out) {
  std::fprintf(out,
               "usage: cpld_show [--values | --answers | --json] [-p FILE | FILE|-]\n"
               "       cpld_show --get NAME [--get NAME...] [-p FILE | FILE|-]\n"
               "       cpld_show --expect VALUES_FILE [--json] [-p FILE | FILE|-]\n"
               "       cpld_show -q [--expect VALUES_FILE] [-p FILE | FILE|-]\n"
               "       cpld_show --names | -h | -V\n"
               "\n"
               "Reads a camera hardware profile (default %s; - reads standard\n"
               "input), explains it and judges it. It never writes the file.\n"
               "\n"
               "  (no option)           the header, each record with its meaning, the bytes\n"
               "                        after the records, the first 20 findings, a verdict\n"
               "      --values          serialNum=<v>, then NAME=<v> for each named slot\n"
               "                        and SLOT_<n>=<v> for any other slot that is set;\n"
               "                        cpld_setup --values - writes them back\n"
               "      --answers         the answers, one a question, that make cpld_setup\n"
               "                        write this profile again\n"
               "      --json            one JSON object with the same keys whatever happens:\n"
               "                        version, file, verdict, error, serialNum, values,\n"
               "                        every finding, the records, and with --expect\n"
               "                        asExpected, mismatches and expectError\n"
               "      --get NAME        the value of NAME alone (serialNum, a slot name or\n"
               "                        SLOT_<n>), as --values writes it; 0 when not set;\n"
               "                        given again, NAME=<v> for each, in that order\n"
               "      --expect VALUES_FILE  compare with the values the file lists (the\n"
               "                        --values form; names left out are not compared; -\n"
               "                        reads standard input); prints NAME: expected X,\n"
               "                        found Y for each difference; with --json, in the\n"
               "                        object's asExpected and mismatches\n"
               "      --names           every name a values file takes, a line each, with the\n"
               "                        codes the prompts offer for it, as values are keyed\n"
               "  -q, --quiet           print nothing on standard output: the status says it\n"
               "  -p, --profile FILE    the profile to read, as FILE\n"
               "  -h, --help            print this help\n"
               "  -V, --version         print the version\n"
               "\n"
               "--values lists every name, man 5 CPLD.conf the codes each takes.\n"
               "Exit status: 0 the profile reads completely and has no findings (--expect:\n"
               "every value as expected; --get: the value is printed); 1 it reads, with\n"
               "findings (--expect: differences); 2 it cannot be read, the values file is\n"
               "not valid, or the command line is wrong.\n",
               default_path);
}

// Must come after the last write to out. The given status survives only if the flush works and no
// earlier write failed.
int Finish(std::FILE* out, int status) {
  if (std::fflush(out) == 0 && !std::ferror(out)) return status;
  std::fprintf(stderr, "cpld_show: writing standard output failed: %s\n", std::strerror(errno));
  return kUnreadable;
}

// The short options both programs take, and -q.
constexpr char kShowShortOptions[] = "-:hVp:q";

enum Option {
  kValuesOption = 256,
  kAnswersOption,
  kJsonOption,
  kGetOption,
  kExpectOption,
  kNamesOption
};

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"profile", required_argument, nullptr, 'p'},
    {"values", no_argument, nullptr, kValuesOption},
    {"answers", no_argument, nullptr, kAnswersOption},
    {"json", no_argument, nullptr, kJsonOption},
    {"get", required_argument, nullptr, kGetOption},
    {"expect", required_argument, nullptr, kExpectOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"names", no_argument, nullptr, kNamesOption},
    {nullptr, 0, nullptr, 0},
};

// The form an option without a value of its own asks for (--expect's
// operand is the values file, --get's is taken apart); false for any other.
bool FormOf(int option, Form* pForm) {
  switch (option) {
    case kValuesOption:
      *pForm = Form::kValues;
      return true;
    case kAnswersOption:
      *pForm = Form::kAnswers;
      return true;
    case kJsonOption:
      *pForm = Form::kJson;
      return true;
    case kExpectOption:
      *pForm = Form::kExpect;
      return true;
    default:
      return false;
  }
}

// --get NAME: its name and slot, kept in order. Returns -1 once taken, or the
// exit status for a name that is none.
int TakeGet(const char* name, Command* pCommand) {
  Command& command = *pCommand;
  if (command.get_count == Command::kGetMax) {
    return UsageError(kProgram, "--get is given more than %d times", Command::kGetMax);
  }
  command.get_names[command.get_count] = name;
  if (FindKeyedName(name, &command.get_slots[command.get_count++])) return -1;
  char problem[kNameProblemMax];
  if (UnknownNameProblem(name, problem, sizeof problem)) {
    std::fprintf(stderr, "cpld_show: --get: %s\n", problem);  // ends with the name meant
    return kUnreadable;
  }
  return UsageError(kProgram, "--get: %s", problem);
}

// A form given, with its operand. --json may go with --expect, in either
// order, and --get may be given again; no other two forms meet. Returns -1
// once taken, or the usage error's status.
int TakeForm(Form form, const char* operand, Command* pCommand) {
  Command& command = *pCommand;
  const bool json_and_expect = command.form_given &&
                               (form == Form::kJson || form == Form::kExpect) &&
                               (command.form == Form::kJson || command.form == Form::kExpect) &&
                               form != command.form && !(form == Form::kJson && command.json);
  const bool gets = command.form_given && form == Form::kGet && command.form == Form::kGet;
  if (command.form_given && !json_and_expect && !gets) {
    return UsageError(kProgram,
                      "give at most one of --values, --answers, --json, --get and --expect "
                      "(--json may go with --expect, --get may be given again)");
  }
  command.json = command.json || form == Form::kJson;
  if (command.form_given && form == Form::kJson) return -1;
  command.form_given = true;
  command.form = form;
  command.operand = operand;
  return -1;
}

// --help, --version and --names print and end the run: their exit status,
// or -1 for any other option.
int PrintOnly(int option, const char* default_path, std::FILE* out) {
  switch (option) {
    case 'h':
      PrintHelp(default_path, out);
      break;
    case 'V':
      std::fprintf(out, "cpld_show %s\n", CPLD_PARAM_VERSION_STRING);
      break;
    case kNamesOption:
      PrintNames(out);
      break;
    default:
      return -1;
  }
  return Finish(out, kClean);
}

// Parses argv into *pCommand. Returns -1 to go on, or the exit status: after
// --help or --version, or a usage error.
int ParseCommand(int argc, char** argv, const char* default_path, std::FILE* out,
                 Command* pCommand) {
  Command& command = *pCommand;
  opterr = 0;  // every usage error is our one line
  optind = 0;  // a fresh scan, also for a second run in one process
  int c;
  while ((c = getopt_long(argc, argv, kShowShortOptions, kOptions, nullptr)) != -1) {
    Form form = Form::kReport;
    if (FormOf(c, &form)) {
      const int taken = TakeForm(form, optarg, &command);
      if (taken >= 0) return taken;
      continue;
    }
    const int printed = PrintOnly(c, default_path, out);
    if (printed >= 0) return printed;
    switch (c) {
      case 'p':
        if (command.profile_given) return UsageError(kProgram, "--profile is given twice");
        command.profile_given = true;
        if (command.path != nullptr) return UsageError(kProgram, "more than one FILE");
        command.path = optarg;
        continue;
      case 1:  // an operand: the FILE
        if (command.path != nullptr) return UsageError(kProgram, "more than one FILE");
        command.path = optarg;
        continue;
      case kGetOption: {
        int taken = TakeGet(optarg, &command);
        if (taken < 0) taken = TakeForm(Form::kGet, optarg, &command);
        if (taken >= 0) return taken;
        continue;
      }
      case 'q':
        command.quiet = true;
        continue;
      case ':':
        return RefusedOption(kProgram, argv, kOptions,
                             optopt == kGetOption      ? "a NAME"
                             : optopt == kExpectOption ? "a VALUES_FILE"
                                                       : "a FILE");
      default:
        return RefusedOption(kProgram, argv, kOptions, nullptr);
    }
  }
  if (optind < argc) {
    if (command.path != nullptr || optind + 1 < argc)
      return UsageError(kProgram, "more than one FILE");
    command.path = argv[optind];
  }
  if (command.path == nullptr) command.path = default_path;
  if (command.form == Form::kExpect && std::strcmp(command.operand, "-") == 0 &&
      std::strcmp(command.path, "-") == 0) {
    return UsageError(kProgram, "the values and the profile cannot both come from standard input");
  }
  return -1;
}

}  // namespace

namespace {

// One run of a parsed command line, its output on out.
// --get: one value alone, bare; several each after its name, as given. A
// value read from a file that is something else would pass for a camera's; a
// damaged profile still gives the values it holds.
int ShowGets(const Command& command, const Profile& profile, std::FILE* out) {
  char why[160];
  if (NotAProfile(profile, why, sizeof why)) {
    std::fprintf(stderr, "cpld_show: %s: %s: this does not look like a profile\n",
                 ProfileName(command.path), why);
    return kUnreadable;
  }
  for (int i = 0; i < command.get_count; ++i) {
    PrintValue(profile, command.get_slots[i],
               command.get_count > 1 ? command.get_names[i] : nullptr, out);
  }
  return Finish(out, kClean);
}

int Show(const Command& command, std::FILE* out) {
  KeyedValues expected;
  // A values file that cannot be used fails the comparison; with --json the
  // object still says what the profile holds, and why the values could not
  // be used, as standard error says it.
  const bool expected_read =
      command.form != Form::kExpect ||
      ReadKeyedValuesFile(kProgram, command.operand, stdin, KeyedFile::kExpectations, &expected);
  if (!expected_read && !command.json) return kUnreadable;
  JsonExpectation expectation;
  expectation.asked = command.form == Form::kExpect;
  expectation.expected = expectation.asked && expected_read ? &expected : nullptr;
  expectation.error = expected_read ? nullptr : LastKeyedValuesProblem();
  static Profile profile;
  char error[PATH_MAX + 256];  // the whole name, and the reason after it
  if (!LoadProfile(command.path, &profile, error, sizeof error)) {
    std::fprintf(stderr, "cpld_show: %s\n", error);
    if (command.json) PrintJson(command.path, nullptr, error, expectation, out);
    // The status is the same either way; the line above is the one failure.
    std::fflush(out);
    return kUnreadable;
  }
  if (!expected_read) {
    PrintJson(command.path, &profile, nullptr, expectation, out);
    Finish(out, kUnreadable);
    return kUnreadable;
  }
  // The verdict is the same in every form but --get and --expect.
  const int verdict = Verdict(profile);
  switch (command.form) {
    case Form::kReport:
      PrintReport(command.path, profile, out);
      break;
    case Form::kValues:
      PrintValues(profile, out);
      break;
    case Form::kAnswers:
      PrintAnswers(command.path, profile, out);
      break;
    case Form::kJson:
      PrintJson(command.path, &profile, nullptr, expectation, out);
      break;
    case Form::kGet:
      return ShowGets(command, profile, out);
    case Form::kExpect: {
      const int differences = command.json
                                  ? PrintJson(command.path, &profile, nullptr, expectation, out)
                                  : PrintDifferences(profile, expected, out);
      return Finish(out, differences == 0 ? kClean : kFindings);
    }
  }
  return Finish(out, verdict == 0 ? kClean : kFindings);
}

}  // namespace

int RunShow(int argc, char** argv, const char* default_path, std::FILE* out) {
  Command command;
  const int status = ParseCommand(argc, argv, default_path, out, &command);
  if (status >= 0) return status;
  if (!command.quiet) return Show(command, out);
  std::FILE* nowhere = OpenNowhere();
  if (nowhere == nullptr) {
    std::fprintf(stderr, "cpld_show: --quiet: %s\n", std::strerror(errno));
    return kUnreadable;
  }
  const int quiet_status = Show(command, nowhere);
  std::fclose(nowhere);  // nothing was kept to lose
  return quiet_status;
}
