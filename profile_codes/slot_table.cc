// SPDX-License-Identifier: MIT
#include "profile_codes/slot_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "param_store/cpld_param.h"

namespace {

constexpr SlotQuestion Asked(std::uint8_t order, const char* label, const char* prompt) {
  return {prompt, label, order};
}
constexpr SlotQuestion kNotAsked = {nullptr, nullptr, 0};

}  // namespace

// Each row: name, slot, question (and the second part's), codes offered
// without a question, what the dialogue writes unasked, the base the codes
// are answered in, whether a whole values file must name it, whether the
// viewer reports it unset.
const SlotRow kSerialNumRow = {
    "serialNum", 0,
    {Asked(11, "serialNum", "\nEnable serialNum? \n0 (No.)\nOther (Yes)\nPlease input: "),
     kNotAsked},
    nullptr, 0, 10, true, false};

const SlotRow kNamedSlots[] = {
    {"ARG_MODULE_PLATFORM", ARG_MODULE_PLATFORM,
     {Asked(6, "Platform",
            "\nSelect Platform module: \n1 (Solmerant)\n2 (Peskora)\n3 (Vemo)\nPlease input: "),
      kNotAsked},
     nullptr, 0, 10, true, true},
    // Not asked: the dialogue writes the only project there is.
    {"ARG_MODULE_PROJECT", ARG_MODULE_PROJECT, {kNotAsked, kNotAsked}, "3 (the only project)\n",
     3, 10, true, true},
    {"ARG_MODULE_CAMERA", ARG_MODULE_CAMERA,
     {Asked(4, "camera lens",
            "\nSelect camera lens module: \n1 (8M 2.8MM)\n2 (8M 3.6mm)\n3 (8M 6mm) \t\t\t\n"
            "4 (4M 2.8MM)\n5 (4M 3.6mm)\n6 (4M 6mm)\n7 (2M 2.8MM)\n8 (2M 3.6mm)\n"
            "9 (8M 2mm) \t\t\t\n1010000 (AF)\n2000000 (Iris-DC)\n3000000 (Fish-eye)\n"
            "Please input: "),
      kNotAsked},
     nullptr, 0, 16, true, true},
    {"ARG_MODULE_ALARM", ARG_MODULE_ALARM,
     {Asked(2, "alarm",
            "\nSelect alarm module: \n1 (not support)\n5 (alarm in and out)\nPlease input: "),
      kNotAsked},
     nullptr, 0, 10, true, true},
    {"ARG_MODULE_RS485", ARG_MODULE_RS485,
     {Asked(5, "RS485", "\nSelect RS485 module: \n1 (not support)\n2 (support)\nPlease input: "),
      kNotAsked},
     nullptr, 0, 10, true, true},
    {"ARG_MODULE_SDCARD", ARG_MODULE_SDCARD,
     {Asked(1, "SDCard", "\nSelect SDCard module: \n1 (not support)\n2 (support)\nPlease input: "),
      kNotAsked},
     nullptr, 0, 10, true, true},
    {"ARG_MODULE_AUDIO", ARG_MODULE_AUDIO,
     {Asked(3, "audio",
            "\nSelect audio module: \n1 (not support)\n2 (audio in)\n4 (audio in and out)\n"
            "Please input: "),
      kNotAsked},
     nullptr, 0, 10, true, true},
    {"ARG_MODULE_LED", ARG_MODULE_LED,
     {Asked(9, "LED type", "\nSelect LED type module: \n2 (IR LED)\n3 (Warm LED)\nPlease input: "),
      kNotAsked},
     nullptr, 0, 10, true, true},
    // Two questions: the main stream's code, and the second stream's.
    {"ARG_MODULE_RESOLUTION", ARG_MODULE_RESOLUTION,
     {Asked(7, "main resolution",
            "\nSelect Resolution module: \nMain\n1 (3840x2160)\n2 (2592x1944)\n3 (2560x1440)\n"
            "4 (1920x1080)\n5 (2880x1620)\n5 (2304x1296)\nPlease input: "),
      Asked(8, "second resolution",
            "\nSelect Resolution module: \nSecond\n0 (1280x720)\n1 (720x480)\nPlease input: ")},
     nullptr, 0, 10, true, true},
    {"ARG_MODULE_APP", ARG_MODULE_APP,
     {Asked(10, "APP", "\nSelect APP module: \n1 (Solmerant)\n2 (Dranel)\nPlease input: "),
      kNotAsked},
     nullptr, 0, 10, true, true},
};
const std::size_t kNamedSlotCount = sizeof kNamedSlots / sizeof kNamedSlots[0];

namespace {

using Part = SlotPart;

const SlotRow* RowOf(std::uint32_t slot) {
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    if (kNamedSlots[i].slot == slot) return &kNamedSlots[i];
  }
  return nullptr;
}

// The text whose lines offer the codes of that part of the row; null for a
// part the row does not have (a whole slot of two parts, a part of one).
const char* OffersOf(const SlotRow& row, Part part) {
  const bool two_parts = row.asked[1].prompt != nullptr;
  if ((part == Part::kWhole) == two_parts) return nullptr;
  if (part == Part::kSecond) return row.asked[1].prompt;
  return row.asked[0].prompt != nullptr ? row.asked[0].prompt : row.offered;
}

// One line of offers that offers a code: "<code> (<words>)", the code in the
// row's base.
struct Offer {
  std::uint32_t code;
  const char* words;
  int length;
};

int DigitOf(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The next offer from *pAt on, which moves past it; false after the last.
bool NextOffer(const char** pAt, int base, Offer* pOffer) {
  const char* at = *pAt;
  while (at != nullptr && *at != '\0') {
    const char* end = std::strchr(at, '\n');
    if (end == nullptr) end = at + std::strlen(at);
    std::uint32_t code = 0;
    const char* p = at;
    for (int digit; (digit = DigitOf(*p, base)) >= 0; ++p) {
      code = code * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
    }
    // A space before the parenthesis means both are on this line.
    const bool coded = p != at && p[0] == ' ' && p[1] == '(';
    const char* close = coded ? p + 2 : end;
    while (close < end && *close != ')') ++close;
    at = *end == '\n' ? end + 1 : end;
    if (close < end) {
      *pOffer = {code, p + 2, static_cast<int>(close - (p + 2))};
      *pAt = at;
      return true;
    }
  }
  return false;
}

// What code means in that part of the row, into text: the words of each line
// that offers it, joined by " or " (the main stream prompt offers 5 twice).
bool Words(const SlotRow& row, Part part, std::uint32_t code, char* text, std::size_t size) {
  std::size_t used = 0;
  text[0] = '\0';
  const char* at = OffersOf(row, part);
  for (Offer offer; NextOffer(&at, row.base, &offer);) {
    if (offer.code != code || used >= size) continue;
    const int n = std::snprintf(text + used, size - used, "%s%.*s", used == 0 ? "" : " or ",
                                offer.length, offer.words);
    if (n > 0) used += static_cast<std::size_t>(n);
  }
  return used > 0;
}

constexpr std::uint32_t kHalfMask = 0xffffu;

}  // namespace

const char* SlotName(std::uint32_t slot) {
  const SlotRow* row = RowOf(slot);
  return row != nullptr ? row->name : nullptr;
}

std::uint32_t SlotNamed(const char* name) {
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    if (std::strcmp(kNamedSlots[i].name, name) == 0) return kNamedSlots[i].slot;
  }
  return 0;
}

bool QuestionNumbered(std::size_t number, Question* pQuestion) {
  for (std::size_t i = 0; i <= kNamedSlotCount; ++i) {
    const SlotRow& row = i < kNamedSlotCount ? kNamedSlots[i] : kSerialNumRow;
    for (int part = 0; part < 2; ++part) {
      const SlotQuestion& asked = row.asked[part];
      if (asked.prompt == nullptr || asked.order != number) continue;
      *pQuestion = {&row,
                    part == 1                        ? Part::kSecond
                    : row.asked[1].prompt != nullptr ? Part::kMain
                                                     : Part::kWhole,
                    &asked};
      return true;
    }
  }
  return false;
}

bool IsOfferedCode(std::uint32_t slot, SlotPart part, std::uint32_t code) {
  std::uint32_t codes[kOfferedMax];
  const std::size_t count = OfferedCodes(slot, part, codes, kOfferedMax);
  return std::find(codes, codes + count, code) != codes + count;
}

std::size_t OfferedCodes(std::uint32_t slot, SlotPart part, std::uint32_t* codes,
                         std::size_t max) {
  const SlotRow* row = RowOf(slot);
  if (row == nullptr) return 0;
  const char* at = OffersOf(*row, part);
  std::size_t count = 0;
  for (Offer offer; count < max && NextOffer(&at, row->base, &offer);) {
    // Offered twice (the main stream's 5), listed once.
    if (std::find(codes, codes + count, offer.code) == codes + count) codes[count++] = offer.code;
  }
  return count;
}

void SpellCode(std::uint32_t slot, std::uint32_t code, CodeSpelling spelling, char* text,
               std::size_t size) {
  // Only the lens question reads hexadecimal; keyed, its codes up to 9 read
  // the same either way.
  const SlotRow* row = RowOf(slot);
  const bool hex = row != nullptr && row->base == 16 &&
                   (spelling == CodeSpelling::kAsPrompted || code > 9);
  const char* format = !hex ? "%u" : spelling == CodeSpelling::kAsPrompted ? "%x" : "0x%x";
  std::snprintf(text, size, format, static_cast<unsigned>(code));
}

void ListOfferedCodes(std::uint32_t slot, SlotPart part, CodeSpelling spelling, char* text,
                      std::size_t size) {
  std::size_t used = 0;
  text[0] = '\0';
  std::uint32_t codes[kOfferedMax];
  const std::size_t count = OfferedCodes(slot, part, codes, kOfferedMax);
  for (std::size_t i = 0; i < count && used < size; ++i) {
    char code[16];
    SpellCode(slot, codes[i], spelling, code, sizeof code);
    const int n = std::snprintf(text + used, size - used, "%s%s", used == 0 ? "" : ", ", code);
    if (n > 0) used += static_cast<std::size_t>(n);
  }
}

bool DescribeCode(std::uint32_t slot, std::uint32_t value, char* text, std::size_t size) {
  text[0] = '\0';
  const SlotRow* row = RowOf(slot);
  if (row == nullptr) return false;
  if (row->asked[1].prompt != nullptr) {
    char main_words[64];
    char second_words[64];
    if (!Words(*row, Part::kMain, value & kHalfMask, main_words, sizeof main_words) ||
        !Words(*row, Part::kSecond, value >> 16, second_words, sizeof second_words)) {
      return false;
    }
    std::snprintf(text, size, "main %s, second %s", main_words, second_words);
    return true;
  }
  return Words(*row, Part::kWhole, value, text, size);
}
