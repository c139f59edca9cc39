// SPDX-License-Identifier: MIT
#ifndef PROFILE_CODES_CODE_MEANINGS_H_
#define PROFILE_CODES_CODE_MEANINGS_H_

#include <cstddef>
#include <cstdint>

// The names of the profile's slots and the codes that the setup dialogue
// offers for them, with what each means in the words of its prompts. The
// viewer judges a profile by this table, and cpld_setup checks the answers at
// a terminal and every keyed value by it.

// The name is held in the row, not pointed at: a table of pointers is
// relocated, and kept, in every run of the programs.
struct NamedSlot {
  std::uint8_t slot;
  char name[23];
};

// A slot's value as the signed number the prompts, the values form and the
// summary show (the lens's codes are read as hexadecimal apart from this).
inline int Signed(std::uint32_t value) {
  return static_cast<int>(static_cast<std::int32_t>(value));
}

// The ten named slots, in slot order.
extern const NamedSlot kNamedSlots[];
extern const std::size_t kNamedSlotCount;

// The slot's name, or nullptr for a slot without one.
const char* SlotName(std::uint32_t slot);

// The named slot called name, or 0 when no slot has that name.
std::uint32_t SlotNamed(const char* name);

// The resolution slot holds two codes: the main stream's in the low 16 bits,
// the second stream's in the high 16 bits. Every other slot holds one code.
enum class SlotPart : std::uint8_t { kWhole, kMain, kSecond };

// Whether the prompts offer code for that part of the slot.
bool IsOfferedCode(std::uint32_t slot, SlotPart part, std::uint32_t code);

// How a list of offered codes is spelled: as the dialogue's prompts show them
// (the lens in hexadecimal without a prefix), or as values are keyed (decimal,
// the lens's codes above 9 as 0x hexadecimal).
enum class CodeSpelling { kAsPrompted, kAsKeyed };

// Writes the codes offered for that part of the slot to text, as "1, 2, 4".
void ListOfferedCodes(std::uint32_t slot, SlotPart part, CodeSpelling spelling, char* text,
                      std::size_t size);

// Writes what value means in the whole slot to text ("4M 3.6mm", "main
// 1920x1080, second 720x480") and returns true when it is a code the prompts
// offer (for the resolution, both halves); otherwise returns false and leaves
// text empty.
bool DescribeCode(std::uint32_t slot, std::uint32_t value, char* text, std::size_t size);

#endif  // PROFILE_CODES_CODE_MEANINGS_H_
