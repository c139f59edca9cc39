// SPDX-License-Identifier: MIT
#include "crash_replay/report_line.h"

#include <cstdio>

namespace report_line {

Field Number(const std::string& name, std::size_t value) { return {name, std::to_string(value)}; }

void Print(const char* kind, const std::vector<Field>& fields) {
  std::string line = std::string("cpld: ") + kind;
  // Kind "run" with Number("states", 9) gives "cpld: run states=9".
  for (const Field& field : fields) line += " " + field.name + "=" + field.value;
  std::printf("%s\n", line.c_str());
  // Stdout to a pipe is normally block-buffered, so without this a killed process could lose lines
  // already printed.
  std::fflush(stdout);
}

}  // namespace report_line
