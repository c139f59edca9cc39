// SPDX-License-Identifier: MIT
#include "keyed_values/keyed_values.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "profile_codes/slot_table.h"
#include "program_start/fifo_wait.h"
#include "program_start/input_echo.h"

namespace {

constexpr char kUnnamedPrefix[] = "SLOT_";
// A line of a values file; the longest valid one is far shorter.
constexpr std::size_t kLineMax = 128;
// The most a values file may hold: a whole profile with every slot is some
// 5 KiB. More ends the read, so that endless input cannot keep it going.
constexpr unsigned long kFileMax = 1 << 20;
// How much of what was given a message quotes back.
constexpr std::size_t kEchoMax = 40;

// The last problem's line, for a caller that reports it again (the viewer's
// JSON).
char g_problem[kKeyedProblemMax];

// One problem: a line on standard error, kept without its line end.
__attribute__((format(printf, 1, 2))) void Complain(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(g_problem, sizeof g_problem, format, arguments);
  va_end(arguments);
  std::fputs(g_problem, stderr);  // room for any path and its reason
  const std::size_t length = std::strlen(g_problem);
  if (length > 0 && g_problem[length - 1] == '\n') g_problem[length - 1] = '\0';
}

// text as a message may quote it (EchoInput).
struct Echo {
  char text[kEchoMax + 4];
  explicit Echo(const char* from, std::size_t length) { EchoInput(from, length, kEchoMax, text); }
  explicit Echo(const char* from) : Echo(from, std::strlen(from)) {}
};

// SLOT_<n>, n in plain decimal without leading zeros; 0 when name is not of
// that form. At most three digits, so that no long n wraps into the table.
std::uint32_t UnnamedSlot(const char* name) {
  if (std::strncmp(name, kUnnamedPrefix, sizeof kUnnamedPrefix - 1) != 0) return 0;
  const char* digits = name + sizeof kUnnamedPrefix - 1;
  if (digits[0] < '1' || digits[0] > '9' || std::strlen(digits) > 3) return 0;
  std::uint32_t slot = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    slot = slot * 10 + static_cast<std::uint32_t>(*p - '0');
  }
  return slot;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The encoding that a file's first bytes name with a UTF-16 or UTF-32
// byte-order mark, or null. UTF-32's little-endian mark starts as UTF-16's.
const char* WideEncoding(const int* head, std::size_t held) {
  if (held == 4 && head[0] == 0xff && head[1] == 0xfe && head[2] == 0 && head[3] == 0) {
    return "UTF-32 (little-endian)";
  }
  if (held == 4 && head[0] == 0 && head[1] == 0 && head[2] == 0xfe && head[3] == 0xff) {
    return "UTF-32 (big-endian)";
  }
  if (held >= 2 && head[0] == 0xff && head[1] == 0xfe) return "UTF-16 (little-endian)";
  if (held >= 2 && head[0] == 0xfe && head[1] == 0xff) return "UTF-16 (big-endian)";
  return nullptr;
}

// The letter in upper case: names are told apart by their letters alone.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// How many single-letter edits (an insertion, a deletion, a change, or two
// neighbours swapped) turn a into b, case aside; any count above kCloseEdits
// reads as kCloseEdits + 1.
constexpr std::size_t kCloseEdits = 2;
std::size_t EditsBetween(const char* a, const char* b) {
  const std::size_t m = std::strlen(a), n = std::strlen(b);
  if (m > n + kCloseEdits || n > m + kCloseEdits || n >= kLineMax) return kCloseEdits + 1;
  // Three rows of the distance table: two back, one back, this one.
  std::size_t rows[3][kLineMax + 1];
  std::size_t* up2 = rows[0];
  std::size_t* up = rows[1];
  std::size_t* row = rows[2];
  for (std::size_t j = 0; j <= n; ++j) up[j] = j;
  for (std::size_t i = 1; i <= m; ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      const bool same = Upper(a[i - 1]) == Upper(b[j - 1]);
      std::size_t best = up[j - 1] + (same ? 0 : 1);
      if (up[j] + 1 < best) best = up[j] + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      if (i > 1 && j > 1 && Upper(a[i - 1]) == Upper(b[j - 2]) &&
          Upper(a[i - 2]) == Upper(b[j - 1]) && up2[j - 2] + 1 < best) {
        best = up2[j - 2] + 1;
      }
      row[j] = best;
    }
    std::size_t* oldest = up2;
    up2 = up;
    up = row;
    row = oldest;
  }
  const std::size_t edits = up[n];
  return edits > kCloseEdits ? kCloseEdits + 1 : edits;
}

// The one name that name is close to, into close: the same letters in another
// case, or a small edit away. False when none is, or two are as close.
bool CloseName(const char* name, char* close, std::size_t size) {
  std::size_t best = kCloseEdits + 1;
  int ties = 0;
  auto consider = [&](const char* candidate) {
    const std::size_t edits = EditsBetween(name, candidate);
    if (edits > best) return;
    ties = edits == best ? ties + 1 : 1;
    best = edits;
    std::snprintf(close, size, "%s", candidate);
  };
  consider(kSerialNumRow.name);
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) consider(kNamedSlots[i].name);
  // slot_8 is ARG_MODULE_LED; slot_20 is SLOT_20, where unnamed slots are
  // taken.
  if (std::strlen(name) < kLineMax) {
    char upper[kLineMax];
    std::size_t i = 0;
    for (; name[i] != '\0'; ++i) upper[i] = Upper(name[i]);
    upper[i] = '\0';
    const std::uint32_t slot = UnnamedSlot(upper);
    if (slot != 0 && SlotName(slot) != nullptr) {
      std::snprintf(close, size, "%s", SlotName(slot));
      return true;
    }
    if (slot != 0 && slot <= 255) consider(upper);
  }
  return best <= kCloseEdits && ties == 1;
}

int DigitOf(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Number ParseNumber(const char* text, std::size_t length, NumberForm form, std::uint32_t* pBits) {
  const bool has_sign = length > 0 && (text[0] == '+' || text[0] == '-');
  const bool negative = has_sign && text[0] == '-';
  std::size_t at = has_sign ? 1 : 0;
  const bool prefixed =
      length - at >= 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
  // A values file's hexadecimal needs its 0x, and takes no minus.
  const bool hex = form == NumberForm::kHexadecimal ||
                   (form == NumberForm::kValue && prefixed && !negative);
  if (hex && prefixed) at += 2;
  const unsigned base = hex ? 16 : 10;
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  for (; at < length; ++at, ++digits) {
    const int digit = DigitOf(text[at], hex);
    if (digit < 0) return Number::kMalformed;
    if (magnitude <= UINT32_MAX) magnitude = magnitude * base + static_cast<unsigned>(digit);
  }
  if (digits == 0) return Number::kMalformed;
  if (magnitude > (hex ? UINT32_MAX : negative ? 0x80000000u : 0x7fffffffu)) {
    return Number::kOutOfRange;
  }
  const std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
  *pBits = negative ? 0u - bits : bits;
  return Number::kOk;
}

bool FindKeyedName(const char* name, std::uint32_t* pSlot) {
  if (std::strcmp(name, kSerialNumRow.name) == 0) {
    *pSlot = kKeyedSerialNum;
    return true;
  }
  std::uint32_t slot = SlotNamed(name);
  if (slot == 0) {
    slot = UnnamedSlot(name);
    if (slot > 255 || SlotName(slot) != nullptr) slot = 0;
  }
  *pSlot = slot;
  return slot != 0;
}

bool UnknownNameProblem(const char* name, char* text, std::size_t size) {
  const Echo echo(name);
  const std::uint32_t numbered = UnnamedSlot(name);
  char close[kLineMax];
  if (numbered != 0 && SlotName(numbered) != nullptr) {
    std::snprintf(text, size, "%s is %s: give it by that name", echo.text, SlotName(numbered));
    return false;
  }
  if (CloseName(name, close, sizeof close)) {
    std::snprintf(text, size, "unknown name \"%s\"; did you mean %s?", echo.text, close);
    return true;
  }
  int used = std::snprintf(text, size, "unknown name \"%s\" (names: %s", echo.text,
                           kSerialNumRow.name);
  for (std::size_t i = 0; i < kNamedSlotCount && used > 0 && static_cast<std::size_t>(used) < size;
       ++i) {
    used += std::snprintf(text + used, size - static_cast<std::size_t>(used), ", %s",
                          kNamedSlots[i].name);
  }
  if (used > 0 && static_cast<std::size_t>(used) < size) {
    std::snprintf(text + used, size - static_cast<std::size_t>(used), ", SLOT_1 to SLOT_255)");
  }
  return false;
}

namespace {

// Whether value is a code the prompts offer for slot (a slot without a name
// takes any); says which they offer when it is not.
bool Offered(const char* where, const Echo& name_echo, const char* value_text, std::uint32_t slot,
             std::uint32_t value) {
  char words[64];
  if (SlotName(slot) == nullptr || DescribeCode(slot, value, words, sizeof words)) return true;
  char codes[128] = "";
  if (slot == static_cast<std::uint32_t>(ARG_MODULE_RESOLUTION)) {
    char second[32];
    ListOfferedCodes(slot, SlotPart::kMain, CodeSpelling::kAsKeyed, codes, sizeof codes);
    ListOfferedCodes(slot, SlotPart::kSecond, CodeSpelling::kAsKeyed, second, sizeof second);
    Complain("%s: %s=%s: not a code the prompts offer (main %s, plus second %s times 65536)\n",
             where, name_echo.text, Echo(value_text).text, codes, second);
  } else {
    ListOfferedCodes(slot, SlotPart::kWhole, CodeSpelling::kAsKeyed, codes, sizeof codes);
    Complain("%s: %s=%s: not a code the prompts offer (%s)\n", where, name_echo.text,
             Echo(value_text).text, codes);
  }
  return false;
}

}  // namespace

bool TakeKeyedValue(const char* where, const char* text, bool offered_only,
                    KeyedValues* pValues) {
  const char* equals = std::strchr(text, '=');
  if (equals == nullptr || equals == text) {
    Complain("%s: \"%s\" is not NAME=VALUE\n", where, Echo(text).text);
    return false;
  }
  if (IsBlank(equals[-1]) || IsBlank(equals[1])) {
    Complain("%s: \"%s\": no blanks may surround \"=\" (NAME=VALUE)\n", where, Echo(text).text);
    return false;
  }
  char name[kLineMax];
  const std::size_t name_length = static_cast<std::size_t>(equals - text);
  const Echo name_echo(text, name_length);
  if (name_length >= sizeof name) {
    Complain("%s: unknown name \"%s\"\n", where, name_echo.text);
    return false;
  }
  std::memcpy(name, text, name_length);
  name[name_length] = '\0';
  const char* value_text = equals + 1;

  std::uint32_t slot = 0;
  if (!FindKeyedName(name, &slot)) {
    char problem[kNameProblemMax];
    UnknownNameProblem(name, problem, sizeof problem);
    Complain("%s: %s\n", where, problem);
    return false;
  }
  const bool is_serialNum = slot == kKeyedSerialNum;
  if (is_serialNum ? pValues->serialNum_given : pValues->slot_given[slot]) {
    Complain("%s: %s is given more than once\n", where, name_echo.text);
    return false;
  }

  std::uint32_t value = 0;
  switch (ParseNumber(value_text, std::strlen(value_text), NumberForm::kValue, &value)) {
    case Number::kOk:
      break;
    case Number::kMalformed:
      Complain("%s: %s=%s: not a number (signed decimal, or 0x hexadecimal)\n", where,
               name_echo.text, Echo(value_text).text);
      return false;
    case Number::kOutOfRange:
      Complain("%s: %s=%s: out of range\n", where, name_echo.text, Echo(value_text).text);
      return false;
  }
  if (offered_only && !is_serialNum && !Offered(where, name_echo, value_text, slot, value)) {
    return false;
  }
  if (is_serialNum) {
    pValues->serialNum = static_cast<std::int32_t>(value);
    pValues->serialNum_given = true;
  } else {
    pValues->table[slot] = value;
    pValues->slot_given[slot] = true;
  }
  return true;
}

namespace {

// Whether a values file names what it must: a whole profile every named value
// and serialNum; expectations at least one value, since a list of none would
// pass every profile.
bool NamesWhatItMust(const char* program, const char* name, KeyedFile whole,
                     const KeyedValues& values) {
  if (whole == KeyedFile::kExpectations) {
    if (values.serialNum_given ||
        std::find(std::begin(values.slot_given), std::end(values.slot_given), true) !=
            std::end(values.slot_given)) {
      return true;
    }
    Complain("%s: %s: names no value to compare, so any profile would pass\n", program, name);
    return false;
  }
  const char* missing =
      values.serialNum_given || !kSerialNumRow.required ? nullptr : kSerialNumRow.name;
  for (std::size_t i = 0; i < kNamedSlotCount && missing == nullptr; ++i) {
    const SlotRow& row = kNamedSlots[i];
    if (row.required && !values.slot_given[row.slot]) missing = row.name;
  }
  if (missing != nullptr) {
    Complain("%s: %s: %s is missing\n", program, name, missing);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// A values file's bytes: the first few looked at for a byte-order mark and
// given back, then the stream, with a count of all taken.
struct Source {
  std::FILE* in;
  int head[4];
  std::size_t held = 0;
  std::size_t given = 0;
  unsigned long taken = 0;
  int head_error = 0;
  int Next() { return given < held ? head[given++] : std::getc(in); }
};

// Reads one line of source into line (its value, comments, leading and
// trailing blanks and a CR left out; *pLength 0 for none). Returns the byte
// that ended it ('\n' or EOF), or -2 after a refusal: a line too long, a file
// too large, a read that failed.
int ReadValueLine(const char* program, const char* name, const char* where, Source* pSource,
                  char* line, std::size_t* pLength) {
  Source& source = *pSource;
  std::size_t length = 0;
  bool comment = false;  // a # line, or a comment after the value: the rest is not kept
  bool blank = true;     // only blanks so far, which are not kept
  // Blanks and CRs after the last other byte: kept only once another byte
  // follows them, so that blanks after a value, and a CRLF line end, are not
  // part of the line and do not count towards its length.
  char trailing[kLineMax];
  std::size_t pending = 0;
  char trailing_last = '\0';
  int c;
  errno = 0;
  while ((c = source.Next()) != EOF && c != '\n') {
    // A line too long, or a file too large, is refused before the rest of
    // it is read.
    if (++source.taken > kFileMax) {
      Complain("%s: %s: longer than %lu bytes\n", program, name, kFileMax);
      return -2;
    }
    // A # at the start, or after a blank, begins a comment: # is never part
    // of a name or a value.
    if (c == '#' && (blank || (pending > 0 && IsBlank(trailing_last)))) comment = true;
    if (comment || (blank && IsBlank(static_cast<char>(c)))) continue;
    blank = false;
    if (IsBlank(static_cast<char>(c)) || c == '\r') {
      if (pending < sizeof trailing) trailing[pending] = static_cast<char>(c);
      ++pending;
      trailing_last = static_cast<char>(c);
      continue;
    }
    if (length + pending >= kLineMax - 1) {
      Complain("%s: longer than %zu bytes\n", where, kLineMax - 1);
      return -2;
    }
    std::memcpy(line + length, trailing, pending);
    length += pending;
    pending = 0;
    // A NUL would cut the line short unseen: it shows as '?' and fails.
    line[length++] = c == '\0' ? '\x01' : static_cast<char>(c);
  }
  if (c == '\n' && ++source.taken > kFileMax) {
    Complain("%s: %s: longer than %lu bytes\n", program, name, kFileMax);
    return -2;
  }
  if (c == EOF && std::ferror(source.in)) {
    const int error = errno != 0 ? errno : source.head_error;
    Complain("%s: reading %s failed: %s\n", program, name,
             error != 0 ? std::strerror(error) : "read error");
    return -2;
  }
  line[length] = '\0';
  *pLength = length;
  return c;
}

}  // namespace

bool ReadKeyedValues(const char* program, const char* name, std::FILE* in, KeyedFile whole,
                     KeyedValues* pValues) {
  // A UTF-8 byte-order mark, as editors on other systems start a file, is
  // skipped; the bytes are looked at first and given back when they are not
  // one. A UTF-16 or UTF-32 one (Notepad's "Unicode") is refused by name.
  Source source;
  source.in = in;
  errno = 0;
  while (source.held < sizeof source.head / sizeof source.head[0] &&
         (source.head[source.held] = std::getc(in)) != EOF) {
    ++source.held;
  }
  source.head_error = std::ferror(in) ? errno : 0;
  const int* head = source.head;
  if (source.held >= 3 && head[0] == 0xef && head[1] == 0xbb && head[2] == 0xbf) {
    source.given = source.taken = 3;
  }
  const char* encoding = WideEncoding(head, source.held);
  if (encoding != nullptr) {
    Complain("%s: %s: %s text (its byte-order mark says so); save it as UTF-8\n", program, name,
             encoding);
    return false;
  }
  char line[kLineMax + 1];
  char where[PATH_MAX + 64];  // the whole file name
  for (unsigned number = 1;; ++number) {
    std::snprintf(where, sizeof where, "%s: %s line %u", program, name, number);
    std::size_t length = 0;
    const int ended = ReadValueLine(program, name, where, &source, line, &length);
    if (ended == -2) return false;
    if (length > 0 && !TakeKeyedValue(where, line, whole == KeyedFile::kWholeProfile, pValues)) {
      return false;
    }
    if (ended == EOF) break;
  }
  return NamesWhatItMust(program, name, whole, *pValues);
}

namespace {

// Opens a values file for reading. A FIFO that no writer opens would block
// the open for good: it is opened without waiting, and waited on in bounds.
std::FILE* OpenValuesFile(const char* program, const char* file) {
  const int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    Complain("%s: cannot open %s: %s\n", program, file, std::strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    pollfd ready = {fd, POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, kFifoWaitMs)) < 0 && errno == EINTR) {
    }
    if (polled <= 0) {
      const int error = errno;
      close(fd);  // read only: nothing to lose
      if (polled == 0) {
        Complain("%s: cannot read %s: no data within %d seconds\n", program, file,
                 kFifoWaitMs / 1000);
      } else {
        Complain("%s: cannot read %s: %s\n", program, file, std::strerror(error));
      }
      return nullptr;
    }
  }
  // Once open, the file reads as any other: a writer is waited for.
  const int flags = fcntl(fd, F_GETFL);
  std::FILE* in = nullptr;
  if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) in = fdopen(fd, "r");
  if (in == nullptr) {
    Complain("%s: cannot open %s: %s\n", program, file, std::strerror(errno));
    close(fd);
  }
  return in;
}

}  // namespace

bool ReadKeyedValuesFile(const char* program, const char* file, std::FILE* standard_input,
                         KeyedFile whole, KeyedValues* pValues) {
  if (std::strcmp(file, "-") == 0) {
    return ReadKeyedValues(program, "standard input", standard_input, whole, pValues);
  }
  std::FILE* in = OpenValuesFile(program, file);
  if (in == nullptr) return false;
  const bool ok = ReadKeyedValues(program, file, in, whole, pValues);
  std::fclose(in);  // read only: nothing to lose
  return ok;
}

void FormatKeyedValue(std::uint32_t slot, std::uint32_t value, char* text, std::size_t size) {
  if (slot == static_cast<std::uint32_t>(ARG_MODULE_CAMERA) && value != 0) {
    std::snprintf(text, size, "0x%x", static_cast<unsigned>(value));
  } else {
    std::snprintf(text, size, "%d", static_cast<int>(static_cast<std::int32_t>(value)));
  }
}

void PrintKeyedValues(std::FILE* out, const CPLDParam& table, std::int32_t serialNum) {
  char text[16];
  std::fprintf(out, "%s=%d\n", kSerialNumRow.name, static_cast<int>(serialNum));
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    const std::uint32_t slot = kNamedSlots[i].slot;
    FormatKeyedValue(slot, table[slot], text, sizeof text);
    std::fprintf(out, "%s=%s\n", kNamedSlots[i].name, text);
  }
  for (std::size_t slot = 0; slot < table.size(); ++slot) {
    if (table[slot] != 0 && SlotName(static_cast<std::uint32_t>(slot)) == nullptr) {
      FormatKeyedValue(static_cast<std::uint32_t>(slot), table[slot], text, sizeof text);
      std::fprintf(out, "%s%zu=%s\n", kUnnamedPrefix, slot, text);
    }
  }
}

namespace {

// One line of a change, when there is one.
int PrintChange(std::FILE* out, const char* name, std::uint32_t slot, std::uint32_t before,
                std::uint32_t after) {
  if (before == after) return 0;
  char was[16], is[16];
  FormatKeyedValue(slot, before, was, sizeof was);
  FormatKeyedValue(slot, after, is, sizeof is);
  std::fprintf(out, "%s: %s -> %s\n", name, was, is);
  return 1;
}

}  // namespace

int PrintKeyedChanges(std::FILE* out, const CPLDParam& before, std::int32_t before_serialNum,
                      const CPLDParam& after, std::int32_t after_serialNum) {
  // serialNum is signed decimal, as slot 0's values are.
  int changes = PrintChange(out, kSerialNumRow.name, 0, static_cast<std::uint32_t>(before_serialNum),
                            static_cast<std::uint32_t>(after_serialNum));
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    const std::uint32_t slot = kNamedSlots[i].slot;
    changes += PrintChange(out, kNamedSlots[i].name, slot, before[slot], after[slot]);
  }
  char name[16];
  for (std::uint32_t slot = 0; slot < before.size(); ++slot) {
    if (SlotName(slot) != nullptr) continue;
    std::snprintf(name, sizeof name, "%s%u", kUnnamedPrefix, static_cast<unsigned>(slot));
    changes += PrintChange(out, name, slot, before[slot], after[slot]);
  }
  return changes;
}

const char* LastKeyedValuesProblem() { return g_problem; }
