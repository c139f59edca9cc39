// SPDX-License-Identifier: MIT
#include "keyed_values/keyed_values.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/case_name.h"

namespace {

// The ten slot names, as an unknown name's message lists them.
const std::string kSlotNames =
    "ARG_MODULE_PLATFORM, ARG_MODULE_PROJECT, ARG_MODULE_CAMERA, ARG_MODULE_ALARM, "
    "ARG_MODULE_RS485, ARG_MODULE_SDCARD, ARG_MODULE_AUDIO, ARG_MODULE_LED, "
    "ARG_MODULE_RESOLUTION, ARG_MODULE_APP";

// ---- One NAME=VALUE -----------------------------------------------------------

struct ValueCase {
  // Printed by PrintTo when gtest reports the case.
  const char* name;
  std::string text;
  // Not read for a refused case, where it is 0 along with value.
  std::uint32_t slot;  // where it lands (kKeyedSerialNum for serialNum)
  // Kept as the unsigned bit pattern for both kinds of target, so -2147483648 is written here as
  // 0x80000000u and cast back for serialNum.
  std::uint32_t value;
  std::string err;  // "": taken; else the whole line after "at: "
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as ValueCase. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }


// Most cases sit on either side of a limit. SLOT_4294967306 is 2^32 + 10: a slot number that
// wrapped at 32 bits would land in SLOT_10, which has no name of its own and would be taken.
// ARG_MODULE_LDP is two edits from both ARG_MODULE_LED and ARG_MODULE_APP, so neither is
// suggested, while the two swaps in ARG_MODUEL_AUIDO count as two edits with a single closest
// name.
std::vector<ValueCase> ValueCases() {
  // Follows the whole NAME=VALUE text in the message, so each expected line repeats its input
  // first. Numbers that are well formed but too large end in "out of range" instead.
  const std::string kNaN = ": not a number (signed decimal, or 0x hexadecimal)\n";
  // Decimal input is limited to the int32 range but hexadecimal to 32 bits, so 0xffffffff is taken
  // while 2147483648 is refused. A test on the digit count alone would not do for decimal, hence
  // the neighbours 2147483648 and -2147483649.
  return {
      {"Decimal", "serialNum=42", kKeyedSerialNum, 42, ""},
      {"Negative", "serialNum=-2147483648", kKeyedSerialNum, 0x80000000u, ""},
      {"HexLowerCaseEveryDigit", "SLOT_20=0xfedcba98", 20, 0xfedcba98u, ""},
      {"HexUpperCase", "SLOT_20=0XABCDEF", 20, 0xabcdefu, ""},
      {"HexF", "SLOT_20=0xf", 20, 15, ""},
      {"HexAllOnes", "serialNum=0xffffffff", kKeyedSerialNum, 0xffffffffu, ""},
      {"LensAsItsPromptOffersIt", "ARG_MODULE_CAMERA=0x1010000", 3, 0x01010000, ""},
      {"LensSmallCodeInHex", "ARG_MODULE_CAMERA=0x9", 3, 9, ""},
      {"ResolutionBothHalves", "ARG_MODULE_RESOLUTION=0x10005", 9, 0x10005, ""},
      {"UnnamedSlotAtTheTop", "SLOT_255=1", 255, 1, ""},
      {"HexNoDigits", "serialNum=0x", 0, 0, "serialNum=0x" + kNaN},
      {"HexBadDigit", "serialNum=0xfg", 0, 0, "serialNum=0xfg" + kNaN},
      {"HexWithSign", "serialNum=-0x1", 0, 0, "serialNum=-0x1" + kNaN},
      {"HexPast32Bits", "serialNum=0xffffffff0", 0, 0,
       "serialNum=0xffffffff0: out of range\n"},
      {"HexNinthDigit", "serialNum=0x100000000", 0, 0,
       "serialNum=0x100000000: out of range\n"},
      {"DecimalPastInt32", "serialNum=2147483648", 0, 0,
       "serialNum=2147483648: out of range\n"},
      {"DecimalBelowInt32", "serialNum=-2147483649", 0, 0,
       "serialNum=-2147483649: out of range\n"},
      {"DecimalFarPast64Bits", "serialNum=99999999999999999999999", 0, 0,
       "serialNum=99999999999999999999999: out of range\n"},
      {"SignAlone", "serialNum=-", 0, 0, "serialNum=-" + kNaN},
      {"Empty", "serialNum=", 0, 0, "serialNum=" + kNaN},
      {"LongSlotNumberDoesNotWrap", "SLOT_4294967306=1", 0, 0,
       "unknown name \"SLOT_4294967306\" (names: serialNum, " + kSlotNames + ", SLOT_1 to "
       "SLOT_255)\n"},
      {"SlotPastTheTable", "SLOT_256=1", 0, 0,
       "unknown name \"SLOT_256\" (names: serialNum, " + kSlotNames + ", SLOT_1 to SLOT_255)\n"},
      {"UnnamedSlot", "SLOT_20=1", 20, 1, ""},
      {"NamedSlotByNumber", "SLOT_13=1", 0, 0,
       "SLOT_13 is ARG_MODULE_APP: give it by that name\n"},
      {"BlanksAroundEquals", "serialNum = 1", 0, 0,
       "\"serialNum = 1\": no blanks may surround \"=\" (NAME=VALUE)\n"},
      {"TabBeforeEquals", "serialNum\t=1", 0, 0,
       "\"serialNum?=1\": no blanks may surround \"=\" (NAME=VALUE)\n"},
      {"NoEquals", "serialNum", 0, 0, "\"serialNum\" is not NAME=VALUE\n"},
      {"CodeNotOffered", "ARG_MODULE_APP=3", 0, 0,
       "ARG_MODULE_APP=3: not a code the prompts offer (1, 2)\n"},
      {"PlusSign", "serialNum=+3", kKeyedSerialNum, 3, ""},
      {"PlusSignOnHex", "ARG_MODULE_CAMERA=+0x9", 3, 9, ""},
      {"PlusSignOnACode", "ARG_MODULE_LED=+3", 8, 3, ""},
      {"PlusThenMinus", "serialNum=+-3", 0, 0, "serialNum=+-3" + kNaN},
      {"TwoPlusSigns", "serialNum=++3", 0, 0, "serialNum=++3" + kNaN},
      {"PlusAlone", "serialNum=+", 0, 0, "serialNum=+" + kNaN},
      {"PlusPastInt32", "serialNum=+2147483648", 0, 0,
       "serialNum=+2147483648: out of range\n"},
      // A near miss is named; anything else gets the list of names.
      {"OneLetterMore", "ARG_MODULE_LEDS=3", 0, 0,
       "unknown name \"ARG_MODULE_LEDS\"; did you mean ARG_MODULE_LED?\n"},
      {"OneLetterLess", "ARG_MODULE_LD=3", 0, 0,
       "unknown name \"ARG_MODULE_LD\"; did you mean ARG_MODULE_LED?\n"},
      {"TwoLettersSwapped", "ARG_MODULE_AUIDO=4", 0, 0,
       "unknown name \"ARG_MODULE_AUIDO\"; did you mean ARG_MODULE_AUDIO?\n"},
      {"TwoEditsAway", "ARG_MODULE_RESOLUTON=4", 0, 0,
       "unknown name \"ARG_MODULE_RESOLUTON\"; did you mean ARG_MODULE_RESOLUTION?\n"},
      {"LowerCase", "arg_module_led=3", 0, 0,
       "unknown name \"arg_module_led\"; did you mean ARG_MODULE_LED?\n"},
      {"SerialNumInAnotherCase", "serialnum=0", 0, 0,
       "unknown name \"serialnum\"; did you mean serialNum?\n"},
      {"UnnamedSlotInAnotherCase", "slot_20=1", 0, 0,
       "unknown name \"slot_20\"; did you mean SLOT_20?\n"},
      {"ThreeEditsAway", "ARG_MODULE_LEDXYZ=3", 0, 0,
       "unknown name \"ARG_MODULE_LEDXYZ\" (names: serialNum, " + kSlotNames + ", SLOT_1 to SLOT_255)\n"},
      {"TwoSwaps", "ARG_MODUEL_AUIDO=4", 0, 0,
       "unknown name \"ARG_MODUEL_AUIDO\"; did you mean ARG_MODULE_AUDIO?\n"},
      {"NamedSlotByNumberInAnotherCase", "slot_8=2", 0, 0,
       "unknown name \"slot_8\"; did you mean ARG_MODULE_LED?\n"},
      {"AsCloseToTwoNames", "ARG_MODULE_LDP=3", 0, 0,
       "unknown name \"ARG_MODULE_LDP\" (names: serialNum, " + kSlotNames + ", SLOT_1 to SLOT_255)\n"},
      {"LensDecimalLookAlike", "ARG_MODULE_CAMERA=1010000", 0, 0,
       "ARG_MODULE_CAMERA=1010000: not a code the prompts offer (1, 2, 3, 4, 5, 6, 7, 8, 9, "
       "0x1010000, 0x2000000, 0x3000000)\n"},
  };
}

// Adds nothing to the gtest base; it ties the parameter type to the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P share.
class KeyedValueTest : public ::testing::TestWithParam<ValueCase> {};

// An empty err selects the accepting path, where nothing may be printed and the value must have
// landed in its slot. Any other err must match the output in full, so extra lines on stderr fail
// the case too.
TEST_P(KeyedValueTest, TakesTheValueOrSaysWhyNot) {
  const ValueCase& c = GetParam();
  // Fresh for each case: a name given by an earlier case would otherwise make a later one fail as
  // repeated.
  KeyedValues values;
  ::testing::internal::CaptureStderr();
  // offered_only is true, so a named slot is held to its codes: ARG_MODULE_APP=3 is refused
  // although 3 is a valid number.
  const bool taken = TakeKeyedValue("at", c.text.c_str(), true, &values);
  // Ends the capture and must run on both paths, before the early return below; gtest allows only
  // one stderr capture at a time, and the next case starts its own.
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (!c.err.empty()) {
    EXPECT_FALSE(taken);
    EXPECT_EQ("at: " + c.err, err);
    return;
  }
  // ASSERT rather than EXPECT, because the checks below mean nothing when no value was stored.
  ASSERT_TRUE(taken) << err;
  EXPECT_EQ("", err);
  // kKeyedSerialNum is 256, one past the last index of slot_given, so it has to be told apart
  // before it is used as an index.
  if (c.slot == kKeyedSerialNum) {
    EXPECT_TRUE(values.serialNum_given);
    // The cast turns the stored bits back into a signed number: 0xffffffffu compares as -1.
    EXPECT_EQ(static_cast<std::int32_t>(c.value), values.serialNum);
  } else {
    EXPECT_TRUE(values.slot_given[c.slot]);
    EXPECT_EQ(c.value, values.table[c.slot]);
  }
}

// gtest needs the names from the last argument to be unique within the suite and made of letters,
// digits and underscores, so a new case needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Values, KeyedValueTest, ::testing::ValuesIn(ValueCases()),
                         testsupport::CaseName());

// ---- Whole files ----------------------------------------------------------------

const std::string kExample =
    "serialNum=1\nARG_MODULE_PLATFORM=1\nARG_MODULE_PROJECT=3\nARG_MODULE_CAMERA=0x1\n"
    "ARG_MODULE_ALARM=5\nARG_MODULE_RS485=2\nARG_MODULE_SDCARD=2\nARG_MODULE_AUDIO=4\n"
    "ARG_MODULE_LED=2\nARG_MODULE_RESOLUTION=65540\nARG_MODULE_APP=1\n";

// Takes text by value, so kExample stays whole. The line must occur in text: otherwise find
// returns npos and erase throws std::out_of_range. Pass its "\n" too, or an empty line stays
// behind and the numbers of later lines do not shift.
std::string Without(std::string text, const std::string& line) {
  return text.erase(text.find(line), line.size());
}

// Unlike ValueCase, err here is the complete stderr output, with the "p: f" prefix that comes from
// the program and file names the test passes.
struct FileCase {
  const char* name;
  // A std::string with its own length, since the UTF-16 and UTF-32 cases contain zero bytes.
  std::string text;
  KeyedFile whole;
  std::string err;  // "": taken
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Expects text with bare "\n" line ends; one that already had "\r\n" would come out as "\r\r\n".
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Three bytes long, which the cases around the largest file size have to allow for.
const std::string kBom = "\xef\xbb\xbf";

// Each line with blanks and tabs before it and after its value.
std::string Indented(const std::string& text) {
  // The replacement for "\n" also carries the indent of the next line, so the first line gets its
  // own here and the result ends in two blanks with no line end.
  std::string out = " \t";
  for (char c : text) out += c == '\n' ? std::string("\t \n  ") : std::string(1, c);
  return out;
}

// Each line with a comment after its value.
std::string Commented(const std::string& text) {
  // The blanks before # are what make it a comment; in "serialNum=1#one" the # belongs to the
  // value.
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("  # as provisioned\n") : std::string(1, c);
  return out;
}

// text in UTF-16 or UTF-32 after its byte-order mark, as Notepad saves it.
std::string Wide(const std::string& mark, std::size_t width, bool big_endian,
                 const std::string& text) {
  // Works for ASCII text only, as each char becomes one unit of width bytes (2 or 4) with the
  // other bytes zero.
  std::string out = mark;
  for (char c : text) {
    std::string unit(width, '\0');
    // The char goes in the low-order byte: "s" at width 2 is 73 00 in little-endian order and 00
    // 73 in big-endian order.
    unit[big_endian ? width - 1 : 0] = c;
    out += unit;
  }
  return out;
}

// text, then a comment line that makes the whole exactly size bytes.
std::string Padded(const std::string& text, std::size_t size) {
  // The "#" and the "\n" take the two bytes subtracted here. text must end in a line end, or the #
  // would join its last line, and size must be at least text.size() + 2, or the unsigned
  // subtraction wraps and the string constructor throws.
  return text + "#" + std::string(size - text.size() - 2, 'x') + "\n";
}

// A byte-order mark counts toward the 1 MiB limit: 3 + (1048576 - 3) is exactly 1048576 and taken,
// and padding to 1048576 - 2 gives 1048577 and is refused. The UTF-32 little-endian mark starts
// with the same two bytes as the UTF-16 one, so both are covered to keep the longer from being
// reported as the shorter. The UTF-32 marks are built with an explicit length because they contain
// zero bytes.
std::vector<FileCase> FileCases() {
  const KeyedFile whole = KeyedFile::kWholeProfile;
  const KeyedFile any = KeyedFile::kExpectations;
  return {
      {"Example", kExample, whole, ""},
      {"NoLineEndAtTheEnd", kExample.substr(0, kExample.size() - 1), whole, ""},
      {"CommentsAndBlankLines", "# factory line 3\n\n   \n\t# indented\n" + kExample + " \t\n",
       whole, ""},
      {"CrlfLineEnds", Crlf("# from a laptop\n" + kExample), whole, ""},
      {"LastNamedSlotMissing", Without(kExample, "ARG_MODULE_APP=1\n"), whole,
       "p: f: ARG_MODULE_APP is missing\n"},
      {"FirstNamedSlotMissing", Without(kExample, "ARG_MODULE_PLATFORM=1\n"), whole,
       "p: f: ARG_MODULE_PLATFORM is missing\n"},
      {"SerialNumMissing", Without(kExample, "serialNum=1\n"), whole,
       "p: f: serialNum is missing\n"},
      {"AnyValuesMayLeaveNamesOut", "ARG_MODULE_LED=3\n", any, ""},
      {"ALoneCarriageReturnIsNoLineEnd", "serialNum=1\r2\n", any,
       "p: f line 1: serialNum=1?2: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"CommentAfterEachValue", Commented(kExample), whole, ""},
      {"CommentAfterATab", Crlf("serialNum=1\t#one\n"), any, ""},
      {"CommentAfterAValueRightAfterItsLongestLine",
       "serialNum=" + std::string(116, '0') + "1 # " + std::string(200, 'c') + "\n", any, ""},
      {"HashWithoutABlankBeforeIt", "serialNum=1#one\n", any,
       "p: f line 1: serialNum=1#one: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"Utf16LittleEndian", Wide("\xff\xfe", 2, false, kExample), whole,
       "p: f: UTF-16 (little-endian) text (its byte-order mark says so); save it as UTF-8\n"},
      {"Utf16BigEndian", Wide("\xfe\xff", 2, true, kExample), whole,
       "p: f: UTF-16 (big-endian) text (its byte-order mark says so); save it as UTF-8\n"},
      {"Utf32LittleEndian", Wide(std::string("\xff\xfe\0\0", 4), 4, false, kExample), whole,
       "p: f: UTF-32 (little-endian) text (its byte-order mark says so); save it as UTF-8\n"},
      {"Utf32BigEndian", Wide(std::string("\0\0\xfe\xff", 4), 4, true, kExample), whole,
       "p: f: UTF-32 (big-endian) text (its byte-order mark says so); save it as UTF-8\n"},
      {"Utf16MarkAlone", "\xff\xfe", any,
       "p: f: UTF-16 (little-endian) text (its byte-order mark says so); save it as UTF-8\n"},
      {"LineNumberCountsSkippedLines", "# a\n\nserialNum=x\n", any,
       "p: f line 3: serialNum=x: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"RepeatedThroughCrlf", "SLOT_20=1\r\nSLOT_20=2\r\n", any,
       "p: f line 2: SLOT_20 is given more than once\n"},
      {"ExpectationsTakeAnyValue", "ARG_MODULE_LED=7\nARG_MODULE_APP=0\n", any, ""},
      {"AWholeProfileTakesOfferedCodesOnly", Without(kExample, "ARG_MODULE_LED=2\n") + "ARG_MODULE_LED=7\n", whole,
       "p: f line 11: ARG_MODULE_LED=7: not a code the prompts offer (2, 3)\n"},
      {"LongCommentLine", "  #" + std::string(300, 'c') + "\r\n" + kExample, whole, ""},
      {"LongestLineWithCrlf", "serialNum=" + std::string(116, '0') + "1\r\n", any, ""},
      {"LineOneByteTooLong", "serialNum=" + std::string(117, '0') + "1\r\n", any,
       "p: f line 1: longer than 127 bytes\n"},
      {"LineOneByteTooLongWithoutCr", "serialNum=" + std::string(117, '0') + "1\n", any,
       "p: f line 1: longer than 127 bytes\n"},
      // As editors on other systems leave a file.
      {"ByteOrderMark", kBom + kExample, whole, ""},
      {"ByteOrderMarkBeforeAComment", kBom + "# plan\r\n" + Crlf(kExample), whole, ""},
      // An expectations file must name something: an empty one would pass
      // every profile.
      {"ByteOrderMarkAlone", kBom, any, "p: f: names no value to compare, so any profile would pass\n"},
      {"NothingButComments", "# none\n\n  # yet\n", any,
       "p: f: names no value to compare, so any profile would pass\n"},
      {"OneExpectationIsEnough", "SLOT_200=0\n", any, ""},
      {"PartOfAByteOrderMark", kBom.substr(0, 2) + "serialNum=1\n", any,
       "p: f line 1: unknown name \"??serialNum\"; did you mean serialNum?\n"},
      {"ByteOrderMarkPastTheStart", "serialNum=1\n" + kBom + "ARG_MODULE_LED=2\n", any,
       "p: f line 2: unknown name \"???ARG_MODULE_LED\" (names: serialNum, " + kSlotNames +
           ", SLOT_1 to SLOT_255)\n"},
      {"BlanksBeforeAndAfterEachLine", Indented(kExample), whole, ""},
      {"BlanksBeforeAndAfterCrlfLines", Crlf(Indented(kExample)), whole, ""},
      {"LongestLineAfterBlanks", "\t   serialNum=" + std::string(116, '0') + "1 \t\r\n", any, ""},
      {"LongestLineWithManyBlanksAfterIt",
       "serialNum=" + std::string(116, '0') + "1" + std::string(300, ' ') + "\r\n", any, ""},
      {"OneByteTooLongBetweenBlanks",
       std::string(300, '\t') + "serialNum=" + std::string(117, '0') + "1" + std::string(9, ' ') +
           "\n",
       any, "p: f line 1: longer than 127 bytes\n"},
      {"BlanksAndCrsInsideTheValue", "serialNum=1 \r\t2 \r\n", any,
       "p: f line 1: serialNum=1 ??2: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"BlanksInsideTheValue", "serialNum=1 2\n", any,
       "p: f line 1: serialNum=1 2: not a number (signed decimal, or 0x hexadecimal)\n"},
      {"BlankAfterEqualsStillRefused", "  serialNum= 1\n", any,
       "p: f line 1: \"serialNum= 1\": no blanks may surround \"=\" (NAME=VALUE)\n"},
      // The whole file is read up to 1 MiB, and not a byte more.
      {"ExactlyTheLargestFile", Padded(kExample, 1 << 20), whole, ""},
      {"OneByteOverTheLargestFile", Padded(kExample, (1 << 20) + 1), whole,
       "p: f: longer than 1048576 bytes\n"},
      {"LargestFileWithAByteOrderMark", kBom + Padded(kExample, (1 << 20) - 3), whole, ""},
      {"OneByteOverWithAByteOrderMark", kBom + Padded(kExample, (1 << 20) - 2), whole,
       "p: f: longer than 1048576 bytes\n"},
  };
}

class KeyedFileTest : public ::testing::TestWithParam<FileCase> {};

// Goes through a real stream, so line splitting, byte-order marks and the size limit are exercised
// together with the parsing of each value.
TEST_P(KeyedFileTest, ReadsTheFileOrStopsAtTheFirstFault) {
  const FileCase& c = GetParam();
  // tmpfile opens in binary update mode, so CR and zero bytes reach the reader unchanged.
  std::FILE* in = std::tmpfile();
  ASSERT_NE(nullptr, in);
  // Written by length, because fputs would stop at the first zero byte of a UTF-16 case.
  std::fwrite(c.text.data(), 1, c.text.size(), in);
  // Required between writing and reading the same stream, and puts the reader at the first byte.
  std::rewind(in);
  KeyedValues values;
  ::testing::internal::CaptureStderr();
  const bool taken = ReadKeyedValues("p", "f", in, c.whole, &values);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::fclose(in);
  // Result and message are checked separately: a taken file must print nothing, and a refused one
  // must both return false and say why.
  EXPECT_EQ(c.err.empty(), taken);
  EXPECT_EQ(c.err, err);
  // Every whole profile that is taken is built from kExample, so its values are known here; an
  // expectations file may leave any of them out. 65540 is 0x10004.
  if (taken && c.whole == KeyedFile::kWholeProfile) {
    EXPECT_EQ(1, values.serialNum);
    EXPECT_EQ(1u, values.table[ARG_MODULE_CAMERA]);
    EXPECT_EQ(65540u, values.table[ARG_MODULE_RESOLUTION]);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, KeyedFileTest, ::testing::ValuesIn(FileCases()),
                         testsupport::CaseName());

TEST(KeyedFileReadErrorTest, AFileThatCannotBeReadIsNotTakenForItsEnd) {
  // A directory opens as a stream, but every read from it fails (EISDIR):
  // with no value required, an end would be taken as success.
  std::FILE* in = std::fopen(".", "r");
  ASSERT_NE(nullptr, in);
  KeyedValues values;
  ::testing::internal::CaptureStderr();
  // The exact message below matters as much as the result: an expectations file with no values is
  // refused too, but for naming nothing to compare.
  EXPECT_FALSE(ReadKeyedValues("p", "dir", in, KeyedFile::kExpectations, &values));
  EXPECT_EQ("p: reading dir failed: Is a directory\n", ::testing::internal::GetCapturedStderr());
  std::fclose(in);
}

// ---- The values form ---------------------------------------------------------------

TEST(KeyedFormTest, PrintedValuesReadBackToTheSameTable) {
  // Only table and serialNum are filled in, as PrintKeyedValues takes just those two and not the
  // given flags.
  KeyedValues written;
  written.serialNum = -7;
  // The ten named slots (1 to 9 and 13) hold offered codes, because the text is read back as a
  // whole profile, which refuses others. Slots 10, 14 and 255 have no name and carry extreme
  // values; 10 and 14 lie on either side of 13, which shows that named slots are printed before
  // all numbered ones.
  const std::pair<std::uint32_t, std::uint32_t> slots[] = {
      {1, 3}, {2, 3},       {3, 0x03000000}, {4, 1},           {5, 1},           {6, 1},  {7, 2},
      {8, 3}, {9, 0x10005}, {13, 2},         {10, 0xffffffff}, {14, 0x7fffffff}, {255, 9}};
  for (const auto& slot : slots) written.table[slot.first] = slot.second;

  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  PrintKeyedValues(out, written.table, written.serialNum);
  // open_memstream guarantees text and size only after a flush or close, so the stream is closed
  // before they are read.
  std::fclose(out);
  const std::string printed(text, size);
  // The buffer from open_memstream belongs to the caller; printed already holds its own copy.
  std::free(text);
  // 0xffffffff appears as -1 and 0x10005 as 65541, since values other than the lens are written in
  // signed decimal.
  EXPECT_EQ(
      "serialNum=-7\nARG_MODULE_PLATFORM=3\nARG_MODULE_PROJECT=3\nARG_MODULE_CAMERA=0x3000000\n"
      "ARG_MODULE_ALARM=1\nARG_MODULE_RS485=1\nARG_MODULE_SDCARD=1\nARG_MODULE_AUDIO=2\n"
      "ARG_MODULE_LED=3\nARG_MODULE_RESOLUTION=65541\nARG_MODULE_APP=2\nSLOT_10=-1\n"
      "SLOT_14=2147483647\nSLOT_255=9\n",
      printed);

  char lens[16];
  FormatKeyedValue(ARG_MODULE_CAMERA, 0, lens, sizeof lens);
  EXPECT_STREQ("0", lens) << "a lens not set";
  FormatKeyedValue(ARG_MODULE_CAMERA, 0x9, lens, sizeof lens);
  EXPECT_STREQ("0x9", lens);

  // fmemopen takes a non-const pointer, but mode "r" does not write through it. The stream reads
  // from printed directly, so printed has to outlive it.
  std::FILE* in = fmemopen(const_cast<char*>(printed.data()), printed.size(), "r");
  KeyedValues read;
  ASSERT_TRUE(ReadKeyedValues("p", "f", in, KeyedFile::kWholeProfile, &read));
  std::fclose(in);
  EXPECT_EQ(written.serialNum, read.serialNum);
  // Compares all slots, so one that was not printed must read back as 0, and slot 10 must return
  // from -1 to 0xffffffff.
  EXPECT_EQ(written.table, read.table);
}

}  // namespace
