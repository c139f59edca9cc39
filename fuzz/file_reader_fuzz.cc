// SPDX-License-Identifier: MIT
// Arbitrary bytes as the profile file, read into a table. The read must stay
// inside the table (ASan), close its descriptor, and return 0 (nothing on
// stderr) or -1 (exactly one line on stderr).

#include <unistd.h>

#include <cstdint>

#include "fuzz/fuzz_checks.h"
#include "fuzz/scratch_file.h"
#include "param_store/cpld_param.h"

namespace {

// The lowest free descriptor: it moves up when one is left open.
int LowestFreeFd() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PutScratchFile(CPLD_PARAM_FILE, data, size);
  CPLDParam table{};
  const int free_fd = LowestFreeFd();
  CheckOneLineOnFailure([&] { return ReadCPLDParam(&table); });
  Check(LowestFreeFd() == free_fd, "descriptor left open");
  return 0;
}
