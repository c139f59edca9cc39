// SPDX-License-Identifier: MIT
// Arbitrary bytes as the operator's answers. The reader must take eleven
// answers or report one bad answer in one line, touch only the asked slots,
// and never read past its input (ASan).

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/exact_stream.h"
#include "fuzz/fuzz_checks.h"
#include "param_store/cpld_param.h"
#include "setup/setup_dialogue.h"

namespace {

std::FILE* g_prompts = nullptr;

bool IsAskedSlot(std::size_t slot) {
  return slot == ARG_MODULE_PLATFORM ||
         (slot >= ARG_MODULE_CAMERA && slot <= ARG_MODULE_RESOLUTION) || slot == ARG_MODULE_APP;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_prompts = std::fopen("/dev/null", "w");
  Check(g_prompts != nullptr, "cannot open /dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CPLDParam table{};
  std::int32_t serialNum = 0;
  {
    const ExactStream in(data, size);
    CheckOneLineOnFailure(
        [&] { return AskQuestions(in.file(), g_prompts, &table, &serialNum); });
  }

  for (std::size_t slot = 0; slot < table.size(); ++slot)
    Check(IsAskedSlot(slot) || table[slot] == 0, "a slot no question fills was changed");
  return 0;
}
