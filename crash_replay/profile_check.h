// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_PROFILE_CHECK_H_
#define CRASH_REPLAY_PROFILE_CHECK_H_

#include <string>

// What a crash state's profile is, as the crash-state tools judge it: the
// old profile or the new one, byte for byte, with the viewer's --values
// agreeing, or neither.
namespace profile_check {

// Reads the file at path into *bytes; *exists says whether there was one.
// False when it exists but cannot be read whole.
bool ReadWhole(const std::string& path, std::string* bytes, bool* exists);

// The viewer's --values of path, then "status <exit status>".
std::string ViewerValues(const std::string& viewer, const std::string& path);

struct Expected {
  std::string viewer;  // cpld_show
  bool old_exists = false;
  std::string old_bytes, old_values;
  std::string new_bytes, new_values;
};

// One run of a writer, as the command line names it: K:WRITER:OLD[:NEW], OLD
// the profile before the run or "none", NEW the profile it writes when not
// the tools' default one.
struct Scenario {
  std::string key;
  std::string writer;
  std::string old_path;
  std::string new_path;
};
bool ParseScenario(const std::string& text, Scenario* scenario);

// A whole decimal number for an option: false for anything else.
bool WholeNumber(const char* text, unsigned long* value);

// Takes the new profile at path into *expected, which the viewer must pass.
// False, with the reason in *error, when it cannot be read or does not pass.
bool LoadNew(const std::string& path, Expected* expected, std::string* error);

// Takes the scenario's old profile into *expected (none for "none"). False
// when it cannot be read.
bool LoadOld(const Scenario& scenario, Expected* expected);

// "old", "new", "neither: <what>" (other content, or none), or "error:
// <what>" when the check itself cannot be made, for the profile at path.
std::string Classify(const std::string& path, const Expected& expected);

// What one state's outcome (Classify's, or "unmountable: ...",
// "unattachable: ...") says of its run: "" when it keeps the promise,
// otherwise why not. A state that cannot be mounted or attached, or checked,
// fails whatever the writer. The writer under test (real) must leave the old
// profile or the new one, and the new one in a state that holds its last
// sync (holds). A control writer, which breaks the promise on purpose, is
// caught by a state that holds neither profile, or that holds its exit
// (holds) and not the new one: *caught is set.
std::string Judge(bool real, bool holds, const std::string& outcome, bool* caught);

}  // namespace profile_check

#endif  // CRASH_REPLAY_PROFILE_CHECK_H_
