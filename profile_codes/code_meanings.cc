// SPDX-License-Identifier: MIT
#include "profile_codes/code_meanings.h"

#include <cstdio>
#include <cstring>

#include "param_store/cpld_param.h"

// Two fixed tables drive everything here: one pairs slot numbers with names, the other pairs a
// slot, a part and a code with the words of the prompts. The lookups are plain scans over them,
// and no function changes them, so calls share no changing state. Checking a code and describing a
// value both go through Words, so a code counts as offered exactly when it has words. Listing
// walks the same rows, so one new row in kCodeMeanings makes a code valid, listed and described
// together.
const NamedSlot kNamedSlots[] = {
    {ARG_MODULE_PLATFORM, "ARG_MODULE_PLATFORM"},     {ARG_MODULE_PROJECT, "ARG_MODULE_PROJECT"},
    {ARG_MODULE_CAMERA, "ARG_MODULE_CAMERA"},         {ARG_MODULE_ALARM, "ARG_MODULE_ALARM"},
    {ARG_MODULE_RS485, "ARG_MODULE_RS485"},           {ARG_MODULE_SDCARD, "ARG_MODULE_SDCARD"},
    {ARG_MODULE_AUDIO, "ARG_MODULE_AUDIO"},           {ARG_MODULE_LED, "ARG_MODULE_LED"},
    {ARG_MODULE_RESOLUTION, "ARG_MODULE_RESOLUTION"}, {ARG_MODULE_APP, "ARG_MODULE_APP"},
};
const std::size_t kNamedSlotCount = sizeof kNamedSlots / sizeof kNamedSlots[0];

namespace {

using Part = SlotPart;

// Small fields last: the table is a fifth smaller than in slot order.
struct CodeMeaning {
  constexpr CodeMeaning(std::uint32_t slot_number, Part slot_part, std::uint32_t code_number,
                        const char* code_words)
      : words(code_words),
        code(code_number),
        slot(static_cast<std::uint8_t>(slot_number)),
        part(slot_part) {}
  const char* words;
  std::uint32_t code;
  std::uint8_t slot;
  Part part;
};

// Row order matters within a slot, because ListOfferedCodes prints codes in this order. Words
// stops at the first match, so two rows with one code would be listed twice but described by the
// first; code 5 of the main stream therefore has a single row with both meanings.
constexpr CodeMeaning kCodeMeanings[] = {
    {ARG_MODULE_PLATFORM, Part::kWhole, 1, "Solmerant"},
    {ARG_MODULE_PLATFORM, Part::kWhole, 2, "Peskora"},
    {ARG_MODULE_PLATFORM, Part::kWhole, 3, "Vemo"},
    {ARG_MODULE_PROJECT, Part::kWhole, 3, "the only project"},
    {ARG_MODULE_CAMERA, Part::kWhole, 1, "8M 2.8MM"},
    {ARG_MODULE_CAMERA, Part::kWhole, 2, "8M 3.6mm"},
    {ARG_MODULE_CAMERA, Part::kWhole, 3, "8M 6mm"},
    {ARG_MODULE_CAMERA, Part::kWhole, 4, "4M 2.8MM"},
    {ARG_MODULE_CAMERA, Part::kWhole, 5, "4M 3.6mm"},
    {ARG_MODULE_CAMERA, Part::kWhole, 6, "4M 6mm"},
    {ARG_MODULE_CAMERA, Part::kWhole, 7, "2M 2.8MM"},
    {ARG_MODULE_CAMERA, Part::kWhole, 8, "2M 3.6mm"},
    {ARG_MODULE_CAMERA, Part::kWhole, 9, "8M 2mm"},
    {ARG_MODULE_CAMERA, Part::kWhole, 0x01010000, "AF"},
    {ARG_MODULE_CAMERA, Part::kWhole, 0x02000000, "Iris-DC"},
    {ARG_MODULE_CAMERA, Part::kWhole, 0x03000000, "Fish-eye"},
    {ARG_MODULE_ALARM, Part::kWhole, 1, "not support"},
    {ARG_MODULE_ALARM, Part::kWhole, 5, "alarm in and out"},
    {ARG_MODULE_RS485, Part::kWhole, 1, "not support"},
    {ARG_MODULE_RS485, Part::kWhole, 2, "support"},
    {ARG_MODULE_SDCARD, Part::kWhole, 1, "not support"},
    {ARG_MODULE_SDCARD, Part::kWhole, 2, "support"},
    {ARG_MODULE_AUDIO, Part::kWhole, 1, "not support"},
    {ARG_MODULE_AUDIO, Part::kWhole, 2, "audio in"},
    {ARG_MODULE_AUDIO, Part::kWhole, 4, "audio in and out"},
    {ARG_MODULE_LED, Part::kWhole, 2, "IR LED"},
    {ARG_MODULE_LED, Part::kWhole, 3, "Warm LED"},
    {ARG_MODULE_RESOLUTION, Part::kMain, 1, "3840x2160"},
    {ARG_MODULE_RESOLUTION, Part::kMain, 2, "2592x1944"},
    {ARG_MODULE_RESOLUTION, Part::kMain, 3, "2560x1440"},
    {ARG_MODULE_RESOLUTION, Part::kMain, 4, "1920x1080"},
    // The main stream prompt offers 5 twice.
    {ARG_MODULE_RESOLUTION, Part::kMain, 5, "2880x1620 or 2304x1296"},
    {ARG_MODULE_RESOLUTION, Part::kSecond, 0, "1280x720"},
    {ARG_MODULE_RESOLUTION, Part::kSecond, 1, "720x480"},
    {ARG_MODULE_APP, Part::kWhole, 1, "Solmerant"},
    {ARG_MODULE_APP, Part::kWhole, 2, "Dranel"},
};

const char* Words(std::uint32_t slot, Part part, std::uint32_t code) {
  for (const CodeMeaning& meaning : kCodeMeanings) {
    if (meaning.slot == slot && meaning.part == part && meaning.code == code) return meaning.words;
  }
  return nullptr;
}

constexpr std::uint32_t kHalfMask = 0xffffu;

}  // namespace

const char* SlotName(std::uint32_t slot) {
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    if (kNamedSlots[i].slot == slot) return kNamedSlots[i].name;
  }
  return nullptr;
}

// The comparison is exact, including case. The result 0 can mean "no such name" because no row
// names slot 0.
std::uint32_t SlotNamed(const char* name) {
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    if (std::strcmp(kNamedSlots[i].name, name) == 0) return kNamedSlots[i].slot;
  }
  return 0;
}

bool IsOfferedCode(std::uint32_t slot, SlotPart part, std::uint32_t code) {
  return Words(slot, part, code) != nullptr;
}

void ListOfferedCodes(std::uint32_t slot, SlotPart part, CodeSpelling spelling, char* text,
                      std::size_t size) {
  std::size_t used = 0;
  text[0] = '\0';
  for (const CodeMeaning& meaning : kCodeMeanings) {
    // snprintf returns the length it wanted, not what fitted, so after a cut used can reach or
    // pass size. The test then skips the remaining rows before size - used could wrap round to a
    // huge number.
    if (meaning.slot != slot || meaning.part != part || used >= size) continue;
    // Only the lens question reads hexadecimal; keyed, its codes up to 9 read
    // the same either way.
    const bool hex = slot == static_cast<std::uint32_t>(ARG_MODULE_CAMERA) &&
                     (spelling == CodeSpelling::kAsPrompted || meaning.code > 9);
    // The lens code 0x01010000 comes out as 1010000 when prompted and as 0x1010000 when keyed.
    const char* format = !hex ? "%s%u" : spelling == CodeSpelling::kAsPrompted ? "%s%x" : "%s0x%x";
    const int n = std::snprintf(text + used, size - used, format, used == 0 ? "" : ", ",
                                static_cast<unsigned>(meaning.code));
    if (n > 0) used += static_cast<std::size_t>(n);
  }
}

bool DescribeCode(std::uint32_t slot, std::uint32_t value, char* text, std::size_t size) {
  text[0] = '\0';
  // Both halves must be offered. For example 65540 is 0x10004: the low half 4 gives 1920x1080 and
  // the high half 1 gives 720x480. The value 4 is valid too, as second code 0 has words, but 0 is
  // not, since the main stream has no code 0.
  if (slot == ARG_MODULE_RESOLUTION) {
    const char* main_words = Words(slot, Part::kMain, value & kHalfMask);
    const char* second_words = Words(slot, Part::kSecond, value >> 16);
    if (main_words == nullptr || second_words == nullptr) return false;
    std::snprintf(text, size, "main %s, second %s", main_words, second_words);
    return true;
  }
  const char* words = Words(slot, Part::kWhole, value);
  if (words == nullptr) return false;
  std::snprintf(text, size, "%s", words);
  return true;
}
