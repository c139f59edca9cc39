// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_COMMAND_LINE_H_
#define CRASH_REPLAY_COMMAND_LINE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The crash tools' commands and options as one table each: getopt_long
// parses a command's options from its rows, and the usage is printed from
// the same rows, so the two cannot drift apart.
namespace command_line {

// How an option's argument is taken into its target; false when the text
// is not one.
using Take = bool (*)(const char* text, void* target, unsigned long most);
bool TakeText(const char* text, void* target, unsigned long most);   // std::string, not empty
bool TakeCount(const char* text, void* target, unsigned long most);  // std::size_t, 0 to most
bool TakeSeed(const char* text, void* target, unsigned long most);   // std::uint32_t

struct Option {
  const char* name;  // --name
  const char* arg;   // the argument's name in the usage; nullptr: a flag, its target a bool
  const char* help;  // one line, with the default
  Take take;         // unused for a flag
  void* target;
  unsigned long most = 0;  // TakeCount's largest
};

struct Command {
  const char* name;
  const char* operands;  // as the usage shows them
  std::size_t least;     // operands at least
  std::size_t most;      // and at most (SIZE_MAX: no limit)
  const char* help;      // what it does, one or more lines
  std::vector<Option> options;
};

// The command argv[1] names, from commands; nullptr when none does.
const Command* Find(const std::vector<Command>& commands, int argc, char** argv);

// Parses argv[2...] as command's options, then its operands (into
// *operands); false when an option, its argument or the operands' count is
// not the command's.
bool Parse(const Command& command, int argc, char** argv, std::vector<std::string>* operands);

// Every command, each with its operands, what it does and its options.
void PrintUsage(std::FILE* out, const char* program, const std::vector<Command>& commands);

// A tool's command line: the command argv names, its options parsed and its
// operands in *operands. Null when the run ends here, with its status in
// *status: 0 after the usage on stdout (--help), 1 after the usage on
// stderr (a command line no row parses).
const Command* ParseCommandLine(const char* program, const std::vector<Command>& commands,
                                int argc, char** argv, std::vector<std::string>* operands,
                                int* status);

}  // namespace command_line

#endif  // CRASH_REPLAY_COMMAND_LINE_H_
