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

// "old", "new", "neither: <what>" (other content, or none), or "error:
// <what>" when the check itself cannot be made, for the profile at path.
std::string Classify(const std::string& path, const Expected& expected);

}  // namespace profile_check

#endif  // CRASH_REPLAY_PROFILE_CHECK_H_
