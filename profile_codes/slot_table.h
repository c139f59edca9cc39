// SPDX-License-Identifier: MIT
#ifndef PROFILE_CODES_SLOT_TABLE_H_
#define PROFILE_CODES_SLOT_TABLE_H_

#include <cstddef>
#include <cstdint>

// The one table of what the programs know of a profile's values: a row for
// serialNum, the header's flag, and one for each named slot. A row holds the
// name, the slot, the dialogue's question (or two, for a slot of two parts),
// and with it the codes offered and what each means: those are the prompt's
// own lines ("2 (support)"), so that a prompt and its codes cannot part. The
// dialogue, the --answers and values forms, a values file's completeness,
// the viewer's findings and JSON, and the completion's lists
// (cpld_show --names) all come from it. A new slot is a row; whether an
// older values file must name it, and whether an older profile without it is
// reported, is that row's to say.

// The resolution slot holds two codes: the main stream's in the low 16 bits,
// the second stream's in the high 16 bits. Every other slot holds one code.
enum class SlotPart : std::uint8_t { kWhole, kMain, kSecond };

// A question of the dialogue.
struct SlotQuestion {
  const char* prompt;  // as printed, codes and all; null: not asked
  const char* label;   // names the question in an error line
  std::uint8_t order;  // its place among the questions, from 1
};

struct SlotRow {
  char name[23];
  std::uint8_t slot;        // 0 in serialNum's row
  SlotQuestion asked[2];    // the whole slot's (or the main part's), the second part's
  const char* offered;      // for a slot not asked: its codes, as a prompt lists them
  std::uint32_t unasked;    // what the dialogue writes in a slot it does not ask
  std::uint8_t base;        // how its codes are answered: 10, or 16 (no 0x)
  bool required;            // a whole values file must name it
  bool reported_unset;      // the viewer reports it when it holds 0
};

// serialNum's row: answered by any number, 0 for no.
extern const SlotRow kSerialNumRow;

// The named slots' rows, in slot order (as the values form lists them).
extern const SlotRow kNamedSlots[];
extern const std::size_t kNamedSlotCount;

// A slot's value as the signed number the prompts, the values form and the
// summary show (the lens's codes are read as hexadecimal apart from this).
inline int Signed(std::uint32_t value) {
  return static_cast<int>(static_cast<std::int32_t>(value));
}

// The slot's name, or nullptr for a slot without one.
const char* SlotName(std::uint32_t slot);

// The named slot called name, or 0 when no slot has that name.
std::uint32_t SlotNamed(const char* name);

// The dialogue's questions, in order: the row and part of the number-th
// (from 1). Returns false past the last.
struct Question {
  const SlotRow* row;
  SlotPart part;
  const SlotQuestion* asked;
};
bool QuestionNumbered(std::size_t number, Question* pQuestion);

// Whether the prompts offer code for that part of the slot.
bool IsOfferedCode(std::uint32_t slot, SlotPart part, std::uint32_t code);

// The codes offered for that part of the slot, in the prompt's order, each
// once, into codes (at most max); returns how many.
constexpr std::size_t kOfferedMax = 32;
std::size_t OfferedCodes(std::uint32_t slot, SlotPart part, std::uint32_t* codes,
                         std::size_t max);

// How a list of offered codes is spelled: as the dialogue's prompts show them
// (the lens in hexadecimal without a prefix), or as values are keyed (decimal,
// the lens's codes above 9 as 0x hexadecimal).
enum class CodeSpelling { kAsPrompted, kAsKeyed };

// Writes code, one of slot's, to text as spelled: "7", "1010000" or "0x1010000".
void SpellCode(std::uint32_t slot, std::uint32_t code, CodeSpelling spelling, char* text,
               std::size_t size);

// Writes the codes offered for that part of the slot to text, as "1, 2, 4".
void ListOfferedCodes(std::uint32_t slot, SlotPart part, CodeSpelling spelling, char* text,
                      std::size_t size);

// Writes what value means in the whole slot to text ("4M 3.6mm", "main
// 1920x1080, second 720x480") and returns true when it is a code the prompts
// offer (for the resolution, both halves); otherwise returns false and leaves
// text empty.
bool DescribeCode(std::uint32_t slot, std::uint32_t value, char* text, std::size_t size);

#endif  // PROFILE_CODES_SLOT_TABLE_H_
