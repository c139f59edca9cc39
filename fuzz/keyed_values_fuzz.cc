// SPDX-License-Identifier: MIT
// Arbitrary bytes as a --values file. The reader must take a whole profile or
// report one bad line in one line, give every named slot an offered code when
// it takes the profile, and never read past its input (ASan).

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_checks.h"
#include "profile_codes/code_meanings.h"
#include "setup/keyed_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the input's size, so ASan sees any read past it.
  char* buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  Check(buffer != nullptr, "out of memory");
  for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<char>(data[i]);
  std::FILE* in = size == 0 ? std::fopen("/dev/null", "r") : fmemopen(buffer, size, "r");
  Check(in != nullptr, "cannot open the input stream");

  KeyedValues values;
  bool taken = false;
  CheckOneLineOnFailure([&] {
    taken = ReadKeyedProfile("fuzz", in, &values);
    return taken ? 0 : -1;
  });
  std::fclose(in);
  std::free(buffer);

  if (taken) {
    char words[64];
    Check(values.serialNum_given, "a profile without serialNum was taken");
    for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
      const std::uint32_t slot = kNamedSlots[i].slot;
      Check(values.slot_given[slot], "a profile without a named slot was taken");
      Check(DescribeCode(slot, values.table[slot], words, sizeof words),
            "a named slot holds a code the prompts do not offer");
    }
    Check(values.table[0] == 0 && !values.slot_given[0], "slot 0 was set");
  }
  return 0;
}
