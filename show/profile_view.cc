// SPDX-License-Identifier: MIT
#include "show/profile_view.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "param_store/coding.h"
#include "profile_codes/code_meanings.h"

using namespace profile_format;

namespace {

// Loads a camera hardware profile, decodes it, prints it in one of three forms and turns its
// findings into the exit status. RunShow chooses the form and the path; LoadProfile gets the bytes
// through LoadFile and passes them to DecodeProfile, which fills the Profile that the printers and
// Findings then only read. A printer may run only after DecodeProfile returned kOk, because the
// records and the table are not filled before that. The record array keeps what the file says,
// record by record, while the table keeps the last value of a slot and drops slots outside it.
constexpr int kClean = 0;
constexpr int kFindings = 1;
constexpr int kUnreadable = 2;

// Taken from the table type itself, so the bounds checks below follow the table if its size
// changes.
constexpr std::size_t kSlotCount = CPLDParam().size();

// One byte more than any profile can use, to tell that more follows.
constexpr std::size_t kReadLimit = kMaxProfileSize + 1;

// How long a FIFO's writer may take to deliver the profile.
constexpr long long kFifoWaitMs = 5000;

// The monotonic clock keeps a change of the system time from stretching or cutting the FIFO wait.
// 12 s and 345678901 ns give 12345.
long long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// An empty range counts as zero, so a gap of no bytes between two header fields would pass.
bool AllZero(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Values are stored unsigned but shown signed: 0xffffffff prints as -1.
int Signed(std::uint32_t value) { return static_cast<int>(static_cast<std::int32_t>(value)); }

const char* Plural(unsigned long long n) { return n == 1 ? "" : "s"; }

// Whether bytes hold a whole profile as the store reads it: the header and
// every counted record.
bool WholeProfile(const unsigned char* bytes, std::size_t size) {
  // The size test must come first: it keeps the unsigned subtraction from wrapping and the count
  // from being read out of bytes that have not arrived. The division drops a partly received
  // record, and CountedRecords applies the same cap as the decoder.
  return size >= kHeaderSize &&
         (size - kHeaderSize) / kRecordSize >= CountedRecords(DecodeFixed32(bytes + kCountOffset));
}

// Reads at most kReadLimit bytes of path into buffer. *pMore is set when a
// FIFO may hold more after them. Prints one line and returns false when the
// file cannot be opened or read.
bool LoadFile(const char* path, unsigned char* buffer, std::size_t* pSize,
              unsigned long long* pFileSize, bool* pRegular, bool* pMore) {
  // O_NONBLOCK: a FIFO without a writer must not hang the viewer.
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "cpld_show: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  struct stat st;
  // If fstat fails, the file counts as neither regular nor a FIFO: it is read to its end, without
  // the wait for a first writer and without using st_size.
  const bool known = fstat(fd, &st) == 0;
  *pRegular = known && S_ISREG(st.st_mode);
  const bool fifo = known && S_ISFIFO(st.st_mode);
  *pMore = false;
  bool hung_up = false;  // a FIFO's writer came and went
  std::size_t size = 0;
  // One deadline covers the whole load, so a writer that delivers a few bytes at a time cannot
  // extend it.
  const long long deadline = NowMs() + kFifoWaitMs;
  while (size < kReadLimit) {
    const ssize_t n = read(fd, buffer + size, kReadLimit - size);
    if (n < 0 && errno == EINTR) continue;
    // A FIFO gives what its writer has written so far, and nothing before a
    // writer comes: wait for the rest of the profile, as the store would,
    // but within a bound.
    if ((n < 0 && errno == EAGAIN) || (n == 0 && fifo && size == 0 && !hung_up)) {
      // A writer may keep the FIFO open after its last byte. Once the counted records are here
      // there is no reason to wait for it, and the caller is told that the number of trailing
      // bytes is only a lower bound.
      if (WholeProfile(buffer, size)) {
        *pMore = true;
        break;
      }
      pollfd ready = {fd, POLLIN, 0};
      // The time left shrinks with each round: data after 3000 ms leaves 2000 ms for the rest. A
      // negative timeout would make poll wait forever, so poll is called only while time is left.
      const long long left = deadline - NowMs();
      const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0 && size > 0) break;  // the decoder says what is missing
      if (polled <= 0) {
        std::fprintf(stderr, "cpld_show: cannot read %s: no data within %lld seconds\n", path,
                     kFifoWaitMs / 1000);
        close(fd);
        return false;
      }
      // Waking without POLLIN means there is nothing to read, only a hangup. The flag makes the
      // next empty read end the loop at the n == 0 test instead of waiting again.
      hung_up = (ready.revents & POLLIN) == 0;
      continue;
    }
    if (n < 0) {
      std::fprintf(stderr, "cpld_show: cannot read %s: %s\n", path, std::strerror(errno));
      close(fd);
      return false;
    }
    // End of file; for a FIFO that has already delivered data, its writers have closed it.
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  // A regular file's size says how much follows what was read.
  *pFileSize = size;
  // The reported size is never below the bytes read, even if the file shrank meanwhile, so the
  // caller's unsigned file_size - size cannot wrap.
  if (*pRegular && static_cast<unsigned long long>(st.st_size) > size) {
    *pFileSize = static_cast<unsigned long long>(st.st_size);
  }
  close(fd);  // read-only: nothing to lose
  *pSize = size;
  return true;
}

// Loads and decodes path. Prints one line and returns false when it is not a
// readable profile.
bool LoadProfile(const char* path, Profile* pProfile) {
  // Static to keep it off the stack; each call overwrites it. Nothing in the decoded Profile
  // points into it.
  static unsigned char buffer[kReadLimit];
  std::size_t size = 0;
  unsigned long long file_size = 0;
  bool regular = false;
  bool more = false;
  if (!LoadFile(path, buffer, &size, &file_size, &regular, &more)) return false;
  std::uint32_t complete = 0;
  // DecodeProfile sets count before it reports missing records, which is why the message below can
  // use it. complete is set only in that case.
  switch (DecodeProfile(buffer, size, pProfile, &complete)) {
    case Decoded::kShortHeader:
      std::fprintf(stderr, "cpld_show: %s: %zu byte%s, shorter than the %zu-byte header\n", path,
                   size, Plural(size), kHeaderSize);
      return false;
    case Decoded::kMissingRecords:
      std::fprintf(stderr, "cpld_show: %s: the header counts %u records, but only %u %s complete",
                   path, static_cast<unsigned>(pProfile->count), static_cast<unsigned>(complete),
                   complete == 1 ? "is" : "are");
      // A file that is too short and still has the placeholder count was left by an unfinished
      // write, so the hint is added only here. Without missing records the same count is merely a
      // finding, see Findings.
      if (pProfile->count == kPlaceholderCount) {
        std::fprintf(stderr,
                     ": the last write was cut short; running cpld_setup again rewrites the "
                     "profile");
      }
      std::fprintf(stderr, "\n");
      return false;
    case Decoded::kOk:
      break;
  }
  // The decoder counted only trailing bytes inside the buffer. For a regular file this adds the
  // part that was not read; for anything else file_size equals size and nothing is added.
  pProfile->trailing += file_size - size;  // past the read limit
  // A full buffer leaves the end unknown unless the file is regular, where st_size gave the exact
  // number.
  pProfile->trailing_more = (size == kReadLimit && !regular) || more;
  return true;
}

// Lets one pass over the checks serve both the printed report and the bare count for the exit
// status, so the two cannot disagree.
struct FindingSink {
  std::FILE* out;  // null: count only
  int count;
};

// Counts before looking at out, so a null out changes only the printing. The attribute has the
// compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void Report(FindingSink* sink, const char* format, ...) {
  ++sink->count;
  if (sink->out == nullptr) return;
  std::fputs("finding: ", sink->out);
  va_list args;
  va_start(args, format);
  std::vfprintf(sink->out, format, args);
  va_end(args);
  std::fputc('\n', sink->out);
}

// Prints each finding as a line on out (none when out is null) and returns
// how many there are.
int Findings(const Profile& profile, std::FILE* out) {
  FindingSink sink = {out, 0};
  FindingSink* const findings = &sink;

  if (!profile.header_reserved_zero) Report(findings, "the header's reserved bytes are not all 0");
  // The placeholder is tested first because 255 is also a valid count and would pass the limit
  // test below. A count of 300 goes to the second branch and reports that 255 are read.
  if (profile.count == kPlaceholderCount) {
    Report(findings,
           "the count is 255, the placeholder that a write leaves until it finishes: this may "
           "be a write cut short over a longer profile (a complete profile of 255 records has it "
           "too)");
  } else if (profile.count > kMaxRecords) {
    Report(findings, "the count is %u, more than the %u records a profile holds; %u are read",
           static_cast<unsigned>(profile.count), static_cast<unsigned>(kMaxRecords),
           static_cast<unsigned>(kMaxRecords));
  }

  for (std::uint32_t i = 0; i < profile.records; ++i) {
    const ProfileRecord& record = profile.record[i];
    const unsigned number = static_cast<unsigned>(i + 1);
    const unsigned slot = static_cast<unsigned>(record.slot);
    // The order matters: SlotName is asked only about slots that lie inside the table, and a
    // record gets at most one finding from this chain.
    if (record.slot == 0) {
      Report(findings, "record %u names slot 0, which is never written", number);
    } else if (record.slot >= kSlotCount) {
      Report(findings, "record %u names slot %u, outside the table: readers skip it", number, slot);
    } else if (SlotName(record.slot) == nullptr) {
      Report(findings, "record %u names slot %u, which has no name", number, slot);
    }
    // Stops at the earliest match, so each repeat yields one finding: slots 5, 5, 5 report record
    // 2 after record 1 and record 3 after record 1. With at most 255 records the nested scan stays
    // small.
    for (std::uint32_t j = 0; j < i; ++j) {
      if (profile.record[j].slot == record.slot) {
        Report(findings, "record %u names slot %u again, after record %u: the later value wins",
               number, slot, static_cast<unsigned>(j + 1));
        break;
      }
    }
    // Compares only with the record just before: slots 3, 9, 4, 5 give one finding, at record 3.
    // Equal neighbours are left to the duplicate check above.
    if (i > 0 && record.slot < profile.record[i - 1].slot) {
      Report(findings,
             "record %u names slot %u after slot %u: the writer puts the records in ascending "
             "slot order",
             number, slot, static_cast<unsigned>(profile.record[i - 1].slot));
    }
    if (!record.reserved_zero)
      Report(findings, "record %u has reserved bytes that are not 0", number);
  }

  char words[64];
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    const NamedSlot& named = kNamedSlots[i];
    // Read from the table, not the records, so a repeated slot is judged by its winning value. A
    // slot stored as 0 looks the same as one never stored, and both count as not set.
    const std::uint32_t value = profile.table[named.slot];
    if (value == 0) {
      Report(findings, "%s (slot %u) is not set", named.name, static_cast<unsigned>(named.slot));
    } else if (!DescribeCode(named.slot, value, words, sizeof words)) {
      Report(findings, "%s (slot %u) holds %d, a code the prompts do not offer", named.name,
             static_cast<unsigned>(named.slot), Signed(value));
    }
  }
  return sink.count;
}

void PrintReport(const char* path, const Profile& profile, std::FILE* out) {
  std::fprintf(out, "profile: %s\n", path);
  std::fprintf(out, "serialNum: %d (%s)\n", static_cast<int>(profile.serialNum),
               profile.serialNum == 0 ? "off" : "on");
  // The raw count from the header; the loop below stops at the capped number, so fewer lines may
  // follow.
  std::fprintf(out, "records: %u\n", static_cast<unsigned>(profile.count));
  char words[64];
  for (std::uint32_t i = 0; i < profile.records; ++i) {
    const ProfileRecord& record = profile.record[i];
    const char* name = SlotName(record.slot);
    if (name == nullptr) name = record.slot < kSlotCount ? "(no name)" : "(outside the table)";
    const bool offered =
        name[0] != '(' && DescribeCode(record.slot, record.value, words, sizeof words);
    std::fprintf(out, "record %3u: slot %3u %-21s = %d (0x%08x)%s%s\n",
                 static_cast<unsigned>(i + 1), static_cast<unsigned>(record.slot), name,
                 Signed(record.value), static_cast<unsigned>(record.value), offered ? ": " : "",
                 offered ? words : "");
  }
  std::fprintf(out, "after the records: %s%llu byte%s%s\n",
               profile.trailing_more ? "at least " : "", profile.trailing, Plural(profile.trailing),
               profile.trailing == 0 ? "" : " (readers ignore them)");
  // Prints the finding lines as it counts them, which puts them between the trailing bytes and the
  // verdict.
  const int findings = Findings(profile, out);
  if (findings == 0) {
    std::fprintf(out, "verdict: the profile reads completely and has no findings\n");
  } else {
    std::fprintf(out, "verdict: the profile reads, with %d finding%s\n", findings,
                 Plural(static_cast<unsigned long long>(findings)));
  }
}

void PrintValues(const Profile& profile, std::FILE* out) {
  std::fprintf(out, "serialNum=%d\n", static_cast<int>(profile.serialNum));
  // Named slots are listed even when they are 0, so the output has the same leading lines for
  // every profile.
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    std::fprintf(out, "%s=%d\n", kNamedSlots[i].name, Signed(profile.table[kNamedSlots[i].slot]));
  }
  // Only nonzero slots without a name are added. Records outside the table do not show up here, as
  // the decoder never put them in it.
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    if (profile.table[slot] != 0 && SlotName(static_cast<std::uint32_t>(slot)) == nullptr) {
      std::fprintf(out, "SLOT_%zu=%d\n", slot, Signed(profile.table[slot]));
    }
  }
}

// The eleven answers, in question order, that make cpld_setup write this
// profile again; or one line on stderr naming what they would lose.
void PrintAnswers(const char* path, const Profile& profile, std::FILE* out) {
  const CPLDParam& t = profile.table;
  // A record for a slot without a name, inside the table or not.
  for (std::uint32_t i = 0; i < profile.records; ++i) {
    const ProfileRecord& record = profile.record[i];
    if (SlotName(record.slot) == nullptr) {
      std::fprintf(stderr,
                   "cpld_show: %s: slot %u holds %d, which cpld_setup cannot write; the answers "
                   "would lose it\n",
                   path, static_cast<unsigned>(record.slot), Signed(record.value));
      return;
    }
  }
  // An unset slot reads as 0 and is refused here too.
  if (t[ARG_MODULE_PROJECT] != 3) {
    std::fprintf(stderr,
                 "cpld_show: %s: ARG_MODULE_PROJECT holds %d, but cpld_setup always writes 3; the "
                 "answers would lose it\n",
                 path, Signed(t[ARG_MODULE_PROJECT]));
    return;
  }
  // One slot carries two answers, the low 16 bits first and then the high 16: 0x04380780 is
  // written as 1920 1080.
  const std::uint32_t resolution = t[ARG_MODULE_RESOLUTION];
  // The position of each value is its only label, so the order must stay that of the questions.
  // The camera value is the one written in hexadecimal, without a prefix: 31 comes out as 1f.
  std::fprintf(out, "%d %d %d %x %d %d %u %u %d %d %d\n", Signed(t[ARG_MODULE_SDCARD]),
               Signed(t[ARG_MODULE_ALARM]), Signed(t[ARG_MODULE_AUDIO]),
               static_cast<unsigned>(t[ARG_MODULE_CAMERA]), Signed(t[ARG_MODULE_RS485]),
               Signed(t[ARG_MODULE_PLATFORM]), static_cast<unsigned>(resolution & 0xffffu),
               static_cast<unsigned>(resolution >> 16), Signed(t[ARG_MODULE_LED]),
               Signed(t[ARG_MODULE_APP]), static_cast<int>(profile.serialNum));
}

void PrintHelp(const char* default_path, std::FILE* out) {
  std::fprintf(out,
               "usage: cpld_show [--values | --answers] [FILE]\n"
               "       cpld_show --help | --version\n"
               "\n"
               "Reads a camera hardware profile (default %s), explains it and judges it.\n"
               "It never writes the file.\n"
               "\n"
               "  (no option)  the header, each record with its meaning, the bytes after the\n"
               "               records, each finding, and a verdict\n"
               "  --values     serialNum=<v>, then NAME=<v> for the ten named slots and\n"
               "               SLOT_<n>=<v> for any other slot that is set; cpld_setup\n"
               "               --values - writes them back\n"
               "  --answers    the eleven answers that make cpld_setup write this profile\n"
               "               again: cpld_show --answers > answers; cpld_setup < answers\n"
               "\n"
               "Exit status: 0 the profile reads completely and has no findings;\n"
               "1 it reads, with findings; 2 it cannot be read, or the command line is wrong.\n",
               default_path);
}

enum class Form { kReport, kValues, kAnswers };

}  // namespace

Decoded DecodeProfile(const unsigned char* bytes, std::size_t size, Profile* pProfile,
                      std::uint32_t* pComplete) {
  Profile& p = *pProfile;
  // Clears whatever an earlier decode left. The loop below sets only the slots that records name,
  // so old table values would otherwise survive.
  p = Profile();
  if (size < kHeaderSize) return Decoded::kShortHeader;
  p.serialNum = static_cast<std::int32_t>(DecodeFixed32(bytes + kSerialNumOffset));
  p.count = DecodeFixed32(bytes + kCountOffset);
  p.records = CountedRecords(p.count);
  // Checks the three gaps around the two 4-byte fields: before serialNum, between it and the
  // count, and after the count.
  p.header_reserved_zero =
      AllZero(bytes, kSerialNumOffset) &&
      AllZero(bytes + kSerialNumOffset + 4, kCountOffset - kSerialNumOffset - 4) &&
      AllZero(bytes + kCountOffset + 4, kHeaderSize - kCountOffset - 4);
  // Rounds down, so a record cut off in the middle counts as missing.
  const std::size_t complete = (size - kHeaderSize) / kRecordSize;
  if (complete < p.records) {
    *pComplete = static_cast<std::uint32_t>(complete);
    return Decoded::kMissingRecords;
  }
  for (std::uint32_t i = 0; i < p.records; ++i) {
    const unsigned char* at = bytes + kHeaderSize + i * kRecordSize;
    ProfileRecord& record = p.record[i];
    record.slot = DecodeFixed32(at);
    record.value = DecodeFixed32(at + kValueOffset);
    record.reserved_zero =
        AllZero(at + 4, kBlockSize - 4) && AllZero(at + kValueOffset + 4, kBlockSize - 4);
    // Plain overwriting in file order is what makes the last record for a slot win. An outside
    // slot stays visible in record but must not be used as an index.
    if (record.slot < kSlotCount) p.table[record.slot] = record.value;
  }
  // Cannot wrap, since the check above proved that the counted records fit into size.
  p.trailing = size - kHeaderSize - p.records * kRecordSize;
  return Decoded::kOk;
}

int RunShow(int argc, char** argv, const char* default_path, std::FILE* out) {
  Form form = Form::kReport;
  bool form_given = false;
  const char* path = nullptr;
  // A first pass of its own, so --help or --version wins wherever it stands, even after an option
  // that the second pass would refuse.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintHelp(default_path, out);
      return std::fflush(out) == 0 ? kClean : kUnreadable;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fprintf(out, "cpld_show %s\n", CPLD_PARAM_VERSION_STRING);
      return std::fflush(out) == 0 ? kClean : kUnreadable;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool values = std::strcmp(arg, "--values") == 0;
    if (values || std::strcmp(arg, "--answers") == 0) {
      if (form_given) {
        std::fprintf(stderr, "cpld_show: give at most one of --values and --answers\n");
        return kUnreadable;
      }
      form_given = true;
      form = values ? Form::kValues : Form::kAnswers;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "cpld_show: unknown option \"%s\" (see cpld_show --help)\n", arg);
      return kUnreadable;
    } else if (path != nullptr) {
      std::fprintf(stderr, "cpld_show: more than one FILE (see cpld_show --help)\n");
      return kUnreadable;
    } else {
      path = arg;
    }
  }
  if (path == nullptr) path = default_path;

  static Profile profile;
  if (!LoadProfile(path, &profile)) return kUnreadable;
  switch (form) {
    case Form::kReport:
      PrintReport(path, profile, out);
      break;
    case Form::kValues:
      PrintValues(profile, out);
      break;
    case Form::kAnswers:
      PrintAnswers(path, profile, out);
      break;
  }
  // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
  // that failed earlier.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(stderr, "cpld_show: write standard output failed\n");
    return kUnreadable;
  }
  // The verdict is the same in every form.
  return Findings(profile, nullptr) == 0 ? kClean : kFindings;
}
