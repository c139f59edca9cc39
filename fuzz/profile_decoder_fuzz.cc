// SPDX-License-Identifier: MIT
// Arbitrary bytes as a profile, for the viewer's decoder and the store's
// reader alike: the viewer calls it readable exactly when ReadCPLDParam
// returns 0, and then its table is the one ReadCPLDParam leaves in a cleared
// table.

#include <cstdint>

#include "fuzz/fuzz_checks.h"
#include "fuzz/scratch_file.h"
#include "param_store/cpld_param.h"
#include "param_store/profile_format.h"
#include "show/profile_view.h"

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
  return 0;
}
