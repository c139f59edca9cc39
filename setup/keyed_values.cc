// SPDX-License-Identifier: MIT
#include "setup/keyed_values.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "profile_codes/code_meanings.h"

namespace {

// Turns NAME=VALUE text into entries of a KeyedValues. TakeKeyedValue splits at the first '=',
// resolves the name to serialNum or a slot, refuses a repeat, parses the number, checks it against
// the offered codes where the slot has a name, and stores it only after all of that has passed.
// ReadKeyedProfile feeds it one line after another with the same KeyedValues, then uses the given
// flags to find what is missing. Those flags carry over between calls, so a whole profile needs a
// fresh KeyedValues, and a failed read leaves the earlier lines' values in it.
constexpr char kSerialNumName[] = "serialNum";
constexpr char kUnnamedPrefix[] = "SLOT_";
// A line of a values file; the longest valid one is far shorter.
constexpr std::size_t kLineMax = 128;
// The most a values file may hold: a whole profile with every slot is some
// 5 KiB. More ends the read, so that endless input cannot keep it going.
constexpr unsigned long kFileMax = 1 << 20;
// How much of what was given a message quotes back.
constexpr std::size_t kEchoMax = 40;

// text as a message may quote it: printable bytes only, so stray input cannot
// drive the terminal, and cut short.
struct Echo {
  // Room for kEchoMax characters, the three dots and the NUL: 44 bytes.
  char text[kEchoMax + 4];
  explicit Echo(const char* from, std::size_t length) {
    std::size_t i = 0;
    for (; i < length && i < kEchoMax; ++i) {
      const unsigned char c = static_cast<unsigned char>(from[i]);
      text[i] = (c >= ' ' && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    std::strcpy(text + i, length > kEchoMax ? "..." : "");
  }
  explicit Echo(const char* from) : Echo(from, std::strlen(from)) {}
};

// kOutOfRange means well-formed digits whose value does not fit. ParseValue writes *pValue only
// with kOk.
enum class Number { kOk, kMalformed, kOutOfRange };

// Signed decimal within 32 bits, or 0x and up to eight hexadecimal digits.
Number ParseValue(const char* text, std::uint32_t* pValue) {
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (const char* p = text + 2; *p != '\0'; ++p, ++digits) {
      int digit = -1;
      if (*p >= '0' && *p <= '9') digit = *p - '0';
      if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
      if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
      if (digit < 0) return Number::kMalformed;
      // Stops growing once past 32 bits, so 64 bits cannot overflow however long the text is, yet
      // the scan goes on: a bad digit further along still makes it malformed rather than out of
      // range.
      if (magnitude <= UINT32_MAX) magnitude = magnitude * 16 + static_cast<unsigned>(digit);
    }
    if (digits == 0) return Number::kMalformed;
    if (magnitude > UINT32_MAX) return Number::kOutOfRange;
    *pValue = static_cast<std::uint32_t>(magnitude);
    return Number::kOk;
  }
  // Only a minus is taken as a sign; "+5" is malformed.
  const bool negative = text[0] == '-';
  for (const char* p = text + (negative ? 1 : 0); *p != '\0'; ++p, ++digits) {
    if (*p < '0' || *p > '9') return Number::kMalformed;
    if (magnitude <= UINT32_MAX) magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
  }
  if (digits == 0) return Number::kMalformed;
  // The negative side reaches one further: -2147483648 passes, 2147483648 does not. Negatives are
  // stored as two's complement, so -1 and 0xffffffff give the same value.
  if (magnitude > (negative ? 0x80000000u : 0x7fffffffu)) return Number::kOutOfRange;
  *pValue = negative ? 0u - static_cast<std::uint32_t>(magnitude)
                     : static_cast<std::uint32_t>(magnitude);
  return Number::kOk;
}

// SLOT_<n>, n in plain decimal; 0 when name is not of that form.
std::uint32_t UnnamedSlot(const char* name) {
  if (std::strncmp(name, kUnnamedPrefix, sizeof kUnnamedPrefix - 1) != 0) return 0;
  const char* digits = name + sizeof kUnnamedPrefix - 1;
  // No leading zero, so SLOT_0 and SLOT_07 are refused and each slot has one spelling. Three
  // digits at most keep the sum below 1000; the caller applies the limit of 255.
  if (digits[0] < '1' || digits[0] > '9' || std::strlen(digits) > 3) return 0;
  std::uint32_t slot = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    slot = slot * 10 + static_cast<std::uint32_t>(*p - '0');
  }
  return slot;
}

}  // namespace

bool TakeKeyedValue(const char* where, const char* text, bool unnamed_slots,
                    KeyedValues* pValues) {
  const char* equals = std::strchr(text, '=');
  // Also refuses an empty name, as in "=5".
  if (equals == nullptr || equals == text) {
    std::fprintf(stderr, "%s: \"%s\" is not NAME=VALUE\n", where, Echo(text).text);
    return false;
  }
  char name[kLineMax];
  const std::size_t name_length = static_cast<std::size_t>(equals - text);
  const Echo name_echo(text, name_length);
  // Equal is too long as well: the NUL needs the last byte.
  if (name_length >= sizeof name) {
    std::fprintf(stderr, "%s: unknown name \"%s\"\n", where, name_echo.text);
    return false;
  }
  std::memcpy(name, text, name_length);
  name[name_length] = '\0';
  const char* value_text = equals + 1;

  const bool is_serialNum = std::strcmp(name, kSerialNumName) == 0;
  // Slot 0 stands for "no such name" from here on, so serialNum, which also gets 0, must be told
  // apart by is_serialNum.
  std::uint32_t slot = is_serialNum ? 0 : SlotNamed(name);
  if (!is_serialNum && slot == 0 && unnamed_slots) {
    slot = UnnamedSlot(name);
    // Keeps the index inside slot_given's 256 entries: SLOT_256 becomes an unknown name.
    if (slot > 255) slot = 0;
    if (slot != 0 && SlotName(slot) != nullptr) {
      std::fprintf(stderr, "%s: %s is %s: give it by that name\n", where, name_echo.text,
                   SlotName(slot));
      return false;
    }
  }
  if (!is_serialNum && slot == 0) {
    std::fprintf(stderr, "%s: unknown name \"%s\" (names: %s, the slot names%s)\n", where,
                 name_echo.text, kSerialNumName,
                 unnamed_slots ? ", SLOT_1 to SLOT_255" : "");
    return false;
  }
  // serialNum has a flag of its own, as its slot number of 0 is no real slot.
  if (is_serialNum ? pValues->serialNum_given : pValues->slot_given[slot]) {
    std::fprintf(stderr, "%s: %s is given more than once\n", where, name_echo.text);
    return false;
  }

  std::uint32_t value = 0;
  switch (ParseValue(value_text, &value)) {
    case Number::kOk:
      break;
    case Number::kMalformed:
      std::fprintf(stderr, "%s: %s=%s: not a number (signed decimal, or 0x hexadecimal)\n",
                   where, name_echo.text, Echo(value_text).text);
      return false;
    case Number::kOutOfRange:
      std::fprintf(stderr, "%s: %s=%s: out of range\n", where, name_echo.text,
                   Echo(value_text).text);
      return false;
  }
  char words[64];
  // A slot without a name skips this check and takes any value ParseValue accepts. Only
  // DescribeCode's result matters here; the words are dropped.
  if (SlotName(slot) != nullptr && !DescribeCode(slot, value, words, sizeof words)) {
    char codes[128] = "";
    // This slot's value packs two codes: main 1 with second 2 is keyed as 1 + 2 * 65536 = 131073,
    // so the message lists each part separately.
    if (slot == static_cast<std::uint32_t>(ARG_MODULE_RESOLUTION)) {
      char second[32];
      ListOfferedCodes(slot, SlotPart::kMain, CodeSpelling::kAsKeyed, codes, sizeof codes);
      ListOfferedCodes(slot, SlotPart::kSecond, CodeSpelling::kAsKeyed, second, sizeof second);
      std::fprintf(stderr,
                   "%s: %s=%s: not a code the prompts offer (main %s, plus second %s times "
                   "65536)\n",
                   where, name_echo.text, Echo(value_text).text, codes, second);
    } else {
      ListOfferedCodes(slot, SlotPart::kWhole, CodeSpelling::kAsKeyed, codes, sizeof codes);
      std::fprintf(stderr, "%s: %s=%s: not a code the prompts offer (%s)\n", where,
                   name_echo.text, Echo(value_text).text, codes);
    }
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

bool ReadKeyedProfile(const char* name, std::FILE* in, KeyedValues* pValues) {
  char line[kLineMax];
  char where[256];
  unsigned number = 0;
  unsigned long taken = 0;
  int c = 0;
  // c keeps the EOF that ended the inner loop, so a last line without a newline is still taken
  // before the loop ends.
  while (c != EOF) {
    ++number;
    std::snprintf(where, sizeof where, "cpld_setup: %s line %u", name, number);
    std::size_t length = 0;
    // A line too long, or a file too large, is refused before the rest of it
    // is read.
    while ((c = std::getc(in)) != EOF) {
      // Counts every byte over all lines, newlines included.
      if (++taken > kFileMax) {
        std::fprintf(stderr, "cpld_setup: %s: longer than %lu bytes\n", name, kFileMax);
        return false;
      }
      // Tested before the length, so a line of exactly 127 bytes passes.
      if (c == '\n') break;
      if (length + 1 == sizeof line) {
        std::fprintf(stderr, "%s: longer than %zu bytes\n", where, sizeof line - 1);
        return false;
      }
      // A NUL would cut the line short unseen: it shows as '?' and fails.
      line[length++] = c == '\0' ? '\x01' : static_cast<char>(c);
    }
    line[length] = '\0';
    // getc returns EOF for a read error too; without this test a broken read would pass for the
    // end of the file.
    if (c == EOF && std::ferror(in)) {
      std::fprintf(stderr, "cpld_setup: reading %s failed\n", name);
      return false;
    }
    if (length == 0) continue;
    if (!TakeKeyedValue(where, line, true, pValues)) return false;
  }
  const char* missing = pValues->serialNum_given ? nullptr : kSerialNumName;
  // Reports just the first one missing, serialNum before the slots. Slots without a name may be
  // left out and keep what the table held.
  for (std::size_t i = 0; i < kNamedSlotCount && missing == nullptr; ++i) {
    if (!pValues->slot_given[kNamedSlots[i].slot]) missing = kNamedSlots[i].name;
  }
  if (missing != nullptr) {
    std::fprintf(stderr, "cpld_setup: %s: %s is missing\n", name, missing);
    return false;
  }
  return true;
}
