// SPDX-License-Identifier: MIT
// The viewer as a process over profiles that the tests make: the exact bytes
// of stdout and stderr, the exit status, and a file left exactly as it was.
// The round trip runs the setup tool too.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "param_store/cpld_param.h"
#include "programs_under_test.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"
#include "test_support/run_process.h"

using namespace testsupport;
using nlohmann::json;

namespace {

// The ten slot names, as an unknown name's message lists them.
const std::string kSlotNames =
    "ARG_MODULE_PLATFORM, ARG_MODULE_PROJECT, ARG_MODULE_CAMERA, ARG_MODULE_ALARM, "
    "ARG_MODULE_RS485, ARG_MODULE_SDCARD, ARG_MODULE_AUDIO, ARG_MODULE_LED, "
    "ARG_MODULE_RESOLUTION, ARG_MODULE_APP";

// The tests create, replace and delete the file at this built-in path, and other scratch files
// take names derived from it, such as the path plus ".expected". Runs that name no FILE reach the
// same file, so it must be a place that the tests may overwrite.
const std::string kPath = CPLD_PARAM_FILE;

// The JSON object's contract: the same keys, in the same order, whatever
// happens, each of its type or null.
const std::vector<std::pair<std::string, json::value_t>> kJsonKeys = {
    {"version", json::value_t::number_unsigned},
    {"file", json::value_t::string},
    {"verdict", json::value_t::number_unsigned},
    {"error", json::value_t::string},
    {"serialNum", json::value_t::number_integer},
    {"values", json::value_t::object},
    {"findings", json::value_t::array},
    {"looksLikeAProfile", json::value_t::boolean},
    {"count", json::value_t::number_unsigned},
    {"records", json::value_t::array},
    {"bytesAfterRecords", json::value_t::number_unsigned},
    {"moreMayFollow", json::value_t::boolean},
    {"asExpected", json::value_t::boolean},
    {"mismatches", json::value_t::array},
    {"expectError", json::value_t::string},
};

// The object in out, read by nlohmann/json with its members in order; a
// failure of the test when it is not one valid object on one line.
nlohmann::ordered_json ParsedObject(const std::string& out) {
  // The first newline has to be the last byte. With empty output both sides come out as npos, so
  // this check passes and it is the parse below that fails the test.
  EXPECT_EQ(out.size() - 1, out.find('\n')) << "not one line: " << out;
  // The false turns exceptions off: malformed text, including bytes that are not UTF-8, yields a
  // discarded value that is not an object, so the test fails with the output shown instead of
  // throwing. The ordered type keeps members as they were written, which KeyShape relies on.
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(out, nullptr, false);
  EXPECT_TRUE(object.is_object()) << out;
  return object;
}

// Which keys are null: a string of the keys' first letters, upper case where
// the key holds a value of its type, lower case where it is null; "?" for a
// key of the wrong type, and a failure for a key missing or out of order.
std::string KeyShape(const nlohmann::ordered_json& object) {
  // An example: a readable profile compared with a good values file gives "VFVeSVFLCRBMAMe",
  // fifteen letters for the fifteen keys, where the two small letters are the null error and the
  // null expectError. Several keys share a letter, so a letter is told apart by its position.
  std::string shape;
  auto key = kJsonKeys.begin();
  for (auto member = object.begin(); member != object.end(); ++member, ++key) {
    // The end test comes first, so that an object with more members than the contract is reported
    // as out of place and key is not read past the end. The shape built so far is returned and
    // will not match a full one either.
    if (key == kJsonKeys.end() || member.key() != key->first) {
      ADD_FAILURE() << "key " << member.key() << " out of place";
      return shape;
    }
    const json::value_t type = member.value().type();
    // The parser gives a non-negative integer the unsigned type and a negative one the signed
    // type. A serialNum of 1 therefore arrives as unsigned and is accepted here, while a negative
    // number under a key that must be unsigned still gives "?".
    const bool number = key->second == json::value_t::number_integer &&
                        type == json::value_t::number_unsigned;
    if (type == json::value_t::null) {
      shape += static_cast<char>(std::tolower(key->first[0]));
    } else if (type == key->second || number) {
      shape += static_cast<char>(std::toupper(key->first[0]));
    } else {
      shape += '?';
    }
  }
  // The loop runs over the members that are present, so keys missing from the tail show up as key
  // stopping short of the end.
  EXPECT_EQ(kJsonKeys.end(), key) << "keys missing";
  return shape;
}

// In milliseconds, for runs that a test starts and then finishes itself. It must stay well above
// the 5 seconds for which the viewer waits on a silent FIFO, or the wait under test would look
// like a hang.
const int kTimeoutMs = 60000;

// The command is an array of words ended by a null pointer, so a program may be started through
// more than one word. The arguments go after all of them.
std::vector<std::string> Command(const char* const* command,
                                 const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv;
  for (const char* const* part = command; *part != nullptr; ++part) argv.push_back(*part);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The example profile's records, in file order.
Records ExampleRecords() {
  // Nine slots in a row and then 13. Slot 9 packs two codes in one number, the main one in the low
  // 16 bits and the second one above: 65540 is 1 * 65536 + 4, so main 4 and second 1. Many
  // expected record numbers and byte counts below follow from there being ten records: 64 + 10 *
  // 32 = 384 bytes.
  return {{1, 1}, {2, 3}, {3, 1}, {4, 5}, {5, 2}, {6, 2}, {7, 4}, {8, 2}, {9, 65540}, {13, 1}};
}

// Changes every record of the slot and adds none, so a slot that the records lack leaves them as
// they were. The records are taken by value, here and in the helpers below, so the calls can be
// nested without altering the caller's list.
Records With(Records records, std::uint32_t slot, std::uint32_t value) {
  for (auto& record : records) {
    if (record.first == slot) record.second = value;
  }
  return records;
}

// Drops every record of the slot, so that the slot is unset and not merely 0.
Records Without(Records records, std::uint32_t slot) {
  Records kept;
  for (const auto& record : records) {
    if (record.first != slot) kept.push_back(record);
  }
  return kept;
}

// Adds a record at the end.
Records Appended(Records records, std::uint32_t slot, std::uint32_t value) {
  records.emplace_back(slot, value);
  return records;
}

// Adds a record in slot order, after any for the same slot.
Records Plus(Records records, std::uint32_t slot, std::uint32_t value) {
  // This expects records already in ascending order. Going past equal slots puts a repeat directly
  // after the first: slot 4 added to the example becomes record 5, slot 10 becomes record 10 ahead
  // of slot 13, and slot 256 becomes record 11.
  auto at = records.begin();
  while (at != records.end() && at->first <= slot) ++at;
  records.insert(at, {slot, value});
  return records;
}

// A profile of count records naming the example's slots over and over.
std::string Repeated(std::uint32_t header_count, std::uint32_t records) {
  // The count in the header and the number of records written are separate, so a header can claim
  // more than follows: Repeated(1000, 256) counts 1000 but holds 256. Cycling through the
  // example's slots keeps each record inside the table, so the count is what a test sees and not
  // strange slots.
  const Records example = ExampleRecords();
  std::string bytes = Header(1, header_count);
  for (std::uint32_t i = 0; i < records; ++i) {
    const auto& record = example[i % example.size()];
    bytes += Record(record.first, record.second);
  }
  return bytes;
}

// What must be the same before and after a run of the viewer. The modification time, to the
// nanosecond, catches a file rewritten with the same bytes, which comparing contents alone would
// miss.
struct FileState {
  bool exists = false;
  std::string bytes;
  struct timespec mtime = {};
};

FileState StateOf(const std::string& path) {
  FileState state;
  struct stat st;
  // A missing path is a state of its own, with no bytes and a zero time, so two absent states
  // compare equal and a file that the viewer created would not.
  if (lstat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.mtime = st.st_mtim;
  // Reading is kept to regular files because opening a FIFO here could block, or take the data
  // meant for the viewer. For a FIFO or a directory the bytes stay empty and the time is what is
  // compared.
  if (S_ISREG(st.st_mode)) state.bytes = ReadFileBytes(path);
  return state;
}

// Gives each test a start without a file at kPath and removes it afterwards. Tests that make other
// files, such as a values file beside the profile, have to remove those themselves.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWithNoFile(kPath); }
  void TearDown() override { RemovePath(kPath); }

  // Runs the viewer and checks that it left the profile exactly as it was.
  ProcessResult Show(const std::vector<std::string>& args) {
    // The state is taken from kPath even when the arguments name another file, so a run on another
    // path also checks that the built-in profile was not touched. Standard input is empty here;
    // tests that need input call RunProcess directly and go without this check.
    const FileState before = StateOf(kPath);
    const ProcessResult r = RunProcess(Command(kViewerCommand, args), "");
    const FileState after = StateOf(kPath);
    EXPECT_EQ(before.exists, after.exists);
    EXPECT_EQ(before.bytes, after.bytes);
    EXPECT_EQ(before.mtime.tv_sec, after.mtime.tv_sec);
    EXPECT_EQ(before.mtime.tv_nsec, after.mtime.tv_nsec);
    return r;
  }
};

TEST_F(ViewerTest, ExampleProfileInAllThreeForms) {
  // The golden profile is compared in the three output forms, so a change to one form that was not
  // meant to happen shows up as a difference in exact bytes.
  WriteFileBytes(kPath, ReadFileBytes(GOLDEN_PROFILE));

  ProcessResult r = Show({});  // no FILE: the profile path built in
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(WithPath(ReadFileBytes(GOLDEN_REPORT), kPath), r.out);
  EXPECT_EQ("", r.err);

  r = Show({"--values", kPath});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "serialNum=1\nARG_MODULE_PLATFORM=1\nARG_MODULE_PROJECT=3\nARG_MODULE_CAMERA=0x1\n"
      "ARG_MODULE_ALARM=5\nARG_MODULE_RS485=2\nARG_MODULE_SDCARD=2\nARG_MODULE_AUDIO=4\n"
      "ARG_MODULE_LED=2\nARG_MODULE_RESOLUTION=65540\nARG_MODULE_APP=1\n",
      r.out);
  EXPECT_EQ("", r.err);

  r = Show({"--answers"});
  EXPECT_EQ(0, r.status);
  // The answers follow the order of the prompts and not slot order: slots 6, 4, 7, 3, 5, 1, then
  // the main and second half of slot 9, then 8 and 13, and serialNum last. So 65540 appears as "4
  // 1", and slot 2 has no answer because no prompt asks for it.
  EXPECT_EQ("2 5 4 1 2 1 4 1 2 1 1\n", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(ViewerTest, ValuesListEveryOtherSetSlotAndNegatives) {
  // Slot 200 goes in after 13 and slot 0 goes in first, yet both are printed after the ten names,
  // in ascending order. Values print as signed 32-bit numbers, so 0x80000000 becomes -2147483648;
  // the camera slot is the exception and prints as unsigned hexadecimal.
  WriteFileBytes(kPath, Profile(-3, Plus(Plus(With(ExampleRecords(), 3, 0xffffffff), 200, 7), 0,
                                         0x80000000u)));
  const ProcessResult r = Show({"--values"});
  // The verdict is the status in this form too: a camera code that is not offered, slot 0 and a
  // slot without a name are findings, though the values print in full.
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "serialNum=-3\nARG_MODULE_PLATFORM=1\nARG_MODULE_PROJECT=3\nARG_MODULE_CAMERA=0xffffffff\n"
      "ARG_MODULE_ALARM=5\nARG_MODULE_RS485=2\nARG_MODULE_SDCARD=2\nARG_MODULE_AUDIO=4\n"
      "ARG_MODULE_LED=2\nARG_MODULE_RESOLUTION=65540\nARG_MODULE_APP=1\n"
      "SLOT_0=-2147483648\nSLOT_200=7\n",
      r.out);
  EXPECT_EQ("", r.err);
}

struct FindingCase {
  const char* name;
  std::string file;
  std::string finding;  // one line of the report
  // False where the same records must give a second finding as well. Slot 4 appended after slot
  // 13, for example, is both a repeat and out of ascending order.
  bool alone;           // the only finding
};

// gtest finds this by argument-dependent lookup and prints the case's name when a test fails.
// Without it the whole struct would be dumped as raw bytes. The other case structs below have one
// for the same reason.
void PrintTo(const FindingCase& c, std::ostream* os) { *os << c.name; }

std::vector<FindingCase> FindingCases() {
  const Records example = ExampleRecords();
  std::string reserved_header = Profile(1, example);
  // Offset 9 lies between the two header fields in use, serialNum at bytes 4 to 7 and the count at
  // bytes 16 to 19.
  reserved_header[9] = 1;
  std::string reserved_record = Profile(1, example);
  // The third record starts at 64 + 32 * 2 = 128, and its byte 20 is the first one past the value,
  // which takes bytes 16 to 19. The finding must therefore name record 3.
  reserved_record[64 + 32 * 2 + 20] = 1;
  // The resolution cases vary one half at a time. 0x10101 is main 257 with second 1, and 0x1010004
  // is main 4 with second 257; cut to eight bits, either 257 would read as 1, a code that is
  // offered, so these show that each half is judged on all 16 bits. 0x10006 has main 6 and 0x20004
  // has second 2, small codes that are not offered. The last two cases are not alone, since
  // cycling through ten slots also repeats them and breaks their order.
  return {
      {"SlotZero", Profile(1, Plus(example, 0, 5)),
       "finding: record 1 names slot 0, which is never written\n", true},
      {"SlotWithoutAName", Profile(1, Plus(example, 10, 5)),
       "finding: record 10 names slot 10, which has no name\n", true},
      {"SlotOutsideTheTable", Profile(1, Plus(example, 256, 5)),
       "finding: record 11 names slot 256, outside the table: readers skip it\n", true},
      {"SameSlotTwiceInARow", Profile(1, Plus(example, 4, 5)),
       "finding: record 5 names slot 4 again, after record 4: the later value wins\n", true},
      {"SameSlotTwiceApart", Profile(1, Appended(example, 4, 5)),
       "finding: record 11 names slot 4 again, after record 4: the later value wins\n", false},
      {"RecordsOutOfOrder", Profile(1, {{2, 3}, {1, 1}, {3, 1}, {4, 5}, {5, 2}, {6, 2}, {7, 4},
                                        {8, 2}, {9, 65540}, {13, 1}}),
       "finding: record 2 names slot 1 after slot 2: the writer puts the records in ascending "
       "slot order\n",
       true},
      {"MainResolutionAboveEightBits", Profile(1, With(example, 9, 0x10101)),
       "finding: ARG_MODULE_RESOLUTION (slot 9) holds 65793, a code the prompts do not offer\n",
       true},
      {"SecondResolutionAboveEightBits", Profile(1, With(example, 9, 0x1010004)),
       "finding: ARG_MODULE_RESOLUTION (slot 9) holds 16842756, a code the prompts do not "
       "offer\n",
       true},
      {"ReservedHeaderByte", reserved_header,
       "finding: the header's reserved bytes are not all 0\n", true},
      {"ReservedRecordByte", reserved_record,
       "finding: record 3 has reserved bytes that are not 0\n", true},
      {"NamedSlotNotSet", Profile(1, Without(example, 8)),
       "finding: ARG_MODULE_LED (slot 8) is not set\n", true},
      {"CodeNotOffered", Profile(1, With(example, 4, 3)),
       "finding: ARG_MODULE_ALARM (slot 4) holds 3, a code the prompts do not offer\n", true},
      {"LensCodeNotOffered", Profile(1, With(example, 3, 0x10)),
       "finding: ARG_MODULE_CAMERA (slot 3) holds 16, a code the prompts do not offer\n", true},
      {"MainResolutionNotOffered", Profile(1, With(example, 9, 0x10006)),
       "finding: ARG_MODULE_RESOLUTION (slot 9) holds 65542, a code the prompts do not offer\n",
       true},
      {"SecondResolutionNotOffered", Profile(1, With(example, 9, 0x20004)),
       "finding: ARG_MODULE_RESOLUTION (slot 9) holds 131076, a code the prompts do not offer\n",
       true},
      {"ProjectNotThree", Profile(1, With(example, 2, 4)),
       "finding: ARG_MODULE_PROJECT (slot 2) holds 4, a code the prompts do not offer\n", true},
      {"PlaceholderCount", Repeated(255, 255),
       "finding: the count is 255, the placeholder that a write leaves until it finishes: this "
       "may be a write cut short over a longer profile (a complete profile of 255 records has it "
       "too)\n",
       false},
      {"CountAbove255", Repeated(256, 256),
       "finding: the count is 256, more than the 255 records a profile holds; 255 are read\n",
       false},
  };
}

class ViewerFindingTest : public ViewerTest, public ::testing::WithParamInterface<FindingCase> {};

// Runs the text report first, where the exact finding must appear, and then the two short forms,
// where the finding is not printed as such and the status alone has to carry it.
TEST_P(ViewerFindingTest, ReportsTheFindingAndExitsWithOne) {
  const FindingCase& c = GetParam();
  WriteFileBytes(kPath, c.file);
  ProcessResult r = Show({kPath});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_NE(std::string::npos, r.out.find(c.finding)) << r.out;
  if (c.alone) {
    // The first and the last match being at the same place means that there is exactly one
    // finding.
    EXPECT_EQ(r.out.find("finding: "), r.out.rfind("finding: ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("verdict: the profile reads, with 1 finding\n"));
  }
  // The verdict is the status in every form.
  EXPECT_EQ(1, Show({"--values", kPath}).status);
  EXPECT_EQ(1, Show({"--answers", kPath}).status);
}

// gtest takes names for parameterised tests only when they are unique within the suite and made of
// letters, digits and underscores, so a new case's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Findings, ViewerFindingTest, ::testing::ValuesIn(FindingCases()),
                         CaseName());

TEST_F(ViewerTest, BytesAfterTheRecordsAreNotAFinding) {
  // 384 + 16000 = 16384 bytes, still within twice the largest profile: 64 + 255 * 32 = 8224, and
  // twice that is 16448. A longer tail would turn this into the finding that the next test
  // expects.
  WriteFileBytes(kPath, Profile(1, ExampleRecords()) + std::string(16000, '\xa5'));
  const ProcessResult r = Show({});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("after the records: 16000 bytes (readers ignore them)\n"))
      << r.out;
  EXPECT_EQ("2 5 4 1 2 1 4 1 2 1 1\n", Show({"--answers"}).out);
}

// A file that is not a profile reads as one (the store would take it), but
// the report says so plainly, lists only the first findings, and counts the
// rest; --json keeps them all.
TEST_F(ViewerTest, FilesThatAreNotProfilesAreCalledSo) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string first_finding;
    // -1 where the number of findings is not fixed by the case; the total is then taken from the
    // JSON report alone.
    int findings;  // how many in all
  };
  // 50 MiB, the 52428800 bytes that the expected finding names. The size shows that a huge file is
  // judged by its length and that its report stays short.
  std::string random(50 << 20, '\0');
  std::uint32_t state = 20261216;
  for (char& c : random) {
    // A linear congruential generator with a fixed seed, so that each run of the test sees the
    // same bytes. The top byte is used because the low bits of such a generator repeat after short
    // cycles.
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  std::string outside = Header(1, 30);
  // Of the 30 records the first 10 name slots far above 255, the next 6 name slot 0, and the last
  // 14 name slots 1 to 13. That makes 16 of 30 that no writer writes, just over half, which is the
  // number in the expected finding.
  for (std::uint32_t i = 0; i < 30; ++i) outside += Record(i < 10 ? 0x464c457f + i : i < 16 ? 0 : i % 13 + 1, 1);
  const Case cases[] = {
      {"OverTwiceTheLargestProfile", Profile(1, ExampleRecords()) + std::string(16449, '\xa5'),
       "finding: the file holds 16833 bytes, over twice the 8224 of the largest profile: "
       "this does not look like a profile\n",
       1},
      {"RandomBytes", random, "finding: the file holds 52428800 bytes, over twice the 8224 of "
                              "the largest profile: this does not look like a profile\n",
       -1},
      {"MostRecordsOutsideTheTable", outside,
       "finding: 16 of its 30 records name slot 0 or a slot outside the table, which no writer "
       "writes: this does not look like a profile\n",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(kPath, c.bytes);
    const ProcessResult r = Show({});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    const std::size_t first = r.out.find("finding: ");
    ASSERT_NE(std::string::npos, first) << r.out;
    // The finding that the file is not a profile has to be the first one listed, because the text
    // report cuts its list short and a reader must not lose that line among the rest.
    EXPECT_EQ(first, r.out.find(c.first_finding)) << r.out;

    const ProcessResult json = Show({"--json"});
    EXPECT_EQ(1, json.status);
    const nlohmann::ordered_json report = ParsedObject(json.out);
    // The JSON report is not cut, so its array gives the true total, against which the text
    // report's list and its count of the rest are checked.
    const std::size_t all = report["findings"].size();
    if (c.findings > 0) {
      EXPECT_EQ(static_cast<std::size_t>(c.findings), all);
    }
    EXPECT_EQ(false, report["looksLikeAProfile"]);

    std::size_t listed = 0;
    // Starts at the first finding and steps one byte past each match, so that the same match is
    // not found again and the loop ends when no more follow.
    for (std::size_t at = first; (at = r.out.find("finding: ", at)) != std::string::npos; ++at) {
      ++listed;
    }
    EXPECT_EQ(std::min<std::size_t>(all, 20), listed);
    // The text lists at most 20 findings. With 45 in all it lists 20 and says that 25 more are not
    // listed; with 20 or fewer this line must be absent, so it is empty and the verdict follows
    // the last checked text directly.
    const std::string more = all > 20 ? "findings not listed: " + std::to_string(all - 20) +
                                            " more (cpld_show --json lists every one)\n"
                                      : "";
    EXPECT_NE(std::string::npos,
              r.out.find(more + "verdict: this does not look like a profile; it reads, with " +
                         std::to_string(all) + " finding" + (all == 1 ? "" : "s") + "\n"))
        << r.out;
  }
}

TEST_F(ViewerTest, EndlessDeviceIsReadOnlyAsFarAsAProfileGoes) {
  // The device has no end, so a reader that went on to the end of the file would not return. Its
  // zeros make a header with a count of 0. Reading stops at 16449 bytes, one more than twice the
  // largest profile, and 16449 - 64 leaves the 16385 bytes reported after the records.
  const ProcessResult r = Show({"/dev/zero"});
  EXPECT_EQ(1, r.status);  // no records: every named slot is unset
  EXPECT_EQ(0u, r.out.find("profile: /dev/zero\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("verdict: this does not look like a profile"));
  EXPECT_NE(std::string::npos, r.out.find("records: 0\n"));
  // Read, and counted, only until it is over twice the largest profile.
  EXPECT_NE(std::string::npos, r.out.find("after the records: at least 16385 bytes"));
}

// Cases in which nothing can be read, or the command line is wrong. An empty string in file is an
// empty file that exists, unlike "-", and the two lead to different messages.
struct UnreadableCase {
  const char* name;
  std::string file;  // the profile's bytes; "-": no file
  std::vector<std::string> args;
  std::string message;  // %s stands for the path
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

std::vector<UnreadableCase> UnreadableCases() {
  const std::string two_records = Header(1, 3) + Record(1, 1) + Record(2, 3);
  std::string cut_write = Header(1, 255) + Record(1, 1) + Record(2, 3) + Record(3, 1);
  // Three records less 5 bytes leaves 27 bytes of the third, so two are complete. A partial record
  // must not count as one.
  cut_write.resize(cut_write.size() - 5);
  // The count decides the wording. 255 is what an unfinished write leaves, so that case advises
  // running the setup again, while 1000 cannot come from a writer. In PartOfACountOver255 the file
  // ends three bytes into the count; those bytes, low byte first, already make 256, so the missing
  // fourth could not bring it back to 255 or less. In TextFile the count is bytes 16 to 19 of the
  // text, "/roo", which read as a number is 1869574703. The explicit string length is needed
  // because the bytes include zeros.
  return {
      {"MissingFile", "-", {}, "cpld_show: cannot open %s: No such file or directory\n"},
      {"Directory", "-", {"/"}, "cpld_show: cannot read /: Is a directory\n"},
      {"EmptyFile", "", {}, "cpld_show: %s: 0 bytes, shorter than the 64-byte header\n"},
      {"ShortHeader",
       std::string(63, '\0'),
       {},
       "cpld_show: %s: 63 bytes, shorter than the 64-byte header\n"},
      {"FewerRecordsThanCounted",
       two_records,
       {},
       "cpld_show: %s: the header counts 3 records, but only 2 are complete\n"},
      {"WriteCutShort",
       cut_write,
       {"--values"},
       "cpld_show: %s: the header counts 255 records, but only 2 are complete: the last write "
       "was cut short; running cpld_setup again rewrites the profile\n"},
      {"CountAbove255RecordsMissing",
       Header(1, 1000) + Record(1, 1),
       {},
       "cpld_show: %s: the header counts 1000 records, but only 1 is complete: this does not look "
       "like a profile\n"},
      {"PartOfACountOver255",
       std::string(16, '\0') + std::string("\0\1\0", 3),
       {},
       "cpld_show: %s: 19 bytes, shorter than the 64-byte header: this does not look like a "
       "profile\n"},
      {"ShortText",
       "ARG_MODULE_LED=3\n",
       {},
       "cpld_show: %s: 17 bytes, shorter than the 64-byte header: this does not look like a "
       "profile\n"},
      {"TextFile",
       std::string("root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin/nologin\n"),
       {},
       "cpld_show: %s: the header counts 1869574703 records, but only 0 are complete: this does "
       "not look like a profile\n"},
      {"UnknownOption",
       "-",
       {"--all"},
       "cpld_show: unknown option \"--all\" (see cpld_show --help)\n"},
      {"TwoForms",
       "-",
       {"--values", "--answers"},
       "cpld_show: give at most one of --values, --answers, --json, --get and --expect (--json "
       "may go with --expect, --get may be given again) (see cpld_show --help)\n"},
      {"TwoFiles", "-", {"a", "b"}, "cpld_show: more than one FILE (see cpld_show --help)\n"},
  };
}

class ViewerUnreadableTest : public ViewerTest,
                             public ::testing::WithParamInterface<UnreadableCase> {};

// Status 2 is kept for input that cannot be used, apart from status 1 for a profile that reads
// with findings. Empty standard output matters to a caller that pipes the result onward: it gets
// nothing and not a part.
TEST_P(ViewerUnreadableTest, OneLineOnStderrNothingOnStdoutStatusTwo) {
  const UnreadableCase& c = GetParam();
  if (c.file != "-") WriteFileBytes(kPath, c.file);
  const ProcessResult r = Show(c.args);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  // Messages that name no built-in path, such as those for a wrong option, are compared as they
  // stand; the others get the path put in first.
  EXPECT_EQ(c.message.find("%s") == std::string::npos ? c.message : WithPath(c.message, kPath),
            r.err);
}

INSTANTIATE_TEST_SUITE_P(Files, ViewerUnreadableTest, ::testing::ValuesIn(UnreadableCases()),
                         CaseName());

TEST_F(ViewerTest, HelpTellsTheUsageAndTheStatuses) {
  const ProcessResult r = Show({"--help"});
  EXPECT_EQ(0, r.status);
  // Comparing with position 0 requires the help to begin with this line, not just to contain it.
  EXPECT_EQ(0u, r.out.find("usage: cpld_show [--values | --answers | --json] [-p FILE | FILE|-]\n"));
  for (const char* option :
       {"--values", "--answers", "--json", "--get NAME", "--expect VALUES_FILE [--json]",
        "-p, --profile FILE", "-q, --quiet", "-h, --help", "-V, --version", "2 it cannot be read",
        "--values lists every name, man 5 CPLD.conf the codes each takes."}) {
    EXPECT_NE(std::string::npos, r.out.find(option)) << option;
  }
  // The short option must give the same text, so the details need checking on one of the two.
  EXPECT_EQ(r.out, Show({"-h"}).out);
  EXPECT_NE(std::string::npos, r.out.find(kPath));
  EXPECT_NE(std::string::npos, r.out.find("Exit status: 0"));
  EXPECT_EQ("", r.err);
  const ProcessResult version = Show({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(std::string("cpld_show ") + CPLD_PARAM_VERSION_STRING + "\n", version.out);
}

// Profiles that read, but hold something that a list of answers has no place for.
struct LossCase {
  const char* name;
  Records records;
  std::string message;  // %s stands for the path
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class ViewerAnswersLossTest : public ViewerTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(ViewerAnswersLossTest, RefusesAnswersThatWouldLoseData) {
  WriteFileBytes(kPath, Profile(1, GetParam().records));
  // Refusing is status 1 and not 2, since the profile itself was read. With nothing on standard
  // output, a setup tool fed from this command gets no answers that would drop data silently.
  const ProcessResult r = Show({"--answers"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(WithPath(GetParam().message, kPath), r.err);
}

// The answers cover the ten prompts and serialNum. A record for another slot has nowhere to go,
// even slot 0 holding 0, because the rewritten file would lack that record. Slot 2 has no prompt
// either and comes out as 3, so another value there would be replaced.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ViewerAnswersLossTest,
    ::testing::Values(
        LossCase{"SlotWithoutAName", Plus(ExampleRecords(), 14, 9),
                 "cpld_show: %s: slot 14 holds 9, which cpld_setup cannot write; the answers "
                 "would lose it\n"},
        LossCase{"SlotOutsideTheTable", Plus(ExampleRecords(), 256, 9),
                 "cpld_show: %s: slot 256 holds 9, which cpld_setup cannot write; the answers "
                 "would lose it\n"},
        LossCase{"SlotZero", Plus(ExampleRecords(), 0, 0),
                 "cpld_show: %s: slot 0 holds 0, which cpld_setup cannot write; the answers "
                 "would lose it\n"},
        LossCase{"ProjectNotThree", With(ExampleRecords(), 2, 7),
                 "cpld_show: %s: ARG_MODULE_PROJECT holds 7, but cpld_setup always writes 3; the "
                 "answers would lose it\n"}),
    CaseName());

// cpld_show --answers | cpld_setup writes the identical profile.
struct RoundTripCase {
  const char* name;
  std::string answers;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public ViewerTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Writes a profile from the case's answers, has the viewer turn it back into answers, and feeds
// those to the setup tool. The files are compared and not the answers, because different answers
// can make the same profile.
TEST_P(RoundTripTest, AnswersRecreateTheIdenticalProfile) {
  ProcessResult setup = RunProcess(Command(kToolCommand), GetParam().answers);
  ASSERT_EQ(0, setup.status) << setup.err;
  const std::string written = ReadFileBytes(kPath);

  const ProcessResult answers = Show({"--answers"});
  // The viewer's status is not checked, since many of these codes are not offered and give status
  // 1. An empty error output is what shows that the answers were not refused.
  ASSERT_EQ("", answers.err);
  // Without this, a second setup run that wrote nothing would leave the first profile in place and
  // the comparison would pass.
  RemovePath(kPath);
  setup = RunProcess(Command(kToolCommand), answers.out);
  ASSERT_EQ(0, setup.status) << setup.err;
  EXPECT_EQ(written, ReadFileBytes(kPath)) << "answers: " << answers.out;
}

// The lens answer is hexadecimal without a prefix, as in fedcba98. The resolution cases go past 16
// bits: with second times 65536 plus main, the answers 70000 and 3 make 266608, which splits again
// into main 4464 and second 4. The printed answers then differ from the given ones but must still
// produce the same 32-bit value. Other cases hold the smallest and the largest signed 32-bit
// numbers.
INSTANTIATE_TEST_SUITE_P(
    Answers, RoundTripTest,
    ::testing::Values(RoundTripCase{"Example", "2 5 4 1 2 1 4 1 2 1 1"},
                      RoundTripCase{"Negatives", "-1 -5 -4 -1 -2 -3 -4 0 -2147483648 -1 -7"},
                      RoundTripCase{"LensHighBits", "2 5 4 fedcba98 2 1 4 1 2 1 1"},
                      RoundTripCase{"ResolutionHalvesAtTheTop",
                                    "1 1 1 3000000 1 3 65535 65535 3 2 0"},
                      RoundTripCase{"ResolutionMainPastItsHalf", "2 5 4 1010000 2 1 70000 3 2 1 5"},
                      RoundTripCase{"ResolutionNegativeMain", "2 5 4 2000000 2 1 -1 0 2 1 1"},
                      RoundTripCase{"AllZero", "0 0 0 0 0 0 0 0 0 0 2147483647"}),
    CaseName());

// Every reserved byte, of the header and of a record, is looked at.
TEST_F(ViewerTest, ANonZeroByteAtAnyReservedPlaceIsAFinding) {
  const std::string clean = Profile(1, ExampleRecords());
  std::vector<std::size_t> header_places, record_places;
  for (std::size_t at = 0; at < 64; ++at) {
    // Dividing by 4 gives the four-byte word: word 1 is serialNum and word 4 is the count, which
    // leaves 56 of the 64 bytes.
    if (at / 4 != 1 && at / 4 != 4) header_places.push_back(at);  // not serialNum or the count
  }
  for (std::size_t at = 0; at < 32; ++at) {
    // In a record word 0 is the slot and word 4 the value, which leaves 24 bytes. The tenth
    // record, at offset 64 + 32 * 9 = 352, is used so that a check which stopped before the last
    // record would be noticed.
    if (at / 4 != 0 && at / 4 != 4) record_places.push_back(64 + 32 * 9 + at);  // the last one
  }
  for (const std::size_t at : header_places) {
    std::string file = clean;
    // A byte with just its top bit set, where the record loop below uses just the lowest bit, so a
    // check that looked at part of a byte would fail one of the two.
    file[at] = '\x80';
    WriteFileBytes(kPath, file);
    const ProcessResult r = Show({});
    EXPECT_EQ(1, r.status) << "header byte " << at;
    EXPECT_NE(std::string::npos, r.out.find("finding: the header's reserved bytes are not all 0\n"))
        << "header byte " << at;
  }
  for (const std::size_t at : record_places) {
    std::string file = clean;
    file[at] = '\x01';
    WriteFileBytes(kPath, file);
    const ProcessResult r = Show({});
    EXPECT_EQ(1, r.status) << "record byte " << at - 64 - 32 * 9;
    EXPECT_NE(std::string::npos, r.out.find("finding: record 10 has reserved bytes that are not 0\n"))
        << "record byte " << at - 64 - 32 * 9;
  }
}

// Each code that a prompt offers, in the prompt's own words (taken from the
// dialogue's golden output), comes out clean with that meaning.
TEST_F(ViewerTest, EveryOfferedCodeIsCleanWithThePromptsMeaning) {
  // The prompts in question order: the slot each fills, and how.
  struct Asked {
    std::uint32_t slot;
    int base;
    int half;  // 0 whole, 1 main, 2 second
  };
  // Slot 9 is there twice because two prompts fill it, first the main half and then the second.
  // The lens is the one prompt whose codes are read as hexadecimal. The order must match the
  // golden dialogue, because the loop below pairs each entry with the next prompt found.
  const Asked asked[] = {{6, 10, 0}, {4, 10, 0}, {7, 10, 0}, {3, 16, 0}, {5, 10, 0},
                         {1, 10, 0}, {9, 10, 1}, {9, 10, 2}, {8, 10, 0}, {13, 10, 0}};
  const std::string golden = ReadFileBytes(GOLDEN_STDOUT);
  std::size_t at = 0;
  int codes = 0;
  for (const Asked& question : asked) {
    // The lines that offer codes stand before the words that ask for input, so one question's text
    // runs from the end of the last prompt to here.
    const std::size_t end = golden.find("Please input: ", at);
    ASSERT_NE(std::string::npos, end);
    std::size_t line_start = at;
    while (line_start < end) {
      const std::size_t line_end = golden.find('\n', line_start);
      const std::string line = golden.substr(line_start, line_end - line_start);
      line_start = line_end + 1;
      const std::size_t open = line.find(" (");
      // Keeps the lines that start with digits directly followed by " (", such as a code and its
      // meaning in parentheses, and passes over headings and other text.
      if (open == std::string::npos || line.find_first_not_of("0123456789") != open) continue;
      const std::string words = line.substr(open + 2, line.find(')') - open - 2);
      std::uint32_t value =
          static_cast<std::uint32_t>(std::strtoul(line.substr(0, open).c_str(), nullptr, question.base));
      // Each half is tried with an offered code in the other, so that a failure points to the code
      // under test. An offered main code 3 becomes 65536 + 3 = 65539, and an offered second code 3
      // becomes 3 * 65536 + 4 = 196612.
      if (question.half == 1) value += 1u << 16;  // with an offered second code
      if (question.half == 2) value = (value << 16) + 4;
      SCOPED_TRACE(line);
      WriteFileBytes(kPath, Profile(1, With(ExampleRecords(), question.slot, value)));
      const ProcessResult r = Show({});
      EXPECT_EQ(0, r.status) << r.out;
      // The report sets slot numbers right-aligned in three columns, so a one-digit slot needs one
      // more space than a two-digit one. The space after the number keeps slot 1 from matching
      // slot 13.
      const std::size_t record = r.out.find(std::string("slot ") + (question.slot < 10 ? "  " : " ") +
                                            std::to_string(question.slot) + " ");
      ASSERT_NE(std::string::npos, record);
      const std::string shown = r.out.substr(record, r.out.find('\n', record) - record);
      EXPECT_NE(std::string::npos, shown.find(words)) << shown;
      ++codes;
    }
    // Moves past this prompt, or the next search would find the same one again.
    at = end + 1;
  }
  // The loop skips lines that it does not recognise, so without this total a change in the golden
  // text could leave codes untested and the test would still pass. Adding or removing an offered
  // code changes the number.
  EXPECT_EQ(36, codes);  // every line that offers a code was seen
}

// A FIFO is read as the store reads it: a writer that has not come yet, or
// is slow, is waited for (within a bound), and one that keeps the FIFO open
// after the whole profile is not.
TEST_F(ViewerTest, FifoIsReadAsTheStoreReadsIt) {
  const std::string golden = ReadFileBytes(GOLDEN_PROFILE);
  enum class Writer { kComesLate, kIsSlow, kStaysOpen };
  for (Writer writer : {Writer::kComesLate, Writer::kIsSlow, Writer::kStaysOpen}) {
    SCOPED_TRACE(static_cast<int>(writer));
    RemovePath(kPath);
    ASSERT_EQ(0, mkfifo(kPath.c_str(), 0600));
    int fd = -1;
    if (writer != Writer::kComesLate) {
      // On Linux, opening a FIFO for both reading and writing does not wait for another end. The
      // viewer can then open it at once and finds a writer that has sent nothing yet.
      fd = open(kPath.c_str(), O_RDWR | O_CLOEXEC);  // opened, nothing written yet
      ASSERT_GE(fd, 0);
    }
    if (writer == Writer::kStaysOpen) {
      // Written before the viewer starts. The small profile fits in the pipe's buffer, so the
      // write does not block, and the test's own open end keeps the data there.
      ASSERT_EQ(static_cast<ssize_t>(golden.size()), write(fd, golden.data(), golden.size()));
    }
    ChildProcess viewer(Command(kViewerCommand));
    if (writer != Writer::kStaysOpen) {
      usleep(300 * 1000);
      // For the late writer nothing has been opened so far. This open waits until the viewer has
      // the other end open, so the write cannot come before there is a reader. The pause before it
      // is far below the viewer's limit of 5 seconds.
      if (fd < 0) fd = open(kPath.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(static_cast<ssize_t>(golden.size()), write(fd, golden.data(), golden.size()));
      close(fd);
    }
    const ProcessResult r = viewer.Finish(kTimeoutMs);
    // Closed after the viewer has finished, which is the point of this case: the viewer must end
    // although its input has not.
    if (writer == Writer::kStaysOpen) close(fd);
    EXPECT_EQ(0, r.status) << r.err;
    // While its writer holds it open, more may follow the profile. Whether
    // the others had closed it by the viewer's last read depends on timing.
    const std::string at_least = "after the records: at least ";
    std::string report = WithPath(ReadFileBytes(GOLDEN_REPORT), kPath);
    std::string out = r.out;
    if (writer == Writer::kStaysOpen) {
      // 19 is the length of "after the records: ". With the writer still there, the viewer cannot
      // know the size, so the golden report is changed to say "at least"; for the other writers
      // the output is brought to the golden wording instead, as either wording is right.
      report.replace(report.find("after the records: "), 19, at_least);
    } else if (out.find(at_least) != std::string::npos) {
      out.replace(out.find(at_least), at_least.size(), "after the records: ");
    }
    EXPECT_EQ(report, out);
  }
}

// A FIFO that no writer opens is given up after 5 seconds, not waited on
// for good in the open; one whose writer opens it and closes it without a
// byte is an empty file at once, not a wait.
TEST_F(ViewerTest, FifoWithoutDataEndsInBounds) {
  RemovePath(kPath);
  ASSERT_EQ(0, mkfifo(kPath.c_str(), 0600));
  // Show can be used on a FIFO because StateOf does not open anything but regular files.
  ProcessResult r = Show({});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("cpld_show: cannot read " + kPath + ": no data within 5 seconds\n", r.err);
  EXPECT_EQ("", r.out);

  ChildProcess viewer(Command(kViewerCommand));
  // This open waits for the viewer's end, so the close that follows is seen as the end of an empty
  // file and must lead to the message for 0 bytes, not to the one for a timeout.
  const int fd = open(kPath.c_str(), O_WRONLY | O_CLOEXEC);  // once the viewer reads
  ASSERT_GE(fd, 0);
  close(fd);
  r = viewer.Finish(kTimeoutMs);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("cpld_show: " + kPath + ": 0 bytes, shorter than the 64-byte header\n", r.err);
  RemovePath(kPath);
}

// cpld_show --values | cpld_setup --values - writes the identical profile.
struct ValuesCase {
  const char* name;
  std::int32_t serialNum;
  Records records;
};

void PrintTo(const ValuesCase& c, std::ostream* os) { *os << c.name; }

class ValuesRoundTripTest : public ViewerTest, public ::testing::WithParamInterface<ValuesCase> {};

// The same steps as the round trip through answers, but in the values form, which also carries
// unnamed slots. The viewer's status is left unchecked because such slots are findings and give
// status 1.
TEST_P(ValuesRoundTripTest, ValuesRewriteTheIdenticalProfile) {
  const std::string profile = Profile(GetParam().serialNum, GetParam().records);
  WriteFileBytes(kPath, profile);
  const ProcessResult values = Show({"--values"});
  ASSERT_EQ("", values.err);
  RemovePath(kPath);
  const ProcessResult setup = RunProcess(Command(kToolCommand, {"--values", "-"}), values.out);
  ASSERT_EQ(0, setup.status) << setup.err;
  EXPECT_EQ(profile, ReadFileBytes(kPath)) << "values:\n" << values.out;
}

// The smallest serialNum is written as a subtraction because 2147483648 does not fit in an int, so
// negating it would not be an int expression. Slots 10, 14 and 255, the last of the table, could
// not pass through the answers form but have to survive here.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ValuesRoundTripTest,
    ::testing::Values(
        ValuesCase{"Example", 1, ExampleRecords()},
        ValuesCase{"UnnamedSlotsAndNegatives", -2147483647 - 1,
                   Plus(Plus(Plus(ExampleRecords(), 10, 0xffffffff), 14, 0x80000000u), 255, 1)},
        ValuesCase{"OtherOfferedCodes", 0,
                   With(With(With(ExampleRecords(), 3, 0x03000000), 9, 0x10005), 8, 3)}),
    CaseName());

// ---- The command line ------------------------------------------------------

const std::string kExampleValues =
    "serialNum=1\nARG_MODULE_PLATFORM=1\nARG_MODULE_PROJECT=3\nARG_MODULE_CAMERA=0x1\n"
    "ARG_MODULE_ALARM=5\nARG_MODULE_RS485=2\nARG_MODULE_SDCARD=2\nARG_MODULE_AUDIO=4\n"
    "ARG_MODULE_LED=2\nARG_MODULE_RESOLUTION=65540\nARG_MODULE_APP=1\n";

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;  // "FILE" stands for the profile's path
  std::string input;              // standard input
  int status;
  std::string out;  // exact
  std::string err;  // exact; a usage error's problem alone gets the rest added
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

std::vector<CommandLineCase> CommandLineCases() {
  const std::string example = Profile(1, ExampleRecords());
  const std::string answers = "2 5 4 1 2 1 4 1 2 1 1\n";
  // The tail that an unknown name's message gets when there is no close match. A near miss gets a
  // suggestion instead, and its case spells the whole message out.
  const std::string names = " (names: serialNum, " + kSlotNames + ", SLOT_1 to SLOT_255)";
  // substr(0, 70) keeps the header and 6 bytes of the first record, so 10 are counted and 0
  // complete. --get refuses input with 3 of 4 records outside the table but still answers with 2
  // of 3 outside, so a share over half is not enough on its own for so few records. The too large
  // input is 16833 bytes, but a reader of standard input stops at 16449 and can say just "at
  // least".
  return {
      {"FileOperand", {"--answers", "FILE"}, "", 0, answers, ""},
      {"FileBeforeTheOption", {"FILE", "--answers"}, "", 0, answers, ""},
      {"ProfileShort", {"-p", "FILE", "--answers"}, "", 0, answers, ""},
      {"ProfileWithEquals", {"--answers", "--profile=FILE"}, "", 0, answers, ""},
      {"DoubleDashEndsTheOptions", {"--answers", "--", "FILE"}, "", 0, answers, ""},
      {"StandardInput", {"--values", "-"}, example, 0, kExampleValues, ""},
      {"StandardInputReport", {"-"}, Profile(1, {{1, 1}}), 1, "",
       ""},  // out checked below: it names standard input
      {"StandardInputShort", {"--get", "ARG_MODULE_LED", "-"}, example.substr(0, 70), 2, "",
       "cpld_show: standard input: the header counts 10 records, but only 0 are complete\n"},
      {"GetSerialNum", {"--get", "serialNum"}, "", 0, "1\n", ""},
      // Quiet: the status alone, every error line still on standard error.
      {"QuietExpectMatching", {"-q", "--expect", "-"}, "ARG_MODULE_LED=2\n", 0, "", ""},
      {"QuietExpectDiffering", {"--expect=-", "--quiet"}, "ARG_MODULE_LED=3\n", 1, "", ""},
      {"QuietReport", {"-q", "FILE"}, "", 0, "", ""},
      {"QuietUnreadable", {"-q", "-"}, example.substr(0, 70), 2, "",
       "cpld_show: standard input: the header counts 10 records, but only 0 are complete\n"},
      {"GetWithEquals", {"--get=ARG_MODULE_RESOLUTION", "FILE"}, "", 0, "65540\n", ""},
      {"GetLensInHexadecimal", {"--get", "ARG_MODULE_CAMERA"}, "", 0, "0x1\n", ""},
      {"GetSlotNotSet", {"--get", "SLOT_200"}, "", 0, "0\n", ""},
      {"GetFromStandardInput", {"--get", "ARG_MODULE_APP", "-"}, example, 0, "1\n", ""},
      // A file that is something else gives no value; a damaged profile does.
      {"GetFromANonProfile", {"--get", "ARG_MODULE_LED", "--get", "serialNum", "-"},
       Profile(1, {{0, 1}, {300, 2}, {1u << 31, 3}, {8, 2}}), 2, "",
       "cpld_show: standard input: 3 of its 4 records name slot 0 or a slot outside the table, "
       "which no writer writes: this does not look like a profile\n"},
      {"GetFromAFarTooLargeFile", {"--get", "ARG_MODULE_LED", "-"},
       example + std::string(16449, '\0'), 2, "",
       "cpld_show: standard input: the file holds at least 16449 bytes, over twice the 8224 of "
       "the largest profile: this does not look like a profile\n"},
      {"GetFromADamagedProfile", {"--get", "ARG_MODULE_LED", "-"},
       Profile(1, {{0, 7}, {8, 2}, {300, 1}}), 0, "2\n", ""},
      // Several values: each after its name, in the order given.
      {"GetSeveral",
       {"--get", "ARG_MODULE_LED", "--get=SLOT_200", "--get", "serialNum", "--get",
        "ARG_MODULE_CAMERA"},
       "", 0, "ARG_MODULE_LED=2\nSLOT_200=0\nserialNum=1\nARG_MODULE_CAMERA=0x1\n", ""},
      {"GetSeveralOneUnknown", {"--get", "ARG_MODULE_LED", "--get", "ARG_MODULE_FOO"}, "", 2, "",
       "--get: unknown name \"ARG_MODULE_FOO\"" + names},
      {"GetWithJson", {"--get", "ARG_MODULE_LED", "--json"}, "", 2, "",
       "give at most one of --values, --answers, --json, --get and --expect (--json may go "
       "with --expect, --get may be given again)"},
      {"GetUnknownName", {"--get", "ARG_MODULE_FOO"}, "", 2, "",
       "--get: unknown name \"ARG_MODULE_FOO\"" + names},

      {"GetNearMissOfAName", {"--get", "ARG_MODULE_LD"}, "", 2, "",
       "cpld_show: --get: unknown name \"ARG_MODULE_LD\"; did you mean ARG_MODULE_LED?\n"},
      {"JsonTwiceWithExpect", {"--expect", "FILE", "--json", "--json"}, "", 2, "",
       "give at most one of --values, --answers, --json, --get and --expect (--json may go "
       "with --expect, --get may be given again)"},
      {"GetNamedSlotByNumber", {"--get", "SLOT_8"}, "", 2, "",
       "--get: SLOT_8 is ARG_MODULE_LED: give it by that name"},
      {"GetWithoutName", {"--get"}, "", 2, "", "--get needs a NAME"},
      {"ExpectWithoutFile", {"--expect"}, "", 2, "", "--expect needs a VALUES_FILE"},
      {"ExpectAndProfileBothStandardInput", {"--expect", "-", "-"}, "", 2, "",
       "the values and the profile cannot both come from standard input"},
      {"ProfileWithoutFile", {"-p"}, "", 2, "", "-p needs a FILE"},
      {"ProfileTwice", {"-p", "FILE", "--profile", "FILE"}, "", 2, "", "--profile is given twice"},
      {"ProfileAndOperand", {"-p", "FILE", "FILE"}, "", 2, "", "more than one FILE"},
      {"TwoOperands", {"FILE", "FILE"}, "", 2, "", "more than one FILE"},
      {"TwoForms", {"--json", "--get", "serialNum"}, "", 2, "",
       "give at most one of --values, --answers, --json, --get and --expect (--json may go "
       "with --expect, --get may be given again)"},
      {"JsonWithValues", {"--values", "--json"}, "", 2, "",
       "give at most one of --values, --answers, --json, --get and --expect (--json may go "
       "with --expect, --get may be given again)"},
      {"ExpectTwice", {"--expect", "FILE", "--expect", "FILE"}, "", 2, "",
       "give at most one of --values, --answers, --json, --get and --expect (--json may go "
       "with --expect, --get may be given again)"},
      {"ValueForAnOptionWithout", {"--json=yes"}, "", 2, "", "--json takes no value"},
      {"UnknownLongOption", {"--all"}, "", 2, "", "unknown option \"--all\""},
      {"UnknownShortOption", {"-x"}, "", 2, "", "unknown option \"-x\""},
      {"UnknownShortOptionInAGroupAfterALongOne", {"--json", "-xh"}, "", 2, "",
       "unknown option \"-x\""},
      {"AmbiguousAbbreviation", {"--v"}, "", 2, "",
       "\"--v\" is ambiguous: --version, --values"},
      {"UniqueAbbreviation", {"--ans"}, "", 0, answers, ""},
      {"GetLensNotSet", {"--get", "ARG_MODULE_CAMERA", "-"},
       Profile(1, {{1, 1}}), 0, "0\n", ""},
      {"Version", {"-V", "FILE"}, "", 0, std::string("cpld_show ") + CPLD_PARAM_VERSION_STRING + "\n",
       ""},
  };
}

class ViewerCommandLineTest : public ViewerTest,
                              public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(ViewerCommandLineTest, ExactOutputAndStatus) {
  const CommandLineCase& c = GetParam();
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    const std::size_t at = arg.find("FILE");
    // The word is replaced inside an argument too, so "--profile=FILE" works like a separate
    // operand.
    if (at != std::string::npos) arg.replace(at, 4, kPath);
  }
  // Run directly and not through Show, because these cases need their own standard input.
  const ProcessResult r = RunProcess(Command(kViewerCommand, args), c.input);
  EXPECT_EQ(c.status, r.status);
  // A case with status 2 may give the bare problem, such as "--get needs a NAME", and the
  // program's name and the hint about --help are put around it here. A message that already starts
  // with "cpld_show: " is taken as complete, which is how failures without the hint are written.
  EXPECT_EQ(c.status == 2 && c.err.find("cpld_show: ") != 0
                ? "cpld_show: " + c.err + " (see cpld_show --help)\n"
                : c.err,
            r.err);
  // For the report from standard input just the first line is checked, since the case leaves out
  // empty and compares nothing else.
  if (c.args == std::vector<std::string>{"-"}) {
    EXPECT_EQ(0u, r.out.find("profile: standard input\n")) << r.out;
  } else {
    EXPECT_EQ(c.out, r.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Arguments, ViewerCommandLineTest,
                         ::testing::ValuesIn(CommandLineCases()), CaseName());

// ---- Factory checks ------------------------------------------------------------

struct ExpectCase {
  const char* name;
  std::string values;  // the values file
  int status;
  std::string out;
  std::string err;  // %s stands for the values file
};

void PrintTo(const ExpectCase& c, std::ostream* os) { *os << c.name; }

std::vector<ExpectCase> ExpectCases() {
  // Differences come out in the order of the values form, serialNum, named slots, then other
  // slots, whatever the order in the values file. A slot without a record counts as 0, so
  // SLOT_200=0 matches. A file that names nothing is status 2 and not a match, because a check
  // that compares nothing would pass every camera. Byte order mark, carriage returns and outer
  // blanks are accepted, but blanks around "=" are not.
  return {
      {"WholeProfileMatches", kExampleValues, 0, "", ""},
      {"SomeNamesMatch", "# station 4\r\nARG_MODULE_LED=2\r\n\r\nserialNum=1\r\n", 0, "", ""},
      {"NothingListed", "# nothing to compare\n", 2, "",
       "cpld_show: %s: names no value to compare, so any profile would pass\n"},
      {"EmptyFile", "", 2, "", "cpld_show: %s: names no value to compare, so any profile would pass\n"},
      {"UnsetSlotIsZero", "SLOT_200=0\n", 0, "", ""},
      {"OnlyTheLastSlot", "SLOT_255=0\n", 0, "", ""},
      {"OneDifference", "ARG_MODULE_LED=3\n", 1, "ARG_MODULE_LED: expected 3, found 2\n", ""},
      {"DifferencesInValuesOrder",
       "SLOT_200=-1\nARG_MODULE_CAMERA=0x1010000\nserialNum=0\nARG_MODULE_APP=2\n", 1,
       "serialNum: expected 0, found 1\nARG_MODULE_CAMERA: expected 0x1010000, found 0x1\n"
       "ARG_MODULE_APP: expected 2, found 1\nSLOT_200: expected -1, found 0\n",
       ""},
      {"CodesThePromptsDoNotOffer", "ARG_MODULE_LED=4\nARG_MODULE_APP=0\n", 1,
       "ARG_MODULE_LED: expected 4, found 2\nARG_MODULE_APP: expected 0, found 1\n", ""},
      {"AsAWindowsEditorLeavesIt",
       "\xef\xbb\xbf# station 4\r\n  ARG_MODULE_LED=+3\t\r\n\tserialNum=1 \r\n", 1,
       "ARG_MODULE_LED: expected 3, found 2\n", ""},
      {"NearMissOfAName", "ARG_MODULE_LD=2\n", 2, "",
       "cpld_show: %s line 1: unknown name \"ARG_MODULE_LD\"; did you mean ARG_MODULE_LED?\n"},
      {"BadValue", "ARG_MODULE_LED=0x\n", 2, "",
       "cpld_show: %s line 1: ARG_MODULE_LED=0x: not a number (signed decimal, or 0x "
       "hexadecimal)\n"},
      {"UnknownName", "SLOT_0=1\n", 2, "",
       "cpld_show: %s line 1: unknown name \"SLOT_0\" (names: serialNum, " + kSlotNames + ", SLOT_1 "
       "to SLOT_255)\n"},
      {"BlanksAroundEquals", "ARG_MODULE_LED = 2\n", 2, "",
       "cpld_show: %s line 1: \"ARG_MODULE_LED = 2\": no blanks may surround \"=\" "
       "(NAME=VALUE)\n"},
      {"RepeatedName", "serialNum=1\nserialNum=1\n", 2, "",
       "cpld_show: %s line 2: serialNum is given more than once\n"},
  };
}

class ViewerExpectTest : public ViewerTest, public ::testing::WithParamInterface<ExpectCase> {};

// Each case runs twice, with the values from a file and from standard input, and both must agree
// except for the name in the error message.
TEST_P(ViewerExpectTest, ComparesTheListedValues) {
  const ExpectCase& c = GetParam();
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  const std::string values = kPath + ".expected";
  WriteFileBytes(values, c.values);
  ProcessResult r = Show({"--expect", values});
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.out, r.out);
  EXPECT_EQ(c.err.empty() ? "" : WithPath(c.err, values), r.err);
  // The same from standard input, the profile named.
  r = RunProcess(Command(kViewerCommand, {"--expect=-", kPath}), c.values);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.out, r.out);
  EXPECT_EQ(c.err.empty() ? "" : WithPath(c.err, "standard input"), r.err);
  // The fixture removes kPath alone, so this file is removed here.
  RemovePath(values);
}

INSTANTIATE_TEST_SUITE_P(Values, ViewerExpectTest, ::testing::ValuesIn(ExpectCases()),
                         CaseName());

// --json and --expect --json on each kind of camera: the same keys every time,
// asExpected as the exit status says, mismatches an array whenever both files
// could be used, and expectError the values file's line as standard error
// gives it.
struct JsonContractCase {
  const char* name;
  std::string profile;  // "-" for none
  std::string values;   // "-" for none; "MISTYPED" for a name with a typo
  int status;
  std::string shape;    // KeyShape of the --expect --json object
  std::string mismatches;  // its mismatches member, as text
};

void PrintTo(const JsonContractCase& c, std::ostream* os) { *os << c.name; }

std::vector<JsonContractCase> JsonContractCases() {
  const std::string example = Profile(1, ExampleRecords());
  std::string truncated = example.substr(0, 50);
  std::string noise;
  // A fixed pattern that looks like noise and is the same on each run. The bytes in the place of
  // the count make a number far above the 91 whole records that 3000 bytes can hold, so the file
  // cannot be read as a profile.
  for (int i = 0; i < 3000; ++i) noise += static_cast<char>((i * 7919) % 251);
  // In the shapes, an unreadable profile has its error set and everything from serialNum to
  // moreMayFollow null. A values file that cannot be used leaves the profile's part filled and
  // sets expectError. In both, asExpected is false and not null, while mismatches is null because
  // nothing was compared. The case with a finding has status 0: with --expect the comparison
  // decides and not the findings.
  return {
      {"AsExpected", example, "ARG_MODULE_LED=2\n", 0, "VFVeSVFLCRBMAMe", "[]"},
      {"AWrongValue", example, "ARG_MODULE_LED=3\nserialNum=1\n", 1, "VFVeSVFLCRBMAMe",
       "[{\"name\":\"ARG_MODULE_LED\",\"expected\":3,\"found\":2}]"},
      {"AFindingButAsExpected", Profile(1, Appended(ExampleRecords(), 10, 5)),
       "ARG_MODULE_LED=2\n", 0, "VFVeSVFLCRBMAMe", "[]"},
      {"ATruncatedProfile", truncated, "ARG_MODULE_LED=2\n", 2, "VFVEsvflcrbmAme", "null"},
      {"RandomBytes", noise, "ARG_MODULE_LED=2\n", 2, "VFVEsvflcrbmAme", "null"},
      {"NoProfile", "-", "ARG_MODULE_LED=2\n", 2, "VFVEsvflcrbmAme", "null"},
      {"NoValuesFile", example, "-", 2, "VFVeSVFLCRBMAmE", "null"},
      {"AMistypedName", example, "ARG_MODULE_LDE=2\n", 2, "VFVeSVFLCRBMAmE", "null"},
  };
}

class ViewerJsonContractTest : public ViewerTest,
                               public ::testing::WithParamInterface<JsonContractCase> {};

TEST_P(ViewerJsonContractTest, TheSameKeysAndAnAnswerAsTheStatusGivesIt) {
  const JsonContractCase& c = GetParam();
  RemovePath(kPath);
  if (c.profile != "-") WriteFileBytes(kPath, c.profile);
  const std::string values = kPath + ".expected";
  // Removes what an interrupted earlier run may have left, so that the case without a values file
  // really has none.
  RemovePath(values);
  if (c.values != "-") WriteFileBytes(values, c.values);
  // Both orders of the options, once with the built-in path and once with the path given, must
  // give the same object.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--expect", values, "--json"}, {"--json", "--expect=" + values, kPath}}) {
    const ProcessResult r = Show(args);
    EXPECT_EQ(c.status, r.status) << r.err;
    const nlohmann::ordered_json object = ParsedObject(r.out);
    EXPECT_EQ(c.shape, KeyShape(object)) << r.out;
    EXPECT_EQ(1, object.value("version", 0));
    EXPECT_EQ(c.status == 0, object["asExpected"] == true);
    EXPECT_EQ(c.mismatches, object["mismatches"].dump());
    // The values file's line, whole, as standard error has it.
    if (object["expectError"].is_string()) {
      EXPECT_EQ(object["expectError"].get<std::string>() + "\n", r.err);
    }
  }
  // --json alone: the same keys, nothing compared.
  const ProcessResult alone = Show({"--json"});
  const nlohmann::ordered_json object = ParsedObject(alone.out);
  std::string shape = c.shape;
  // Without --expect the last three keys, asExpected, mismatches and expectError, are all null,
  // and the rest is as before. "VFVeSVFLCRBMAmE" becomes "VFVeSVFLCRBMame".
  shape.replace(shape.size() - 3, 3, "ame");
  EXPECT_EQ(shape, KeyShape(object));
  EXPECT_TRUE(object["asExpected"].is_null());
  RemovePath(values);
}

INSTANTIATE_TEST_SUITE_P(Cameras, ViewerJsonContractTest,
                         ::testing::ValuesIn(JsonContractCases()), CaseName());

// The mismatches, in values-form order, with their values as numbers.
TEST_F(ViewerTest, ExpectWithJsonListsTheMismatchesInOrder) {
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  const std::string values = kPath + ".expected";
  WriteFileBytes(values,
                 "SLOT_200=-1\nARG_MODULE_CAMERA=0x1010000\nserialNum=0\nARG_MODULE_APP=2\n");
  const ProcessResult r = Show({"--expect", values, "--json"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  // JSON has no hexadecimal numbers, so the camera's 0x1010000 appears as 16842752 here, where the
  // text form would keep the hexadecimal.
  EXPECT_EQ("[{\"name\":\"serialNum\",\"expected\":0,\"found\":1},"
            "{\"name\":\"ARG_MODULE_CAMERA\",\"expected\":16842752,\"found\":1},"
            "{\"name\":\"ARG_MODULE_APP\",\"expected\":2,\"found\":1},"
            "{\"name\":\"SLOT_200\",\"expected\":-1,\"found\":0}]",
            ParsedObject(r.out)["mismatches"].dump());
  RemovePath(values);
}

TEST_F(ViewerTest, ExpectFailsOnWhatCannotBeRead) {
  const std::string values = kPath + ".expected";
  WriteFileBytes(values, "ARG_MODULE_LED=2\n");
  // The values file is good here, so the message has to be about the profile, which does not exist
  // yet.
  ProcessResult r = Show({"--expect", values});  // no profile yet
  EXPECT_EQ(2, r.status);
  EXPECT_EQ(WithPath("cpld_show: cannot open %s: No such file or directory\n", kPath), r.err);
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  r = Show({"--expect", "/nonexistent/values"});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("cpld_show: cannot open /nonexistent/values: No such file or directory\n", r.err);
  // A directory can be opened, and the failure comes with the first read, hence a wording
  // different from that for a missing file.
  r = Show({"--expect", "/"});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("cpld_show: reading / failed: Is a directory\n", r.err);
  EXPECT_EQ("", r.out);
  RemovePath(values);
}

// A values file that is a FIFO: a writer that comes is read, and one that
// never comes fails the check within the bound instead of hanging it.
TEST_F(ViewerTest, ExpectReadsAFifoWithinABound) {
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  const std::string values = kPath + ".expected";
  RemovePath(values);
  ASSERT_EQ(0, mkfifo(values.c_str(), 0600));
  {
    ChildProcess viewer(Command(kViewerCommand, {"--expect", values}));
    // Never blocked: a viewer that has gone leaves no reader, and the open
    // keeps failing until the time is up.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 500; ++tries) {
      // Opening the write end without blocking fails while no process has the FIFO open for
      // reading. 500 tries, 20 ms apart, give the viewer about 10 seconds to get there.
      fd = open(values.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) usleep(20 * 1000);
    }
    ASSERT_GE(fd, 0);
    // In two parts, the second after a pause: the viewer waits for it.
    const std::string first = "ARG_MODULE_LED=3\n";
    const std::string second = "ARG_MODULE_APP=2\n";
    EXPECT_EQ(static_cast<ssize_t>(first.size()), write(fd, first.data(), first.size()));
    usleep(300 * 1000);
    EXPECT_EQ(static_cast<ssize_t>(second.size()), write(fd, second.data(), second.size()));
    close(fd);
    const ProcessResult r = viewer.Finish(kTimeoutMs);
    EXPECT_EQ(1, r.status) << r.err;
    // The second difference comes from the part written after the pause, so it is missing if the
    // viewer stops at the first data it gets.
    EXPECT_EQ("ARG_MODULE_LED: expected 3, found 2\nARG_MODULE_APP: expected 2, found 1\n", r.out);
  }
  const ProcessResult r = Show({"--expect", values});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("cpld_show: cannot read " + values + ": no data within 5 seconds\n", r.err);
  EXPECT_EQ("", r.out);
  RemovePath(values);
}

// A name of any length is given whole, with the reason after it.
TEST_F(ViewerTest, LongNamesAreGivenWhole) {
  std::string dir = kPath + ".long";
  for (const char part : {'d', 'e'}) {
    mkdir(dir.c_str(), 0700);
    // Each component is 200 characters, under the usual limit of 255 for one name, while the whole
    // path becomes longer than 550. The loop makes a directory before adding the next component,
    // and the last one is made after it.
    dir += "/" + std::string(200, part);
  }
  mkdir(dir.c_str(), 0700);
  const std::string missing = dir + "/" + std::string(150, 'f') + ".conf";
  ProcessResult r = Show({missing});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("cpld_show: cannot open " + missing + ": No such file or directory\n", r.err);
  r = Show({"--json", missing});
  // The closing quote right after the reason shows that the JSON string ends with the reason and
  // was not cut within the long name.
  EXPECT_NE(std::string::npos,
            r.out.find(": No such file or directory\"")) << r.out;
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  const std::string values = dir + "/values";
  WriteFileBytes(values, "ARG_MODULE_LED\n");
  r = Show({"--expect", values});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ(0u, r.err.rfind("cpld_show: " + values + " line 1: ", 0)) << r.err;
  // One newline in all: a long name must not break the message into several lines.
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  RemovePath(values);
}

// A standard input that is a file read part-way reads from where it is:
// what precedes the profile is not counted after it.
TEST_F(ViewerTest, StandardInputReadPartWay) {
  const std::string bundle = kPath + ".bundle";
  const std::string profile = Profile(1, ExampleRecords());
  WriteFileBytes(bundle, "a line before the profile\n" + profile);
  // The script gets the bundle as $0 and the viewer's command as "$@". Reading one line moves the
  // shared file position past the first 26 bytes, and exec then lets the viewer inherit that
  // position and give its own exit status. A viewer that went by the file's full size would report
  // those 26 bytes as following the records.
  std::vector<std::string> argv = {"sh", "-c", "exec <\"$0\"; read -r line; exec \"$@\" -",
                                   bundle};
  for (const std::string& part : Command(kViewerCommand)) argv.push_back(part);
  const ProcessResult part_way = RunProcess(argv, "");
  const ProcessResult piped = RunProcess(Command(kViewerCommand, {"-"}), profile);
  EXPECT_EQ(0, part_way.status) << part_way.out << part_way.err;
  EXPECT_EQ(piped.out, part_way.out);
  RemovePath(bundle);
}

// An unreadable profile's line is the one failure, even when the JSON that
// would carry it cannot be written either.
TEST_F(ViewerTest, UnreadableProfileToAFullOutputIsOneLine) {
  for (const char* form : {"--json", "--values"}) {
    SCOPED_TRACE(form);
    // Writes to /dev/full fail for lack of space. The profile does not exist, so the JSON form has
    // an object to write and cannot; the message about that second failure must not appear.
    const ProcessResult r = RunProcess(Command(kViewerCommand, {form, kPath}), "", "/dev/full");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(WithPath("cpld_show: cannot open %s: No such file or directory\n", kPath), r.err);
  }
}

// What cpld_setup --set writes, cpld_show --get and --expect read back.
TEST_F(ViewerTest, SetGetAndExpectAgree) {
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  const ProcessResult set =
      RunProcess(Command(kToolCommand, {"--set", "ARG_MODULE_CAMERA=0x3000000", "serialNum=-9", "--print-values"}),
                 "");
  ASSERT_EQ(0, set.status) << set.err;
  EXPECT_EQ("0x3000000\n", Show({"--get", "ARG_MODULE_CAMERA"}).out);
  EXPECT_EQ("-9\n", Show({"--get", "serialNum"}).out);
  const std::string values = kPath + ".expected";
  // The setup tool's printed values serve directly as the expectation, so this also checks that
  // both programs write the same format.
  WriteFileBytes(values, set.out);
  const ProcessResult expect = Show({"--expect", values});
  EXPECT_EQ(0, expect.status) << expect.out;
  EXPECT_EQ(set.out, Show({"--values"}).out);
  RemovePath(values);
}

// ---- The JSON report -------------------------------------------------------------

struct JsonCase {
  const char* name;
  std::string bytes;  // "-": no file at all
  // Also the expected exit status, since the two must agree.
  int verdict;
  std::vector<std::string> findings_include;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

std::vector<JsonCase> JsonCases() {
  std::string hostile = Profile(1, ExampleRecords());
  hostile += std::string("\"\\\x01\xff\xc0\x80\xed\xa0\x80</script>", 19);
  // With a count of 90 the records take 2880 of these 3000 bytes, so the file reads as a profile
  // full of findings and does not fail as too short.
  std::string noise(3000, '\0');
  std::uint32_t state = 7;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return {
      {"Good", Profile(1, ExampleRecords()), 0, {}},
      {"Damaged", Profile(1, Plus(With(ExampleRecords(), 4, 3), 256, 5)), 1,
       {"ARG_MODULE_ALARM (slot 4) holds 3, a code the prompts do not offer",
        "record 11 names slot 256, outside the table: readers skip it"}},
      {"HostileBytesAfterTheRecords", hostile, 0, {}},
      {"Noise", Header(1, 90) + noise, 1, {}},
      {"Missing", "-", 2, {}},
      {"ShortHeader", std::string(10, '\xff'), 2, {}},
      {"CutShort", Header(1, 255) + Record(1, 1), 2, {}},
  };
}

class ViewerJsonTest : public ViewerTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(ViewerJsonTest, OneValidObjectWithTheVerdict) {
  const JsonCase& c = GetParam();
  // A file name with a quote, a backslash, control bytes and bytes that are
  // not UTF-8.
  const std::string path = DirName(kPath) + "/a \"name\"\t\\\x1f\xff\xfe.conf";
  if (c.bytes != "-") WriteFileBytes(path, c.bytes);
  const ProcessResult r = Show({"--json", path});
  EXPECT_EQ(c.verdict, r.status);
  const nlohmann::ordered_json report = ParsedObject(r.out);
  ASSERT_TRUE(report.is_object());
  // A JSON string has to be valid UTF-8, so each of the two stray bytes is replaced by U+FFFD, the
  // bytes ef bf bd. The quote, the tab, the backslash and the control byte come back unchanged
  // once the parser has undone their escapes.
  EXPECT_EQ(DirName(kPath) + "/a \"name\"\t\\\x1f\xef\xbf\xbd\xef\xbf\xbd.conf",
            report.value("file", ""));
  if (c.bytes == "-") {  // the error names the file too
    EXPECT_EQ(0u, report.value("error", "").find("cannot open " + DirName(kPath) +
                                                 "/a \"name\"\t\\\x1f"));
  }
  EXPECT_EQ(c.verdict, report.value("verdict", -1));
  EXPECT_EQ(c.verdict == 2 ? "VFVEsvflcrbmame" : "VFVeSVFLCRBMame", KeyShape(report));
  if (c.verdict == 2) {
    // The same words as the line on stderr, the name's stray bytes replaced.
    std::string err = r.err;
    // Standard error carries the name's raw bytes, so they are replaced in the same way before the
    // two messages are compared.
    err.replace(err.find("\xff\xfe"), 2, "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ("cpld_show: " + report.value("error", "") + "\n", err);
    return;
  }
  EXPECT_EQ("", r.err);
  EXPECT_EQ(1, report.value("serialNum", 0));
  // values holds what --values prints, name for name.
  const ProcessResult values = Show({"--values", path});
  std::string from_json;
  for (auto member = report["values"].begin(); member != report["values"].end(); ++member) {
    const long long number = member.value().get<long long>();
    char text[24];
    // Rebuilds the values form from JSON numbers. The camera goes through an unsigned 32-bit type
    // to print as that form does, so -1 would become 0xffffffff, while a camera of 0 prints as
    // plain 0 without the prefix.
    std::snprintf(text, sizeof text, member.key() == "ARG_MODULE_CAMERA" && number != 0 ? "0x%llx" : "%lld",
                  member.key() == "ARG_MODULE_CAMERA" ? static_cast<long long>(static_cast<std::uint32_t>(number)) : number);
    from_json += member.key() + "=" + text + "\n";
  }
  EXPECT_EQ(values.out, from_json);
  // findings holds the text report's findings, and those it leaves out.
  const ProcessResult text = Show({path});
  std::string listed, all;
  for (std::size_t i = 0; i < report["findings"].size(); ++i) {
    all += "finding: " + report["findings"][i].get<std::string>() + "\n";
    // After the loop this holds the first 20 findings, the most that the text report lists. They
    // must stand in the text as one unbroken run in the same order.
    if (i < 20) listed = all;
  }
  EXPECT_NE(std::string::npos, text.out.find(listed)) << text.out;
  for (const std::string& finding : c.findings_include) {
    EXPECT_NE(std::string::npos, all.find(finding)) << finding;
  }
  RemovePath(path);
}

INSTANTIATE_TEST_SUITE_P(Files, ViewerJsonTest, ::testing::ValuesIn(JsonCases()), CaseName());

// ---- Record counting at the edges --------------------------------------------------

TEST_F(ViewerTest, ASlotGivenThreeTimesIsReportedOncePerRepeat) {
  // Slot 4 is record 4 of the example and becomes records 11 and 12 as well. Each later record
  // must give one finding, not one for each earlier record that it repeats.
  WriteFileBytes(kPath, Profile(1, Appended(Appended(ExampleRecords(), 4, 1), 4, 5)));
  const ProcessResult r = Show({});
  EXPECT_EQ(1, r.status);
  for (const char* record : {"finding: record 11 names slot 4 again", "finding: record 12 names slot 4 again"}) {
    const std::size_t at = r.out.find(record);
    EXPECT_NE(std::string::npos, at) << record << "\n" << r.out;
    EXPECT_EQ(at, r.out.rfind(record)) << record << " is reported twice\n" << r.out;
  }
}

// The header's fields hold any value without touching its reserved bytes: a
// serialNum of any sign and size, and a count over 255.
TEST_F(ViewerTest, HeaderFieldsOfAnyValueAreNotReservedBytes) {
  // These values fill all four bytes of the field or just its highest one: 1 << 24 sets byte 7
  // alone. A check of reserved bytes that started one byte too early would report them.
  for (const std::int32_t serialNum : {-1, 1 << 24, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(serialNum);
    WriteFileBytes(kPath, Profile(serialNum, ExampleRecords()));
    const ProcessResult r = Show({});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("finding:")) << r.out;
  }
  // 256 sets byte 17 of the header alone and 0x01000000 byte 19 alone. The 256 records that follow
  // are enough for the 255 that are read, so each file still reads and gives findings instead of
  // an error.
  for (const std::uint32_t count : {256u, 1000u, 0x01000000u}) {
    SCOPED_TRACE(count);
    WriteFileBytes(kPath, Repeated(count, 256));
    const ProcessResult r = Show({});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string::npos, r.out.find("reserved bytes")) << r.out;
  }
}

TEST_F(ViewerTest, BytesAfterTheRecordsCountFromTheCappedCount) {
  // A count of 1000: readers take 255 records, and what follows them is
  // the one record more and 5 bytes.
  WriteFileBytes(kPath, Repeated(1000, 256) + "12345");
  const ProcessResult r = Show({});
  EXPECT_EQ(1, r.status);
  // One record of 32 bytes and the 5 characters make 37.
  EXPECT_NE(std::string::npos, r.out.find("after the records: 37 bytes (readers ignore them)\n"))
      << r.out;
}

// What --values prints of any profile, --expect takes back as matching.
TEST_F(ViewerTest, ValuesOfAnOddProfileAreTheirOwnExpectation) {
  // A profile with an offered slot missing, a code that is not offered and a slot without a name.
  // The missing camera prints as 0 and matches as 0, and the findings do not matter to --expect.
  WriteFileBytes(kPath, Profile(-4, Plus(Without(With(ExampleRecords(), 8, 7), 3), 200, 9)));
  const ProcessResult values = Show({"--values"});
  EXPECT_NE(std::string::npos, values.out.find("ARG_MODULE_CAMERA=0\n")) << values.out;
  const ProcessResult expect =
      RunProcess(Command(kViewerCommand, {"--expect", "-", kPath}), values.out);
  EXPECT_EQ(0, expect.status) << expect.err;
  EXPECT_EQ("", expect.out);
}

// A profile from a pipe reads the same every time, however the writer's
// close falls against the viewer's reads; and so does one far too large.
TEST_F(ViewerTest, APipeReadsTheSameAsTheFile) {
  const std::string example = ReadFileBytes(GOLDEN_PROFILE);
  WriteFileBytes(kPath, example);
  const std::string from_file = Show({}).out;
  // The first line names the source and is the one part that may differ, so it is replaced and the
  // rest must be identical.
  const std::string expected =
      "profile: standard input\n" + from_file.substr(from_file.find('\n') + 1);
  std::vector<std::string> argv = Command(kViewerCommand, {});
  // The shell takes the path as $1 and shifts it away, which leaves the viewer's command in "$@".
  // The status of a pipeline is that of its last command, so the viewer's status is what the test
  // gets.
  argv.insert(argv.begin(), {"/bin/sh", "-c", "f=$1; shift; cat \"$f\" | \"$@\" -", "sh", kPath});
  // Whether the writer has closed the pipe by the viewer's last read depends on timing, so one run
  // would prove little.
  for (int run = 0; run < 20; ++run) {
    const ProcessResult r = RunProcess(argv, "");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(expected, r.out) << "run " << run;
  }
  // 384 + 20000 bytes is over the limit of 16448, so the pipe is cut off in reading, yet the
  // verdict must be that of the file.
  WriteFileBytes(kPath, example + std::string(20000, '\x01'));
  const ProcessResult file = Show({});
  const ProcessResult pipe = RunProcess(Command(kViewerCommand, {"-"}), ReadFileBytes(kPath));
  EXPECT_EQ(1, file.status);
  EXPECT_EQ(1, pipe.status);
  EXPECT_NE(std::string::npos, pipe.out.find("verdict: this does not look like a profile"))
      << pipe.out;
}

// The environment does not change how the command line reads.
TEST_F(ViewerTest, PosixlyCorrectChangesNothing) {
  WriteFileBytes(kPath, Profile(1, ExampleRecords()));
  // The operand stands before the option on purpose. With this variable set, getopt functions
  // commonly stop at the first operand and would take the option after it for another file.
  std::vector<std::string> argv = Command(kViewerCommand, {kPath, "--get=ARG_MODULE_LED"});
  argv.insert(argv.begin(), {"/usr/bin/env", "POSIXLY_CORRECT=1"});
  const ProcessResult r = RunProcess(argv, "");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("2\n", r.out);
}

}  // namespace
