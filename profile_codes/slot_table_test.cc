// SPDX-License-Identifier: MIT
// The codes and meanings the slot table reads from its prompts' lines.
#include "profile_codes/slot_table.h"

#include <string>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"

namespace {

// Feeds literal codes to the slot table's lookups and compares the results with the prompts' own
// lines. One test puts a list of slot, part and code rows through IsOfferedCode. Another renders
// meanings and lists of codes into one text buffer that each call overwrites, so every result is
// checked before the next call. The last walks the questions by number until the lookup returns
// false. The tests share no state and can run in any order.
struct Offered {
  const char* name;
  std::uint32_t slot;
  SlotPart part;
  // Compared as a number, after parsing: 0x1010000 is 16842752, so the decimal 1010000 is another
  // code and is not offered.
  std::uint32_t code;
  bool offered;
};

TEST(SlotTableTest, ACodeIsOfferedOnlyForThePartItsPromptAsks) {
  const Offered cases[] = {
      {"a lens code, read in hexadecimal", ARG_MODULE_CAMERA, SlotPart::kWhole, 0x1010000, true},
      {"its digits as decimal", ARG_MODULE_CAMERA, SlotPart::kWhole, 1010000, false},
      {"the main stream's 5", ARG_MODULE_RESOLUTION, SlotPart::kMain, 5, true},
      {"the second stream's 1", ARG_MODULE_RESOLUTION, SlotPart::kSecond, 1, true},
      {"a part the lens does not have", ARG_MODULE_CAMERA, SlotPart::kMain, 1, false},
      {"the resolution as a whole", ARG_MODULE_RESOLUTION, SlotPart::kWhole, 1, false},
      {"the project, asked nothing", ARG_MODULE_PROJECT, SlotPart::kWhole, 3, true},
      {"a code no line offers", ARG_MODULE_LED, SlotPart::kWhole, 1, false},
      {"a slot without a name", 20, SlotPart::kWhole, 1, false},
  };
  for (const Offered& c : cases) {
    EXPECT_EQ(c.offered, IsOfferedCode(c.slot, c.part, c.code)) << c.name;
  }
}

TEST(SlotTableTest, MeaningsAndListsAreThePromptsLines) {
  char text[64];
  // The shift binds first: 1u << 16 is 65536, and with 5 in the low half the value is 65541.
  ASSERT_TRUE(DescribeCode(ARG_MODULE_RESOLUTION, 5 | 1u << 16, text, sizeof text));
  EXPECT_STREQ("main 2880x1620 or 2304x1296, second 720x480", text);
  ASSERT_TRUE(DescribeCode(ARG_MODULE_CAMERA, 3, text, sizeof text));
  EXPECT_STREQ("8M 6mm", text);  // the prompt's blanks after ")" are not its meaning
  EXPECT_FALSE(DescribeCode(ARG_MODULE_RESOLUTION, 6, text, sizeof text));
  // A refused code empties the buffer, so the lens text from the call before does not remain.
  EXPECT_STREQ("", text);
  ListOfferedCodes(ARG_MODULE_RESOLUTION, SlotPart::kMain, CodeSpelling::kAsKeyed, text,
                   sizeof text);
  EXPECT_STREQ("1, 2, 3, 4, 5", text);  // 5, offered twice, listed once
  ListOfferedCodes(ARG_MODULE_CAMERA, SlotPart::kWhole, CodeSpelling::kAsPrompted, text,
                   sizeof text);
  EXPECT_STREQ("1, 2, 3, 4, 5, 6, 7, 8, 9, 1010000, 2000000, 3000000", text);
}

// The dialogue's questions, in order, end after the eleventh, serialNum.
TEST(SlotTableTest, TheQuestionsComeInTheirRowsOrder) {
  std::string labels;
  Question question;
  std::size_t number = 1;
  // The loop stops at the first number without a question, so eleven questions leave number at 12.
  for (; QuestionNumbered(number, &question); ++number) {
    labels += std::string(question.asked->label) + ";";
  }
  EXPECT_EQ(12u, number);
  EXPECT_EQ("SDCard;alarm;audio;camera lens;RS485;Platform;main resolution;second resolution;"
            "LED type;APP;serialNum;",
            labels);
}

}  // namespace
