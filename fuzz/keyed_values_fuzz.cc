// SPDX-License-Identifier: MIT
// Arbitrary bytes as a --values file. The reader must take a whole profile or
// report one bad line in one line, give every named slot an offered code when
// it takes the profile, and never read past its input (ASan).

#include <cstdint>
#include <cstdio>

#include "fuzz/exact_stream.h"
#include "fuzz/fuzz_checks.h"
#include "profile_codes/slot_table.h"
#include "keyed_values/keyed_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KeyedValues values;
  bool taken = false;
  {
    const ExactStream in(data, size);
    CheckOneLineOnFailure([&] {
      taken = ReadKeyedValues("fuzz", "input", in.file(), KeyedFile::kWholeProfile, &values);
      return taken ? 0 : -1;
    });
  }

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
