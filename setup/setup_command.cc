// SPDX-License-Identifier: MIT
#include "setup/setup_command.h"

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "keyed_values/keyed_values.h"
#include "param_store/coding.h"
#include "param_store/cpld_param.h"
#include "param_store/profile_format.h"
#include "param_store/profile_judgement.h"
#include "param_store/profile_lock.h"
#include "program_start/program_start.h"
#include "profile_codes/slot_table.h"
#include "program_start/usage_error.h"
#include "setup/setup_dialogue.h"

namespace {

// Exit statuses. The dialogue has 0, 2 and 255 alone, as it always had;
// --set, --values and --check say more.
constexpr int kWritten = 0;     // written (or nothing to change, or checked) and shown
constexpr int kUsageError = 2;  // nothing written: bad usage or input
constexpr int kLockBusy = 3;    // nothing written: another writer kept the lock
constexpr int kRefused = 4;     // nothing written: refused, or the store failed
constexpr int kNotShown = 5;    // the new profile is in place, but reading it back failed
constexpr int kFailed = 255;    // the dialogue's failure; standard output lost

// More NAME=VALUE words than there are names (serialNum and 255 slots):
// some name is given twice.
constexpr int kPairsMax = 256;

enum class Mode { kDialogue, kSet, kValues };

// A status of the keyed modes, as the dialogue gives it.
int Status(Mode mode, int status) { return mode == Mode::kDialogue ? kFailed : status; }

struct Command {
  Mode mode = Mode::kDialogue;
  bool check = false;
  bool quiet = false;  // nothing on standard output but --help and --version
  bool replace = false;       // a whole write replaces a file that is not a profile
  bool print_values = false;  // the values form read back, not the changes
  const char* profile = nullptr;
  const char* values_file = nullptr;
  long wait_ms = -1;             // --wait's, or the store's own
  const char* pairs[kPairsMax];  // --set's NAME=VALUE words, in order
  int pair_count = 0;
};

constexpr char kProgram[] = "cpld_setup";

// The longest --wait: an hour.
constexpr long kWaitMaxSeconds = 3600;

void PrintHelp(std::FILE* out) {
  std::fprintf(out,
               "usage: cpld_setup [-q] [-p FILE] [--wait SECONDS] [--replace]\n"
               "       cpld_setup [OPTION...] [--check] [--print-values] --set NAME=VALUE...\n"
               "       cpld_setup [OPTION...] [--check] [--print-values] [--replace]\n"
               "                  --values FILE|- [--set NAME=VALUE...]\n"
               "       cpld_setup -h | -V\n"
               "\n"
               "  (no option)          ask the questions, write %s, show it\n"
               "  -p, --profile FILE   write FILE instead\n"
               "  --set NAME=VALUE...  change these values of the profile there is\n"
               "  --values FILE|-      write a whole profile from a values file\n"
               "  --check              print what would be written, and stop\n"
               "  --replace            replace a file that is not a profile\n"
               "  --print-values       print the values read back, not what changed\n"
               "  --wait SECONDS       wait up to SECONDS (0-3600, not 10) for the lock\n"
               "  -q, --quiet          print nothing on standard output\n"
               "  -h, --help           print this help\n"
               "  -V, --version        print the version\n"
               "NAME: serialNum, a slot name or SLOT_<n> (cpld_show --values lists them,\n"
               "man 5 CPLD.conf their codes); VALUE: signed decimal or 0x hexadecimal.\n"
               "Exit status: 0 written (or nothing to change) and shown; 2 nothing written:\n"
               "bad usage or input; 3 nothing written: the lock stayed busy; 4 nothing\n"
               "written: refused, or the store failed; 5 in place, but not synced, read\n"
               "back or shown; 255 the questions' run failed, or standard output.\n",
               CPLDParamDefaultFile());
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
int FinishSummary(Mode mode, std::FILE* out, const char* path) {
  const int error = OutputError(out);
  if (error == 0) return kWritten;
  std::fprintf(stderr,
               "cpld_setup: writing the summary to standard output failed: %s; the new profile "
               "is in place in %s\n",
               std::strerror(error), path);
  return Status(mode, kNotShown);
}

// The file the store's last error of this run names, as the store tells it:
// the profile, or its staging file beside it; empty when it names none.
char g_store_file[PATH_MAX];

// The store's lines go to stderr, as they would without a handler; the file
// an error names is kept for the reason line after it.
void KeepStoreLine(void*, int level, const char* line) {
  std::fprintf(stderr, "%s\n", line);
  if (level != CPLD_PARAM_LOG_ERROR) return;
  const char* file = CPLDParamLogFile();
  std::snprintf(g_store_file, sizeof g_store_file, "%s", file != nullptr ? file : "");
}

// The reason, in words a person can act on where errno's own would mislead.
const char* StoreReason(int error) {
  switch (error) {
    case ETIMEDOUT:
      return "another writer held the lock";
    case ENODATA:
      return "the file ends before its header or records";
    default:
      return std::strerror(error);
  }
}

// After the store's own line, which names the step that failed: the file
// that failed and why, for a person. A piped dialogue leaves it out: a script
// reading the dialogue gets the store's line alone, as it always has; at a
// terminal a person reads the reason too. Returns status, as the mode gives
// it.
int StoreFailed(Mode mode, const char* path, int status) {
  const int error = errno;
  if (mode == Mode::kDialogue && isatty(STDERR_FILENO) != 1) return kFailed;
  const char* file = g_store_file[0] != '\0' ? g_store_file : path;
  std::fprintf(stderr, "cpld_setup: %s: %s\n", file, StoreReason(error));
  return Status(mode, status);
}

// Closes the lock after a failure the store has reported, keeping its reason.
int StoreFailedUnlocking(Mode mode, const char* path, int lock, int status) {
  ReleaseCPLDParamLock(lock);
  return StoreFailed(mode, path, status);
}

// Whether path can take a profile: its last part must name a file, and the
// staging file beside it (path with ".new" added) must fit a name, as the
// store's rules have it, and fit its directory (where the store would write
// in place). Prints the usage line and returns false when not.
bool UsableProfilePath(const char* path) {
  if (CPLDParamPathNamesNoFile(path)) {
    UsageError(kProgram, "--profile \"%s\" names no file", path);
    return false;
  }
  const char* last = std::strrchr(path, '/');
  last = last == nullptr ? path : last + 1;
  if (std::strlen(last) + sizeof kCPLDParamStagingSuffix - 1 > NAME_MAX ||
      CPLDParamPathTooLong(path)) {
    UsageError(kProgram,
               "--profile \"%s\": the name is too long for its staging file (the name with "
               "\".new\" added) beside it",
               path);
    return false;
  }
  return true;
}

enum Option {
  kSetOption = 256,
  kValuesOption,
  kCheckOption,
  kWaitOption,
  kReplaceOption,
  kPrintValuesOption
};

// The short options both programs take, and -q.
constexpr char kSetupShortOptions[] = "-:hVp:q";

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"profile", required_argument, nullptr, 'p'},
    {"quiet", no_argument, nullptr, 'q'},
    {"set", required_argument, nullptr, kSetOption},
    {"values", required_argument, nullptr, kValuesOption},
    {"check", no_argument, nullptr, kCheckOption},
    {"wait", required_argument, nullptr, kWaitOption},
    {"replace", no_argument, nullptr, kReplaceOption},
    {"print-values", no_argument, nullptr, kPrintValuesOption},
    {nullptr, 0, nullptr, 0},
};

// --wait's SECONDS, whole and decimal, in milliseconds; -1 when it is not one
// from 0 to kWaitMaxSeconds.
long WaitMs(const char* text) {
  long seconds = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9' || seconds > kWaitMaxSeconds) return -1;
    seconds = seconds * 10 + (*at - '0');
  }
  return text[0] == '\0' || seconds > kWaitMaxSeconds ? -1 : seconds * 1000;
}

// The switch an option without a value turns on, or null for any other.
bool* FlagOf(int option, Command* pCommand) {
  switch (option) {
    case 'q':
      return &pCommand->quiet;
    case kCheckOption:
      return &pCommand->check;
    case kReplaceOption:
      return &pCommand->replace;
    case kPrintValuesOption:
      return &pCommand->print_values;
    default:
      return nullptr;
  }
}

int BadWait(const char* text) {
  return UsageError(kProgram, "--wait needs SECONDS from 0 to %ld, not \"%s\"", kWaitMaxSeconds,
                    text);
}

// A word of the command line: --set's, up to the next option, or one that
// belongs nowhere. Returns -1 once taken, or the usage error's status.
int TakeWord(const char* word, bool in_set, Command* pCommand) {
  if (!in_set) {
    return UsageError(kProgram, "unexpected argument \"%s\" (answers come on standard input)",
                      word);
  }
  if (pCommand->pair_count == kPairsMax) {
    return UsageError(kProgram, "more than %d NAME=VALUE words", kPairsMax);
  }
  pCommand->pairs[pCommand->pair_count++] = word;
  return -1;
}

// Whether the options given go together, and the profile's path can take
// one. Returns -1 when they do, or the usage error's status.
int CheckOptionsMeet(const Command& command) {
  if (command.check && command.mode == Mode::kDialogue) {
    return UsageError(kProgram, "--check needs --set or --values");
  }
  if (command.print_values && command.mode == Mode::kDialogue) {
    return UsageError(kProgram, "--print-values needs --set or --values");
  }
  if (command.replace && command.mode == Mode::kSet) {
    return UsageError(kProgram, "--replace goes with --values or the questions");
  }
  if (command.profile != nullptr && !UsableProfilePath(command.profile)) return kUsageError;
  return -1;
}

// Parses argv into *pCommand. Returns -1 to go on, or the exit status: after
// --help or --version, or a usage error.
int ParseCommand(int argc, char** argv, std::FILE* out, Command* pCommand) {
  Command& command = *pCommand;
  opterr = 0;  // every usage error is our one line
  optind = 0;  // a fresh scan, also for a second run in one process
  bool in_set = false;  // words now are --set's NAME=VALUE words
  int c;
  while ((c = getopt_long(argc, argv, kSetupShortOptions, kOptions, nullptr)) != -1) {
    if (c != 1) in_set = false;
    if (bool* flag = FlagOf(c, &command)) {
      *flag = true;
      continue;
    }
    switch (c) {
      case 'h':
        PrintHelp(out);
        return Finish(out);
      case 'V':
        std::fprintf(out, "cpld_setup %s\n", CPLD_PARAM_VERSION_STRING);
        return Finish(out);
      case 'p':
        if (command.profile != nullptr) return UsageError(kProgram, "--profile is given twice");
        command.profile = optarg;
        break;
      case kSetOption:
        if (optarg[0] == '-') {
          return UsageError(kProgram, "--set needs NAME=VALUE, not \"%s\"", optarg);
        }
        if (command.mode != Mode::kValues) command.mode = Mode::kSet;
        in_set = true;
        c = 1;  // its operand is its first word
        break;
      case kValuesOption:
        if (command.mode == Mode::kValues) return UsageError(kProgram, "--values is given twice");
        command.mode = Mode::kValues;
        command.values_file = optarg;
        break;
      case kWaitOption:
        if (command.wait_ms >= 0) return UsageError(kProgram, "--wait is given twice");
        command.wait_ms = WaitMs(optarg);
        if (command.wait_ms < 0) return BadWait(optarg);
        break;
      case 1:
        break;
      case ':':
        return RefusedOption(kProgram, argv, kOptions,
                             optopt == kSetOption      ? "NAME=VALUE"
                             : optopt == kValuesOption ? "a FILE (- for standard input)"
                             : optopt == kWaitOption   ? "SECONDS"
                                                       : "a FILE");
      default:
        return RefusedOption(kProgram, argv, kOptions, nullptr);
    }
    if (c != 1) continue;
    const int taken = TakeWord(optarg, in_set, &command);
    if (taken >= 0) return taken;
  }
  // After "--": no word is taken.
  if (optind < argc) return TakeWord(argv[optind], false, &command);
  return CheckOptionsMeet(command);
}

// --set's change of the profile it has read.
void ApplyKeyed(CPLDParam* pTable, std::int32_t* pSerialNum, const KeyedValues& keyed) {
  for (std::size_t slot = 0; slot < pTable->size(); ++slot) {
    if (keyed.slot_given[slot]) (*pTable)[slot] = keyed.table[slot];
  }
  if (keyed.serialNum_given) *pSerialNum = keyed.serialNum;
}

// Whether the directory that would hold path is there. The command line has
// made sure that path is short enough.
bool DirectoryIsThere(const char* path) {
  char dir[PATH_MAX];
  CPLDParamDirectoryOf(path, dir);
  struct stat st;
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// The profile a keyed write changes, as it was: its values (all 0 when there
// was none, or none that reads), and its bytes, when it is a regular file
// that could be a profile (else size is 0, which no profile has).
struct Before {
  bool profile;  // a profile was there, and read as one
  CPLDParam table;
  std::int32_t serialNum;
  unsigned char bytes[profile_format::kMaxProfileSize + 1];
  std::size_t size;
  std::size_t judged;  // of a regular file's bytes, those judged: a profile's worth at most
};

// One run's, kept off the stack (a profile and then some); zero at start, so
// that no guard or constructor of the C++ runtime's is needed.
Before g_before;

void ForgetBefore() {
  g_before.profile = false;
  g_before.size = 0;
  g_before.judged = 0;
}

// What the file at path is, as the viewer judges it: a profile (perhaps a
// damaged one), something else, or a file that cannot be read to tell. A
// regular file is read as far as a profile goes, a device as far as tells
// whether it is far larger than one (a mistyped -p naming a disk). Nothing
// there, and a FIFO or socket, are left for the store.
enum class Judged { kProfile, kNotAProfile, kUnreadable };

Judged JudgeFileAt(const char* path, char* why, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Judged::kProfile;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::snprintf(why, size, "%s", std::strerror(errno));
    if (fd >= 0) close(fd);  // read only: nothing to lose
    return Judged::kUnreadable;
  }
  const bool device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !device) {
    close(fd);
    return Judged::kProfile;
  }
  unsigned char* const bytes = g_before.bytes;
  constexpr std::size_t kBytes = profile_format::kMaxProfileSize;
  unsigned char beyond[4096];
  unsigned long long total = 0;
  const unsigned long long limit = device ? kNotAProfileAbove + 1 : kBytes;
  int error = 0;
  while (total < limit) {
    unsigned char* into = total < kBytes ? bytes + total : beyond;
    std::size_t room = total < kBytes ? kBytes - static_cast<std::size_t>(total) : sizeof beyond;
    if (room > limit - total) room = static_cast<std::size_t>(limit - total);
    const ssize_t n = read(fd, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) error = errno;
    if (n <= 0) break;  // a device with nothing to read now is judged by what it gave
    total += static_cast<unsigned long long>(n);
  }
  close(fd);  // read only: nothing to lose
  if (error != 0) {
    std::snprintf(why, size, "%s", std::strerror(error));
    return Judged::kUnreadable;
  }
  const std::size_t got = total < kBytes ? static_cast<std::size_t>(total) : kBytes;
  const unsigned long long file_size = device ? total : static_cast<unsigned long long>(st.st_size);
  // A regular file's bytes are kept: a write may leave them as they are.
  g_before.size = !device && file_size == got ? got : 0;
  g_before.judged = device ? 0 : got;
  // The table judged is the one a --set changes (ReadBefore).
  return NotAProfile(bytes, got, file_size, why, size, &g_before.table, &g_before.serialNum)
             ? Judged::kNotAProfile
             : Judged::kProfile;
}

// " -p" and FILE when the command line named the profile, for a next step
// that names it too.
const char* DashP(const Command& command) { return command.profile != nullptr ? " -p " : ""; }
const char* ProfileGiven(const Command& command) {
  return command.profile != nullptr ? command.profile : "";
}

// Refuses a file at path that is not a profile, saying why, what the run
// only writes over, and what to do next; and, when unreadable_refused, one
// that cannot be read to tell (a whole write would replace it unread; --set's
// own read reports it). --replace lets a whole write replace either.
bool LooksLikeAProfile(const Command& command, const char* path, const char* only,
                       bool unreadable_refused) {
  char why[160];
  const Judged judged = JudgeFileAt(path, why, sizeof why);
  if (command.replace) return true;
  switch (judged) {
    case Judged::kProfile:
      return true;
    case Judged::kUnreadable:
      if (!unreadable_refused) return true;
      break;
    case Judged::kNotAProfile:
      break;
  }
  std::fprintf(stderr, "cpld_setup: %s %s: %s; %s: nothing written (", path,
               judged == Judged::kNotAProfile ? "does not look like a profile"
                                              : "cannot be read to tell whether it is a profile",
               why, only);
  if (command.mode == Mode::kSet) {
    std::fprintf(stderr,
                 "to write a whole profile over it: cpld_setup%s%s --replace --values FILE)\n",
                 DashP(command), ProfileGiven(command));
  } else {
    std::fputs("to replace it all the same, give --replace too)\n", stderr);
  }
  return false;
}

// Whether the device at path is a terminal.
bool IsTerminal(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const bool terminal = fd >= 0 && isatty(fd) == 1;
  if (fd >= 0) close(fd);  // read only: nothing to lose
  return terminal;
}

// --set changes a profile. With none there it says how a first one is
// written rather than let the store's reader fail on it; and a file that
// cannot hold one, or does not look like one (a mistyped -p), is left alone
// rather than replaced.
bool ProfileToChange(const Command& command, const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno != ENOENT || !DirectoryIsThere(path)) return true;  // the store says why
    std::fprintf(stderr,
                 "cpld_setup: %s holds no profile yet, and --set only changes one; write a first "
                 "one with the eleven questions (cpld_setup%s%s) or from a whole values file "
                 "(cpld_setup%s%s --values FILE)\n",
                 path, DashP(command), ProfileGiven(command), DashP(command),
                 ProfileGiven(command));
    return false;
  }
  // Reading a FIFO waits for a writer, and a terminal for a person, under
  // the writers' lock; writing either back cannot work.
  const bool stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  if (stream || (S_ISCHR(st.st_mode) && IsTerminal(path))) {
    std::fprintf(stderr,
                 "cpld_setup: %s is %s, which holds no profile to change: nothing written "
                 "(give the profile's own file with -p)\n",
                 path, stream ? "a FIFO or a socket" : "a terminal");
    return false;
  }
  return LooksLikeAProfile(command, path, "--set only changes one", false);
}

// A whole write at a path someone typed replaces a profile, damaged or not
// (that is how a camera is repaired), but not a file that is something else
// (a mistyped -p) unless --replace says so, nor ever the values file it reads
// (values, when known).
bool ProfileToReplace(const Command& command, const char* path, const struct stat* values) {
  struct stat st;
  if (stat(path, &st) != 0) return true;  // none yet, or the store says why
  if (values != nullptr && st.st_dev == values->st_dev && st.st_ino == values->st_ino) {
    std::fprintf(stderr,
                 "cpld_setup: %s is the values file this write reads: nothing written (copy the "
                 "values to a file of their own first)\n",
                 path);
    return false;
  }
  return LooksLikeAProfile(command, path, "a whole write replaces only a profile", true);
}

// Whether the run may write at path: --set only changes a profile, a whole
// write only replaces one. The dialogue on the built-in path writes over
// whatever is there, as it always has.
bool MayWrite(const Command& command, const char* path, const struct stat* values) {
  switch (command.mode) {
    case Mode::kSet:
      return ProfileToChange(command, path);
    case Mode::kValues:
      return ProfileToReplace(command, path, values);
    case Mode::kDialogue:
      return command.profile == nullptr || ProfileToReplace(command, path, nullptr);
  }
  return false;
}

// Whether writing table and serialNum would leave the file's bytes as they
// are.
bool Unchanged(const Before& before, const CPLDParam& table, std::int32_t serialNum) {
  static unsigned char after[profile_format::kMaxProfileSize];
  const std::size_t size = profile_format::EncodeProfile(table.data(), serialNum, after);
  return size == before.size && std::memcmp(after, before.bytes, size) == 0;
}

// Whether the regular file at path holds, byte for byte, what a write of
// table and serialNum leaves: after a failed write, whether the new profile
// is in place all the same (a sync of the directory failed after the
// rename). Reads as a judgement does, into g_before.
bool HoldsNow(const char* path, const CPLDParam& table, std::int32_t serialNum) {
  char why[160];
  ForgetBefore();
  const int error = errno;
  JudgeFileAt(path, why, sizeof why);
  errno = error;
  return Unchanged(g_before, table, serialNum);
}

// Syncs the profile that is already as this run would write it, and its
// directory (the locked one), as a write would have: an earlier run may have
// renamed it into place and then failed to sync. Says why when it fails.
bool SyncedAsIs(const char* path, int lock) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0 && fsync(lock) == 0;
  const int error = errno;
  if (fd >= 0) close(fd);  // read only: nothing to lose
  if (!synced) std::fprintf(stderr, "cpld_setup: %s: %s\n", path, std::strerror(error));
  return synced;
}

// What a keyed write did: the file, and each value that changed.
void ShowChanges(const char* path, const Before& before, const CPLDParam& table,
                 std::int32_t serialNum, std::FILE* out) {
  std::fprintf(out, "wrote %s%s\n", path, before.profile ? "" : ", where no profile was");
  PrintKeyedChanges(out, before.table, before.serialNum, table, serialNum);
}

// What the file holds, as the mode shows it: the dialogue's summary, the
// values form (--print-values), or what changed.
void Show(const Command& command, const char* path, const Before& before, const CPLDParam& table,
          std::int32_t serialNum, std::FILE* out) {
  if (command.mode == Mode::kDialogue) {
    PrintSummary(out, &table);
  } else if (command.print_values || command.check) {
    PrintKeyedValues(out, table, serialNum);
  } else {
    ShowChanges(path, before, table, serialNum, out);
  }
}

// Takes the profile there is into g_before, under the lock, from the bytes
// judged there (JudgeFileAt): what a --set changes, and what a whole write
// replaces, for what changed. A --set of anything but a whole profile is
// the store's to read, and to say why it cannot; a whole write takes such a
// file, damaged or not a regular file, as no profile.
bool ReadBefore(Mode mode, const char* path) {
  Before& before = g_before;
  before.profile = before.judged != 0 && WholeProfile(before.bytes, before.judged);
  if (before.profile) return true;
  before.table.fill(0);
  before.serialNum = 0;
  if (mode != Mode::kSet) return true;
  // A --set that fails shows nothing: what a failed read left is not used.
  before.profile = ReadCPLDParamFile(path, &before.table, &before.serialNum) == 0;
  return before.profile;
}

// What the run writes: the dialogue's answers or the values file's as they
// are, --set's on top of the profile there is.
void TableToWrite(Mode mode, const KeyedValues& keyed, CPLDParam* pTable,
                  std::int32_t* pSerialNum) {
  if (mode != Mode::kSet) return;
  *pTable = g_before.table;
  *pSerialNum = g_before.serialNum;
  ApplyKeyed(pTable, pSerialNum, keyed);
  (*pTable)[0] = 0;  // the writer never writes slot 0
}

// Under the writers' lock, from before a --set reads the profile it changes
// until the read-back, so that what is shown is this run's profile. What is
// there is judged again under the lock: it may have changed while this run
// waited.
int WriteAndShow(const Command& command, const char* path, const struct stat* values,
                 const KeyedValues& keyed, CPLDParam* pTable, std::int32_t serialNum,
                 std::FILE* out) {
  const Mode mode = command.mode;
  CPLDParam& table = *pTable;
  // Checked before the lock too: the lock needs the profile's directory.
  if (!MayWrite(command, path, values)) return Status(mode, kRefused);
  int lock = -1;
  if (LockCPLDParamFile(path, &lock) != 0) {
    return StoreFailed(mode, path, errno == ETIMEDOUT ? kLockBusy : kRefused);
  }
  ForgetBefore();  // as MayWrite finds it
  if (!MayWrite(command, path, values)) {
    ReleaseCPLDParamLock(lock);  // nothing was written: the lock guarded no change
    return Status(mode, kRefused);
  }
  const Before& before = g_before;
  if (mode != Mode::kDialogue && !ReadBefore(mode, path)) {
    return StoreFailedUnlocking(mode, path, lock, kRefused);
  }
  TableToWrite(mode, keyed, &table, &serialNum);
  if (mode != Mode::kDialogue && Unchanged(before, table, serialNum)) {
    if (!SyncedAsIs(path, lock)) {
      ReleaseCPLDParamLock(lock);
      return kRefused;
    }
    if (UnlockCPLDParamFile(path, lock) != 0) return StoreFailed(mode, path, kRefused);
    if (!command.print_values) {
      std::fprintf(out, "%s holds these values already: nothing written\n", path);
      return FinishSummary(mode, out, path);
    }
  } else {
    if (WriteCPLDParamFileLocked(path, lock, &table, serialNum) != 0) {
      const bool in_place = mode != Mode::kDialogue && HoldsNow(path, table, serialNum);
      return StoreFailedUnlocking(mode, path, lock, in_place ? kNotShown : kRefused);
    }
    // Show what the file holds, not what we meant to write.
    table.fill(0);
    serialNum = 0;
    if (ReadCPLDParamFile(path, &table, &serialNum) != 0) {
      return StoreFailedUnlocking(mode, path, lock, kNotShown);
    }
    if (UnlockCPLDParamFile(path, lock) != 0) return StoreFailed(mode, path, kNotShown);
  }
  Show(command, path, before, table, serialNum, out);
  return FinishSummary(mode, out, path);
}

// --check: what a run would write, with no lock taken and nothing written.
int CheckAndShow(const Command& command, const char* path, const struct stat* values,
                 const KeyedValues& keyed, CPLDParam* pTable, std::int32_t serialNum,
                 std::FILE* out) {
  ForgetBefore();
  if (!MayWrite(command, path, values)) return Status(command.mode, kRefused);
  if (command.mode == Mode::kSet && !ReadBefore(command.mode, path)) {
    return StoreFailed(command.mode, path, kRefused);
  }
  TableToWrite(command.mode, keyed, pTable, &serialNum);
  Show(command, path, g_before, *pTable, serialNum, out);
  return Finish(out);
}

// --set's NAME=VALUE words, each a name a values file takes and, for a
// named slot, a code the prompts offer.
bool TakeSetValues(const Command& command, KeyedValues* pValues) {
  for (int i = 0; i < command.pair_count; ++i) {
    if (!TakeKeyedValue("cpld_setup: --set", command.pairs[i], true, pValues)) {
      return false;
    }
  }
  return true;
}

// One run of a parsed command line.
int Run(const Command& command, std::FILE* in, std::FILE* out) {
  const char* path = command.profile != nullptr ? command.profile : CPLDParamDefaultFile();

  // Every answer or value is in, and checked, before the profile is touched.
  KeyedValues keyed;
  CPLDParam table{};
  std::int32_t serialNum = 0;
  struct stat source;  // the values file, which the write must not replace
  const struct stat* values = nullptr;
  switch (command.mode) {
    case Mode::kDialogue:
      // An operator answers nothing for a write that would be refused.
      if (!MayWrite(command, path, nullptr)) return Status(command.mode, kRefused);
      for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
        table[kNamedSlots[i].slot] = kNamedSlots[i].unasked;  // the questions fill in the rest
      }
      if (AskQuestions(in, out, &table, &serialNum) != 0) return kFailed;
      break;
    case Mode::kSet:
      if (!TakeSetValues(command, &keyed)) return kUsageError;
      break;
    case Mode::kValues: {
      if (!ReadKeyedValuesFile(kProgram, command.values_file, in, KeyedFile::kWholeProfile,
                               &keyed)) {
        return kUsageError;
      }
      if ((std::strcmp(command.values_file, "-") == 0 ? fstat(fileno(in), &source)
                                                      : stat(command.values_file, &source)) == 0) {
        values = &source;
      }
      // --set's values on top of the file's: each is checked as a values
      // file's is, so the whole is a profile the questions could write.
      KeyedValues overrides;
      if (!TakeSetValues(command, &overrides)) return kUsageError;
      ApplyKeyed(&keyed.table, &keyed.serialNum, overrides);
      table = keyed.table;
      serialNum = keyed.serialNum;
      break;
    }
  }
  if (command.check) return CheckAndShow(command, path, values, keyed, &table, serialNum, out);
  return WriteAndShow(command, path, values, keyed, &table, serialNum, out);
}

// Runs the command with its output on out, or nowhere with --quiet.
int RunTo(const Command& command, std::FILE* in, std::FILE* out) {
  if (!command.quiet) return Run(command, in, out);
  std::FILE* nowhere = OpenNowhere();
  if (nowhere == nullptr) {
    std::fprintf(stderr, "cpld_setup: --quiet: %s; nothing written\n", std::strerror(errno));
    return kFailed;
  }
  const int quiet_status = Run(command, in, nowhere);
  std::fclose(nowhere);  // nothing was kept to lose
  return quiet_status;
}

}  // namespace

int RunSetupCommand(int argc, char** argv, std::FILE* in, std::FILE* out) {
  Command command;
  const int status = ParseCommand(argc, argv, out, &command);
  if (status >= 0) return status;
  g_store_file[0] = '\0';
  CPLDParamSetLogHandler(KeepStoreLine, nullptr);
  const std::uint32_t store_wait =
      command.wait_ms >= 0 ? CPLDParamSetLockWait(static_cast<std::uint32_t>(command.wait_ms)) : 0;
  const int run_status = RunTo(command, in, out);
  if (command.wait_ms >= 0) CPLDParamSetLockWait(store_wait);
  CPLDParamSetLogHandler(nullptr, nullptr);
  return run_status;
}
