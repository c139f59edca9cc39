// SPDX-License-Identifier: MIT
// The crash tools' command table: what it parses into its targets, what it
// refuses, and the usage printed from the same rows.
#include "crash_replay/command_line.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The defaults are values a parse has to leave alone when their option is absent, so the cases can
// tell an untouched target from a written one.
struct Targets {
  std::string text = "default";
  std::size_t count = 7;
  std::uint32_t seed = 1;
  bool flag = false;
};

// The rows keep the addresses of t's fields, so *t must outlive the table and stay where it is.
// "list" has no options and takes exactly one operand, which lets the cases try a count that is
// too high and an option that belongs to "check".
std::vector<command_line::Command> Table(Targets* t) {
  return {
      {"list", "LOG", 1, 1, "      lists", {}},
      {"check", "LOG DIR RUN...", 2, SIZE_MAX, "      checks",
       {{"text", "FILE", "a text", command_line::TakeText, &t->text},
        {"count", "N", "a count up to 1000", command_line::TakeCount, &t->count, 1000},
        {"seed", "S", "a seed", command_line::TakeSeed, &t->seed},
        {"flag", nullptr, "a flag", nullptr, &t->flag}}},
  };
}

// For a case with parsed false, the fields after it are fillers that the loop does not compare.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program's name
  bool parsed;
  std::vector<std::string> operands;
  std::string text;
  std::size_t count;
  std::uint32_t seed;
  bool flag;
};

TEST(CommandLineTest, OptionsGoToTheirTargetsAndOperandsFollow) {
  // The limits are tried from both sides: 1000 and 1001 for the count, 4294967295 and 4294967296
  // for the seed. In ANegativeCount, getopt_long hands over "-1" as the argument of --count
  // although it starts with a dash, so the refusal comes from the taker.
  const std::vector<Case> cases = {
      {"NoOptions", {"check", "log", "dir", "k"}, true, {"log", "dir", "k"}, "default", 7, 1, false},
      {"EveryOption",
       {"check", "--text", "f", "--count", "1000", "--seed", "4294967295", "--flag", "log", "dir"},
       true, {"log", "dir"}, "f", 1000, 4294967295u, true},
      {"TheSpelledForm", {"check", "--count=3", "log", "dir", "a", "b"}, true,
       {"log", "dir", "a", "b"}, "default", 3, 1, false},
      {"OptionsEndAtTheFirstOperand", {"check", "log", "--count", "3", "dir"}, true,
       {"log", "--count", "3", "dir"}, "default", 7, 1, false},
      {"OrAtTwoDashes", {"check", "--", "--log", "dir"}, true, {"--log", "dir"}, "default", 7, 1,
       false},
      {"ACountPastItsMost", {"check", "--count", "1001", "log", "dir"}, false, {}, "", 0, 0, false},
      {"ACountThatIsNoNumber", {"check", "--count", "3x", "log", "dir"}, false, {}, "", 0, 0, false},
      {"ANegativeCount", {"check", "--count", "-1", "log", "dir"}, false, {}, "", 0, 0, false},
      {"ASeedPast32Bits", {"check", "--seed", "4294967296", "log", "dir"}, false, {}, "", 0, 0,
       false},
      {"AnEmptyText", {"check", "--text", "", "log", "dir"}, false, {}, "", 0, 0, false},
      {"AnUnknownOption", {"check", "--fill", "x", "log", "dir"}, false, {}, "", 0, 0, false},
      {"AnArgumentMissingAtTheEnd", {"check", "--text"}, false, {}, "", 0, 0, false},
      {"TooFewOperands", {"check", "log"}, false, {}, "", 0, 0, false},
      {"TooManyOperands", {"list", "log", "more"}, false, {}, "", 0, 0, false},
      {"AnOptionOfAnotherCommand", {"list", "--flag", "log"}, false, {}, "", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, since a parse changes only the targets of the options it meets and
    // would otherwise show the values of the case before.
    Targets targets;
    const std::vector<command_line::Command> table = Table(&targets);
    std::vector<std::string> words = {"tool"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers are taken once words is complete, because a later insertion could move the
    // strings and leave them dangling.
    for (std::string& word : words) argv.push_back(&word[0]);
    // The closing null is not counted in argc, just as in the argv that main receives.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    const command_line::Command* command = command_line::Find(table, argc, argv.data());
    // Each case names a command of the table, so a refusal below is Parse's own; the assertion
    // also guards the dereference.
    ASSERT_NE(nullptr, command);
    std::vector<std::string> operands;
    EXPECT_EQ(c.parsed, command_line::Parse(*command, argc, argv.data(), &operands));
    // After a refusal the targets may already hold what earlier options wrote, so nothing is
    // checked about them.
    if (!c.parsed) continue;
    EXPECT_EQ(c.operands, operands);
    EXPECT_EQ(c.text, targets.text);
    EXPECT_EQ(c.count, targets.count);
    EXPECT_EQ(c.seed, targets.seed);
    EXPECT_EQ(c.flag, targets.flag);
  }
}

TEST(CommandLineTest, AFlagIsSetAndAnUnknownCommandIsNone) {
  Targets targets;
  const std::vector<command_line::Command> table = Table(&targets);
  // Writable arrays, because argv is made of char* and string literals are const.
  char tool[] = "tool", check[] = "check", flag[] = "--flag", log[] = "log", dir[] = "dir";
  char* argv[] = {tool, check, flag, log, dir, nullptr};
  std::vector<std::string> operands;
  ASSERT_TRUE(command_line::Parse(table[1], 5, argv, &operands));
  EXPECT_TRUE(targets.flag);
  char other[] = "other";
  char* unknown[] = {tool, other, nullptr};
  EXPECT_EQ(nullptr, command_line::Find(table, 2, unknown));
  // argv[1] is present but argc says it is not: Find has to go by the count.
  EXPECT_EQ(nullptr, command_line::Find(table, 1, unknown));
}

// The usage is the table: each command with its operands and each of its
// options with its argument and help.
TEST(CommandLineTest, TheUsageShowsEveryCommandAndOption) {
  Targets targets;
  const std::vector<command_line::Command> table = Table(&targets);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(nullptr, out);
  command_line::PrintUsage(out, "tool", table);
  // Closing the stream brings text and size up to date, so they are read only afterwards; the
  // buffer is then the caller's to free.
  std::fclose(out);
  const std::string usage(text, size);
  std::free(text);
  // Found at position 0, so nothing is printed before the usage line.
  EXPECT_EQ(0u, usage.find("usage: tool COMMAND [OPTIONS] OPERANDS...\n"));
  // "list" has no options and so shows no "[OPTIONS]". An option's spelling is padded to 24
  // columns and followed by a space: "--text FILE" is 11 characters, which leaves 14 spaces before
  // its help.
  for (const char* line : {"  tool list LOG\n      lists\n",
                           "  tool check [OPTIONS] LOG DIR RUN...\n      checks\n",
                           "      --text FILE              a text\n",
                           "      --count N                a count up to 1000\n",
                           "      --seed S                 a seed\n",
                           "      --flag                   a flag\n"}) {
    EXPECT_NE(std::string::npos, usage.find(line)) << line << "in\n" << usage;
  }
}

}  // namespace
