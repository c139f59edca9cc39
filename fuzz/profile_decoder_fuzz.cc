// SPDX-License-Identifier: MIT
// Arbitrary bytes as a profile, for the viewer's decoder and the store's
// reader alike: the viewer calls it readable exactly when ReadCPLDParam
// returns 0, and then its table is the one ReadCPLDParam leaves in a cleared
// table. Whatever the bytes, the JSON report is valid JSON.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nlohmann/json.hpp"

#include "fuzz/fuzz_checks.h"
#include "fuzz/scratch_file.h"
#include "param_store/cpld_param.h"
#include "param_store/profile_format.h"
#include "show/profile_decoder.h"
#include "show/profile_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PutScratchFile(CPLD_PARAM_FILE, data, size);
  CPLDParam table{};
  std::int32_t rc = 0;
  CheckOneLineOnFailure([&] { return rc = ReadCPLDParam(&table); });

  // The viewer reads no more than a profile can hold, plus one byte.
  const std::size_t limit = profile_format::kMaxProfileSize + 1;
  static Profile profile;
  std::uint32_t complete = 0;
  const Decoded decoded = DecodeProfile(data, size < limit ? size : limit, &profile, &complete);
  Check((decoded == Decoded::kOk) == (rc == 0), "the viewer and the store disagree on reading");
  if (decoded == Decoded::kOk) Check(profile.table == table, "the viewer's table differs");

  char* json = nullptr;
  std::size_t json_size = 0;
  std::FILE* out = open_memstream(&json, &json_size);
  Check(out != nullptr, "open_memstream failed");
  // The bytes serve as the file's name and the error too: hostile either way.
  const std::string name(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  // Every slot expected to hold 1, so that each one that does not is a
  // mismatch in the object.
  static KeyedValues expected;
  if (!expected.serialNum_given) {
    expected.serialNum_given = true;
    expected.serialNum = 1;
    for (std::size_t slot = 0; slot < expected.table.size(); ++slot) {
      expected.table[slot] = 1;
      expected.slot_given[slot] = true;
    }
  }
  JsonExpectation expectation;
  expectation.asked = size % 2 == 0;
  expectation.expected = expectation.asked && size % 3 != 0 ? &expected : nullptr;
  expectation.error = expectation.asked && size % 3 == 0 ? name.c_str() : nullptr;
  PrintJson(name.c_str(), decoded == Decoded::kOk ? &profile : nullptr, name.c_str(), expectation,
            out);
  std::fclose(out);
  Check(nlohmann::json::accept(std::string(json, json_size)), "the JSON report is not valid JSON");
  std::free(json);
  return 0;
}
