// SPDX-License-Identifier: MIT
// The completion's names and codes, held to the programs' table: the names
// in the values form's order, and for each the codes the prompts offer, as
// values are keyed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"
#include "profile_codes/code_meanings.h"

namespace {

std::string Script() {
  std::ifstream in(COMPLETION_SCRIPT);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "1, 2, 4" as the completion lists it: "1 2 4".
std::string Spaced(std::string codes) {
  for (std::size_t at; (at = codes.find(", ")) != std::string::npos;) codes.replace(at, 2, " ");
  return codes;
}

// The codes the completion offers after NAME=.
std::string CodesFor(std::uint32_t slot) {
  char codes[128];
  if (slot != ARG_MODULE_RESOLUTION) {
    ListOfferedCodes(slot, SlotPart::kWhole, CodeSpelling::kAsKeyed, codes, sizeof codes);
    return Spaced(codes);
  }
  // Each main code with second 0, then with second 1.
  std::string both;
  for (std::uint32_t second = 0; second <= 1; ++second) {
    for (std::uint32_t main = 1; main <= 0xffff; ++main) {
      if (!IsOfferedCode(slot, SlotPart::kMain, main) ||
          !IsOfferedCode(slot, SlotPart::kSecond, second)) {
        continue;
      }
      both += (both.empty() ? "" : " ") + std::to_string(main + (second << 16));
    }
  }
  return both;
}

TEST(CompletionTest, NamesAndCodesAreTheProgramsOwn) {
  const std::string script = Script();
  ASSERT_FALSE(script.empty()) << COMPLETION_SCRIPT;
  std::string names = "serialNum";
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) names += std::string(" ") + kNamedSlots[i].name;
  EXPECT_NE(std::string::npos, script.find("_cpld_names=\"" + names + "\"\n"));
  EXPECT_NE(std::string::npos, script.find("        serialNum) echo \"0 1\" ;;\n"));
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    const std::string line = std::string("        ") + kNamedSlots[i].name + ") echo \"" +
                             CodesFor(kNamedSlots[i].slot) + "\" ;;\n";
    EXPECT_NE(std::string::npos, script.find(line)) << line;
  }
}

}  // namespace
