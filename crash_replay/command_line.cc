// SPDX-License-Identifier: MIT
#include "crash_replay/command_line.h"

#include <getopt.h>

#include <cstring>

#include "crash_replay/profile_check.h"

namespace command_line {

// Each taker writes through target only after the text has passed, so a refused argument leaves
// the target as it was. The compiler cannot check a void*, so a row's target must point at the
// very type its taker casts to.
bool TakeText(const char* text, void* target, unsigned long) {
  if (text[0] == '\0') return false;
  *static_cast<std::string*>(target) = text;
  return true;
}

bool TakeCount(const char* text, void* target, unsigned long most) {
  unsigned long value = 0;
  // The limit itself is allowed: with most at 1000, "1000" is taken and "1001" refused. A row that
  // gives no most leaves it 0, and then only 0 passes.
  if (!profile_check::WholeNumber(text, &value) || value > most) return false;
  *static_cast<std::size_t*>(target) = value;
  return true;
}

bool TakeSeed(const char* text, void* target, unsigned long) {
  unsigned long value = 0;
  // The range is tested before the narrowing cast, which would turn 4294967296 into 0.
  if (!profile_check::WholeNumber(text, &value) || value > UINT32_MAX) return false;
  *static_cast<std::uint32_t*>(target) = static_cast<std::uint32_t>(value);
  return true;
}

const Command* Find(const std::vector<Command>& commands, int argc, char** argv) {
  if (argc < 2) return nullptr;
  for (const Command& command : commands) {
    // The result points into commands, so it holds only while that vector lives unchanged.
    if (std::strcmp(argv[1], command.name) == 0) return &command;
  }
  return nullptr;
}

bool Parse(const Command& command, int argc, char** argv, std::vector<std::string>* operands) {
  std::vector<option> table;
  for (const Option& row : command.options) {
    // With flag null, getopt_long returns val, here the row's index, which leads straight back to
    // the row.
    table.push_back({row.name, row.arg == nullptr ? no_argument : required_argument, nullptr,
                     static_cast<int>(table.size())});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  // The command's name stands where getopt_long expects the program's; "+"
  // stops at the first operand. An optind of 0 starts the scan afresh, the
  // state a parse before left included.
  opterr = 0;
  optind = 0;
  for (int got; (got = getopt_long(argc - 1, argv + 1, "+", table.data(), nullptr)) != -1;) {
    // An unknown option or a missing argument comes back as '?', 63 in ASCII, which lies past the
    // last row while a command has at most 63 options.
    if (got < 0 || static_cast<std::size_t>(got) >= command.options.size()) return false;
    const Option& row = command.options[static_cast<std::size_t>(got)];
    if (row.arg == nullptr) {
      *static_cast<bool*>(row.target) = true;
    } else if (!row.take(optarg, row.target, row.most)) {
      return false;
    }
  }
  // optind counts from argv + 1, hence the added one: for "tool check --count 3 log dir" it ends
  // at 3, and the operands start at argv[4], "log".
  operands->assign(argv + 1 + optind, argv + argc);
  return operands->size() >= command.least && operands->size() <= command.most;
}

void PrintUsage(std::FILE* out, const char* program, const std::vector<Command>& commands) {
  std::fprintf(out, "usage: %s COMMAND [OPTIONS] OPERANDS...\n", program);
  for (const Command& command : commands) {
    std::fprintf(out, "\n  %s %s%s %s\n%s\n", program, command.name,
                 command.options.empty() ? "" : " [OPTIONS]", command.operands, command.help);
    for (const Option& row : command.options) {
      std::string spelled = std::string("--") + row.name;
      if (row.arg != nullptr) spelled += std::string(" ") + row.arg;
      std::fprintf(out, "      %-24s %s\n", spelled.c_str(), row.help);
    }
  }
}

const Command* ParseCommandLine(const char* program, const std::vector<Command>& commands,
                                int argc, char** argv, std::vector<std::string>* operands,
                                int* status) {
  // Only a lone --help is met here; after a command's name it goes to Parse like other options.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    PrintUsage(stdout, program, commands);
    *status = 0;
    return nullptr;
  }
  const Command* command = Find(commands, argc, argv);
  if (command != nullptr && Parse(*command, argc, argv, operands)) return command;
  PrintUsage(stderr, program, commands);
  *status = 1;
  return nullptr;
}

}  // namespace command_line
