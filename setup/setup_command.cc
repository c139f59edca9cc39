// SPDX-License-Identifier: MIT
#include "setup/setup_command.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "param_store/cpld_param.h"
#include "param_store/profile_lock.h"
#include "setup/keyed_values.h"
#include "setup/setup_dialogue.h"

namespace {

constexpr int kWritten = 0;
constexpr int kUsageError = 2;
constexpr int kFailed = 255;

constexpr std::uint32_t kProjectCode = 3;

constexpr char kUsage[] =
    "usage: cpld_setup [--profile FILE] [--set NAME=VALUE... | --values FILE|-] | --help | "
    "--version";

enum class Mode { kDialogue, kSet, kValues };

struct Command {
  Mode mode = Mode::kDialogue;
  const char* profile = nullptr;
  const char* values_file = nullptr;
  char** pairs = nullptr;  // --set's NAME=VALUE arguments
  int pair_count = 0;
};

int UsageError(const char* problem, const char* arg) {
  std::fprintf(stderr, "cpld_setup: ");
  std::fprintf(stderr, problem, arg);
  std::fprintf(stderr, "; %s\n", kUsage);
  return kUsageError;
}

void PrintHelp(std::FILE* out) {
  std::fprintf(out,
               "%s\n"
               "Writes the camera's hardware profile (%s, or FILE), reads it back, prints it.\n"
               "  no option       the eleven questions; answers on standard input\n"
               "  --set           changes the named values of the profile\n"
               "  --values FILE   a whole profile, as cpld_show --values prints it\n"
               "NAME: serialNum, a slot name, or (--values) SLOT_<n>. VALUE: decimal or 0x\n"
               "hexadecimal; for a named slot, a code the prompts offer.\n"
               "Exit status: 0 written and shown; 2 wrong command line; 255 bad input\n"
               "(nothing written) or a store failure.\n",
               kUsage, CPLDParamDefaultFile());
}

// Help and version: nothing is written but the text.
int Finish(std::FILE* out) {
  const int error = OutputError(out);
  if (error == 0) return kWritten;
  std::fprintf(stderr, "cpld_setup: writing standard output failed: %s\n", std::strerror(error));
  return kFailed;
}

// The summary comes after the rename: a failure to show it must not read as
// if the profile were unchanged.
int FinishSummary(std::FILE* out, const char* path) {
  const int error = OutputError(out);
  if (error == 0) return kWritten;
  std::fprintf(stderr,
               "cpld_setup: writing the summary to standard output failed: %s; the new profile "
               "is in place in %s\n",
               std::strerror(error), path);
  return kFailed;
}

// Whether path can take a profile: its last part must name a file, and the
// staging file beside it (path with ".new" added) must fit a name. Prints
// the usage line and returns false when not.
bool UsableProfilePath(const char* path) {
  if (CPLDParamPathNamesNoFile(path)) {
    UsageError("--profile \"%s\" names no file", path);
    return false;
  }
  const char* last = std::strrchr(path, '/');
  last = last == nullptr ? path : last + 1;
  if (std::strlen(last) + sizeof ".new" - 1 > NAME_MAX ||
      std::strlen(path) + sizeof ".new" > PATH_MAX) {
    UsageError("--profile \"%s\": the name is too long for its staging file (the name with "
               "\".new\" added) beside it",
               path);
    return false;
  }
  return true;
}

// Parses argv into *pCommand, or returns the usage error's status.
int ParseCommand(int argc, char** argv, Command* pCommand) {
  Command& command = *pCommand;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool has_operand = i + 1 < argc;
    if (std::strcmp(arg, "--profile") == 0) {
      if (!has_operand) return UsageError("%s needs a FILE", arg);
      if (command.profile != nullptr) return UsageError("%s is given twice", arg);
      command.profile = argv[++i];
    } else if (std::strcmp(arg, "--values") == 0 || std::strcmp(arg, "--set") == 0) {
      if (command.mode != Mode::kDialogue) {
        return UsageError("%s: give one of --set and --values, once", arg);
      }
      if (arg[2] == 'v') {
        if (!has_operand) return UsageError("%s needs a FILE (- for standard input)", arg);
        command.mode = Mode::kValues;
        command.values_file = argv[++i];
      } else {
        command.mode = Mode::kSet;
        command.pairs = argv + i + 1;
        while (i + 1 < argc && argv[i + 1][0] != '-') {
          ++i;
          ++command.pair_count;
        }
        if (command.pair_count == 0) return UsageError("%s needs NAME=VALUE", arg);
      }
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return UsageError("unknown option \"%s\"", arg);
    } else {
      return UsageError("unexpected argument \"%s\" (answers come on standard input)", arg);
    }
  }
  if (command.profile != nullptr && !UsableProfilePath(command.profile)) return kUsageError;
  return kWritten;
}

// The values of a --values file, or of standard input for "-".
bool ReadValuesFile(const char* file, std::FILE* in, KeyedValues* pValues) {
  if (std::strcmp(file, "-") == 0) return ReadKeyedProfile("standard input", in, pValues);
  std::FILE* values = std::fopen(file, "r");
  if (values == nullptr) {
    std::fprintf(stderr, "cpld_setup: cannot open %s: %s\n", file, std::strerror(errno));
    return false;
  }
  const bool ok = ReadKeyedProfile(file, values, pValues);
  std::fclose(values);  // read only: nothing to lose
  return ok;
}

// --set's change of the profile it has read.
std::int32_t ApplyKeyed(CPLDParam* pTable, std::int32_t* pSerialNum, void* context) {
  const KeyedValues& keyed = *static_cast<const KeyedValues*>(context);
  for (std::size_t slot = 0; slot < pTable->size(); ++slot) {
    if (keyed.slot_given[slot]) (*pTable)[slot] = keyed.table[slot];
  }
  if (keyed.serialNum_given) *pSerialNum = keyed.serialNum;
  return 0;
}

// Under the writers' lock, from before a --set reads the profile it changes
// until the summary's read-back, so that the summary shows this run's profile.
int WriteAndShow(const Command& command, const char* path, KeyedValues* pKeyed,
                 CPLDParam* pTable, std::int32_t serialNum, std::FILE* out) {
  CPLDParam& table = *pTable;
  int lock = -1;
  if (LockCPLDParamFile(path, &lock) != 0) return kFailed;
  std::int32_t rc = command.mode == Mode::kSet
                        ? UpdateCPLDParamFileLocked(path, lock, ApplyKeyed, pKeyed)
                        : WriteCPLDParamFileLocked(path, lock, &table, serialNum);
  // Show what the file holds, not what we meant to write.
  table.fill(0);
  if (rc == 0) rc = ReadCPLDParamFile(path, &table, nullptr);
  if (rc != 0) {
    close(lock);  // the failure is reported; a second one from close adds nothing
    return kFailed;
  }
  if (UnlockCPLDParamFile(path, lock) != 0) return kFailed;
  PrintSummary(out, &table);
  return FinishSummary(out, path);
}

}  // namespace

int RunSetupCommand(int argc, char** argv, std::FILE* in, std::FILE* out) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintHelp(out);
      return Finish(out);
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fprintf(out, "cpld_setup %s\n", CPLD_PARAM_VERSION_STRING);
      return Finish(out);
    }
  }
  Command command;
  if (ParseCommand(argc, argv, &command) != kWritten) return kUsageError;
  const char* path = command.profile != nullptr ? command.profile : CPLDParamDefaultFile();

  // Every answer or value is in, and checked, before the profile is touched.
  KeyedValues keyed;
  CPLDParam table{};
  std::int32_t serialNum = 0;
  switch (command.mode) {
    case Mode::kDialogue:
      table[ARG_MODULE_PROJECT] = kProjectCode;
      if (AskQuestions(in, out, &table, &serialNum) != 0) return kFailed;
      break;
    case Mode::kSet:
      for (int i = 0; i < command.pair_count; ++i) {
        if (!TakeKeyedValue("cpld_setup: --set", command.pairs[i], false, &keyed)) return kFailed;
      }
      break;
    case Mode::kValues:
      if (!ReadValuesFile(command.values_file, in, &keyed)) return kFailed;
      table = keyed.table;
      serialNum = keyed.serialNum;
      break;
  }
  return WriteAndShow(command, path, &keyed, &table, serialNum, out);
}
