// SPDX-License-Identifier: MIT
// The completion keeps no names or codes of its own: it asks cpld_show
// --names, which lists the programs' table. Held here: --names lists each
// name in the values form's order, with the codes the prompts offer for it
// as values are keyed, and the script names no slot itself.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"
#include "profile_codes/slot_table.h"
#include "programs_under_test.h"
#include "test_support/run_process.h"

namespace {

using testsupport::ProcessResult;
using testsupport::RunProcess;

std::string Script() {
  std::ifstream in(COMPLETION_SCRIPT);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "1, 2, 4" as --names lists it: " 1 2 4".
std::string Spaced(std::string codes) {
  for (std::size_t at; (at = codes.find(", ")) != std::string::npos;) codes.replace(at, 2, " ");
  return codes.empty() ? codes : " " + codes;
}

// The codes of slot as values are keyed: a slot of two parts takes each
// main code with second 0, then with second 1.
std::string CodesFor(std::uint32_t slot) {
  char codes[128];
  if (slot != ARG_MODULE_RESOLUTION) {
    ListOfferedCodes(slot, SlotPart::kWhole, CodeSpelling::kAsKeyed, codes, sizeof codes);
    return Spaced(codes);
  }
  std::string both;
  for (std::uint32_t second = 0; second <= 1; ++second) {
    for (std::uint32_t main = 1; main <= 0xffff; ++main) {
      if (!IsOfferedCode(slot, SlotPart::kMain, main) ||
          !IsOfferedCode(slot, SlotPart::kSecond, second)) {
        continue;
      }
      both += " " + std::to_string(main + (second << 16));
    }
  }
  return both;
}

TEST(CompletionTest, NamesListsEveryNameWithTheCodesThePromptsOffer) {
  std::vector<std::string> argv;
  for (const char* const* word = kViewerCommand; *word != nullptr; ++word) argv.push_back(*word);
  argv.push_back("--names");
  const ProcessResult r = RunProcess(argv, "");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  std::string expected = "serialNum 0 1\n";
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    expected += std::string(kNamedSlots[i].name) + CodesFor(kNamedSlots[i].slot) + "\n";
  }
  for (std::uint32_t slot = 1; slot < 256; ++slot) {
    if (SlotName(slot) == nullptr) expected += "SLOT_" + std::to_string(slot) + "\n";
  }
  EXPECT_EQ(expected, r.out);
}

TEST(CompletionTest, TheScriptKeepsNoCopyOfTheNames) {
  const std::string script = Script();
  ASSERT_FALSE(script.empty()) << COMPLETION_SCRIPT;
  EXPECT_NE(std::string::npos, script.find("--names"));
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    EXPECT_EQ(std::string::npos, script.find(kNamedSlots[i].name)) << kNamedSlots[i].name;
  }
}

}  // namespace
