#ifndef SHOW_CODE_MEANINGS_H_
#define SHOW_CODE_MEANINGS_H_

#include <cstddef>
#include <cstdint>

// The names of the profile's slots and what the codes that the setup
// dialogue offers mean, in the words of its prompts.

struct NamedSlot {
  std::uint32_t slot;
  const char* name;
};

// The ten named slots, in slot order.
extern const NamedSlot kNamedSlots[];
extern const std::size_t kNamedSlotCount;

// The slot's name, or nullptr for a slot without one.
const char* SlotName(std::uint32_t slot);

// Writes what value means in the slot to text ("4M 3.6mm", "main 1920x1080,
// second 720x480") and returns true when it is a code the prompts offer;
// otherwise returns false and leaves text empty.
bool DescribeCode(std::uint32_t slot, std::uint32_t value, char* text, std::size_t size);

#endif  // SHOW_CODE_MEANINGS_H_
