// SPDX-License-Identifier: MIT
#include "setup/setup_dialogue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"

using namespace testsupport;

namespace {

// The example answers, one per question in order.
const std::vector<std::string> kExample = {"2", "5", "4", "1", "2", "1", "4", "1", "2", "1", "1"};

// The example answers with the one to question `number` (1-based) replaced.
std::string With(std::size_t number, const std::string& answer) {
  std::string input;
  for (std::size_t i = 0; i < kExample.size(); ++i)
    input += (i + 1 == number ? answer : kExample[i]) + "\n";
  return input;
}

struct Asked {
  std::int32_t rc;
  CPLDParam table{};
  std::int32_t serialNum = 12345;
  std::string out;
  std::string err;
};

Asked Ask(const std::string& input) {
  Asked asked;
  std::FILE* in = std::tmpfile();
  EXPECT_NE(nullptr, in);
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  char* out_buffer = nullptr;
  std::size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buffer, &out_size);
  ::testing::internal::CaptureStderr();
  asked.rc = AskQuestions(in, out, &asked.table, &asked.serialNum);
  asked.err = ::testing::internal::GetCapturedStderr();
  std::fclose(out);
  asked.out.assign(out_buffer, out_size);
  std::free(out_buffer);
  std::fclose(in);
  return asked;
}

int PromptCount(const std::string& out) {
  int count = 0;
  for (std::size_t at = out.find("Please input: "); at != std::string::npos;
       at = out.find("Please input: ", at + 1))
    ++count;
  return count;
}

struct GoodCase {
  const char* name;
  std::string input;
  Records expected;  // slot values to check; slots no question fills must stay 0
  std::int32_t serialNum;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

std::vector<GoodCase> GoodCases() {
  const Records example = {{6, 2}, {4, 5}, {7, 4}, {3, 1}, {5, 2},
                           {1, 1}, {9, 65540}, {8, 2}, {13, 1}};
  return {
      {"Example", With(0, ""), example, 1},
      {"SpreadOverLinesTabsAndCarriageReturns",
       "  2\t5\r\n4\n\n1 \v 2\f1\r\n4 1\t2 1 1", example, 1},
      {"AllOnOneLine", "2 5 4 1 2 1 4 1 2 1 1", example, 1},
      {"LensIsHexadecimal", With(4, "10"), {{3, 16}}, 1},
      {"LensAutoFocus", With(4, "1010000"), {{3, 0x01010000}}, 1},
      {"LensWithPrefix", With(4, "0x3000000"), {{3, 0x03000000}}, 1},
      {"LensUpperCasePrefixAndDigits", With(4, "0XfF"), {{3, 255}}, 1},
      {"LensAllBits", With(4, "FFFFFFFF"), {{3, 0xffffffff}}, 1},
      {"LensNegatedInTwosComplement", With(4, "-0x1"), {{3, 0xffffffff}}, 1},
      {"LensPlusSign", With(4, "+a"), {{3, 10}}, 1},
      {"DecimalMaximum", With(1, "2147483647"), {{6, 0x7fffffff}}, 1},
      {"DecimalMinimum", With(2, "-2147483648"), {{4, 0x80000000}}, 1},
      {"NegativeStoredInTwosComplement", With(9, "-2"), {{8, 0xfffffffe}}, 1},
      {"PlusSignAndNegativeZero", With(5, "+7"), {{5, 7}}, 1},
      {"ZeroAnswer", With(3, "-0"), {{7, 0}}, 1},
      {"LeadingZerosUpToTheLimit", With(6, std::string(63, '0') + "3"), {{1, 3}}, 1},
      {"ResolutionSecondZero", With(8, "0"), {{9, 4}}, 1},
      {"ResolutionBothZero", "2 5 4 1 2 1 0 0 2 1 1", {{9, 0}}, 1},
      {"ResolutionAddsNotOrs", With(7, "65537"), {{9, 65537 + 65536}}, 1},
      {"ResolutionWrapsAround", With(8, "-1"), {{9, 4 + 0xffff0000u}}, 1},
      {"ResolutionSecondOverflowsUpperHalf", With(8, "65537"), {{9, 4 + 65536}}, 1},
      {"SerialNumAsTyped", With(11, "-7"), {}, -7},
      {"SerialNumZero", With(11, "0"), {}, 0},
  };
}

class GoodAnswersTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodAnswersTest, FillsTheAskedSlots) {
  const GoodCase& c = GetParam();
  const Asked asked = Ask(c.input);
  ASSERT_EQ(0, asked.rc) << asked.err;
  EXPECT_EQ("", asked.err);
  EXPECT_EQ(11, PromptCount(asked.out));
  for (const auto& slot : c.expected)
    EXPECT_EQ(slot.second, asked.table[slot.first]) << "slot " << slot.first;
  EXPECT_EQ(c.serialNum, asked.serialNum);
  for (std::size_t slot : {0, 2, 10, 11, 12, 14, 100, 255})
    EXPECT_EQ(0u, asked.table[slot]) << "slot " << slot;
}

INSTANTIATE_TEST_SUITE_P(Answers, GoodAnswersTest, ::testing::ValuesIn(GoodCases()),
                         CaseName());

struct BadCase {
  const char* name;
  std::size_t question;  // the question that must fail
  std::string input;
  std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

std::vector<BadCase> BadCases() {
  const std::string ten_answers = "2 5 4 1 2 1 4 1 2 1\n";
  return {
      {"Letters", 1, With(1, "abc"), "question 1 (SDCard): \"abc\" is not a decimal number\n"},
      {"TrailingLetter", 1, With(1, "5w"), "question 1 (SDCard): \"5w\" is not a decimal number\n"},
      {"HexOnDecimalQuestion", 2, With(2, "0x2"),
       "question 2 (alarm): \"0x2\" is not a decimal number\n"},
      {"DecimalPoint", 7, With(7, "1.5"),
       "question 7 (main resolution): \"1.5\" is not a decimal number\n"},
      {"SignAlone", 9, With(9, "-"), "question 9 (LED type): \"-\" is not a decimal number\n"},
      {"TwoSigns", 10, With(10, "--1"), "question 10 (APP): \"--1\" is not a decimal number\n"},
      {"AboveInt32", 3, With(3, "2147483648"),
       "question 3 (audio): \"2147483648\" is out of range\n"},
      {"BelowInt32", 3, With(3, "-2147483649"),
       "question 3 (audio): \"-2147483649\" is out of range\n"},
      {"HexAbove32Bits", 4, With(4, "0x100000000"),
       "question 4 (camera lens): \"0x100000000\" is out of range\n"},
      {"PrefixAlone", 4, With(4, "0x"),
       "question 4 (camera lens): \"0x\" is not a hexadecimal number\n"},
      {"NotHexDigit", 4, With(4, "0xg"),
       "question 4 (camera lens): \"0xg\" is not a hexadecimal number\n"},
      {"XWithoutTheZero", 4, With(4, "x5"),
       "question 4 (camera lens): \"x5\" is not a hexadecimal number\n"},
      {"XAfterOtherDigit", 4, With(4, "1x5"),
       "question 4 (camera lens): \"1x5\" is not a hexadecimal number\n"},
      {"SignThenX", 4, With(4, "-x5"),
       "question 4 (camera lens): \"-x5\" is not a hexadecimal number\n"},
      {"PrefixTwice", 4, With(4, "0x0x1"),
       "question 4 (camera lens): \"0x0x1\" is not a hexadecimal number\n"},
      {"LongNumberQuotedShort", 5, With(5, std::string(64, '9')),
       "question 5 (RS485): \"999999999999999999999999...\" is out of range\n"},
      {"AnswerOverTheLimit", 5, With(5, std::string(65, '9')),
       "question 5 (RS485): \"999999999999999999999999...\" is longer than 64 bytes\n"},
      {"BinaryBytesNotEchoed", 6, With(6, std::string("\x1b[2J\0\xff", 6)),
       "question 6 (Platform): \"?[2J??\" is not a decimal number\n"},
      {"SecondResolution", 8, With(8, "x"),
       "question 8 (second resolution): \"x\" is not a decimal number\n"},
      {"EndsBeforeLastAnswer", 11, ten_answers,
       "question 11 (serialNum): no answer, the input ended\n"},
      {"EmptyInput", 1, "", "question 1 (SDCard): no answer, the input ended\n"},
      {"AnswerLeftAfterTheLast", 11, With(0, "") + "\n 9 8\n",
       "input left after the eleventh answer: \"9\"\n"},
      {"OnlyBlanks", 1, " \n\t\r\n", "question 1 (SDCard): no answer, the input ended\n"},
  };
}

class BadAnswersTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadAnswersTest, StopsAtTheBadAnswerWithOneLine) {
  const BadCase& c = GetParam();
  const Asked asked = Ask(c.input);
  EXPECT_EQ(-1, asked.rc);
  EXPECT_EQ(c.message, asked.err);
  EXPECT_EQ(static_cast<int>(c.question), PromptCount(asked.out)) << "no prompt after it";
}

INSTANTIATE_TEST_SUITE_P(Answers, BadAnswersTest, ::testing::ValuesIn(BadCases()),
                         CaseName());

// Asks with in as the input, expecting the run to fail; returns stderr.
std::string AskFailing(std::FILE* in) {
  std::FILE* out = std::fopen("/dev/null", "w");
  EXPECT_NE(nullptr, out);
  CPLDParam table{};
  std::int32_t serialNum = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(-1, AskQuestions(in, out, &table, &serialNum));
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::fclose(out);
  std::fclose(in);
  return err;
}

TEST(AnswerReadErrorTest, InputThatCannotBeReadIsNotTakenForItsEnd) {
  // A directory opens as a stream, but every read from it fails (EISDIR).
  std::FILE* in = std::fopen(".", "r");
  ASSERT_NE(nullptr, in);
  EXPECT_EQ("question 1 (SDCard): reading the answer failed: Is a directory\n", AskFailing(in));
}
// A file is read to its end: a stray answer far behind the eleventh, past
// the most the dialogue reads, is not taken for the end.
TEST(AnswerLimitTest, AStrayAnswerPastTheInputCapIsStillFound) {
  std::string input = "2 5 4 1 2 1 4 1 2 1 1";
  Asked asked = Ask(input + std::string((1 << 20) - input.size(), ' '));
  EXPECT_EQ(0, asked.rc) << asked.err;  // blanks up to the cap, then the end
  asked = Ask(input + std::string(1 << 20, ' ') + "1\n");
  EXPECT_EQ(-1, asked.rc);
  EXPECT_EQ("input left after the eleventh answer: the input goes on past 1048576 bytes\n",
            asked.err);
}

// A stream that gives its bytes, then fails every read (as a terminal that
// hangs up, or a disk that fails, does).
struct FailingStream {
  std::string bytes;
  std::size_t at = 0;
};

ssize_t ReadThenFail(void* cookie, char* buffer, std::size_t size) {
  FailingStream& stream = *static_cast<FailingStream*>(cookie);
  if (stream.at == stream.bytes.size()) {
    errno = EIO;
    return -1;
  }
  const std::size_t n = std::min(size, stream.bytes.size() - stream.at);
  std::memcpy(buffer, stream.bytes.data() + stream.at, n);
  stream.at += n;
  return static_cast<ssize_t>(n);
}

TEST(AnswerReadErrorTest, AFailureAfterTheEleventhAnswerIsNotTakenForTheEnd) {
  // The last answer's line has not ended when the read fails.
  FailingStream stream = {"2 5 4 1 2 1 4 1 2 1 1 ", 0};
  std::FILE* in = fopencookie(&stream, "r", {ReadThenFail, nullptr, nullptr, nullptr});
  ASSERT_NE(nullptr, in);
  EXPECT_EQ("reading the input after the eleventh answer failed: Input/output error\n",
            AskFailing(in));
}

}  // namespace
