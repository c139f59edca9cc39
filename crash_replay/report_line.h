// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_REPORT_LINE_H_
#define CRASH_REPLAY_REPORT_LINE_H_

#include <string>
#include <vector>

// The crash tools' lines for the host, "cpld: KIND name=value ...": the
// host reads each field by its name, so a field added or moved breaks no
// reader. Values hold no blanks.
namespace report_line {

struct Field {
  std::string name;
  std::string value;
};

// A count's field.
Field Number(const std::string& name, std::size_t value);

// The line on stdout, flushed at once: the guest may be cut off after it.
void Print(const char* kind, const std::vector<Field>& fields);

}  // namespace report_line

#endif  // CRASH_REPLAY_REPORT_LINE_H_
