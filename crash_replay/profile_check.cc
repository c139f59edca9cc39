// SPDX-License-Identifier: MIT
#include "crash_replay/profile_check.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace profile_check {

// Decides whether a profile found on disk is the old one, the new one or neither, and whether that
// breaks the rule for the writer that ran. LoadNew and LoadOld fill one Expected with bytes and
// viewer output, and both need its viewer set first. Classify compares a file with that record,
// and Judge turns the outcome into a complaint or a caught control. Judge matches outcomes by
// their text, so rewording one in Classify can change verdicts.
bool ReadWhole(const std::string& path, std::string* bytes, bool* exists) {
  bytes->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *exists = fd >= 0;
  // A missing file is a successful read of nothing; another open error, such as EACCES, returns
  // false, also with *exists false.
  if (fd < 0) return errno == ENOENT;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes->append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return n == 0;
}

std::string ViewerValues(const std::string& viewer, const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl(viewer.c_str(), viewer.c_str(), "--values", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end still open, the read loop would never reach end of file.
  close(pipe_fds[1]);
  std::string out;
  char buffer[1024];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  if (child < 0 || waitpid(child, &status, 0) != child) return out + "no status";
  return out + "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

bool ParseScenario(const std::string& text, Scenario* scenario) {
  const std::size_t a = text.find(':');
  const std::size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return false;
  const std::size_t c = text.find(':', b + 1);
  *scenario = {text.substr(0, a), text.substr(a + 1, b - a - 1),
               text.substr(b + 1, c == std::string::npos ? c : c - b - 1),
               c == std::string::npos ? std::string() : text.substr(c + 1)};
  // "3:cpld_setup:none" has no third colon and passes; "3:cpld_setup:none:" has one with nothing
  // after it and fails.
  return !scenario->key.empty() && !scenario->writer.empty() && !scenario->old_path.empty() &&
         (c == std::string::npos || !scenario->new_path.empty());
}

bool WholeNumber(const char* text, unsigned long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoul(text, &end, 10);
  // strtoul alone would skip leading blanks and accept "-1", so the first character must be a
  // digit.
  return text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0;
}

bool LoadNew(const std::string& path, Expected* expected, std::string* error) {
  bool exists = false;
  if (!ReadWhole(path, &expected->new_bytes, &exists) || !exists) {
    *error = "cannot read " + path;
    return false;
  }
  expected->new_values = ViewerValues(expected->viewer, path);
  const std::string passes = "status 0";
  const std::string& values = expected->new_values;
  // The size test keeps the subtraction from wrapping; "status 10" does not end in "status 0".
  if (values.size() < passes.size() ||
      values.compare(values.size() - passes.size(), passes.size(), passes) != 0) {
    *error = "the viewer does not pass " + path;
    return false;
  }
  return true;
}

bool LoadOld(const Scenario& scenario, Expected* expected) {
  if (scenario.old_path == "none") return true;
  if (!ReadWhole(scenario.old_path, &expected->old_bytes, &expected->old_exists) ||
      !expected->old_exists) {
    return false;
  }
  expected->old_values = ViewerValues(expected->viewer, scenario.old_path);
  return true;
}

std::string Classify(const std::string& path, const Expected& expected) {
  std::string bytes;
  bool exists = false;
  if (!ReadWhole(path, &bytes, &exists)) return "neither: the profile cannot be read";
  // Existence is compared too, or an empty file would pass for an absent old profile.
  if (exists == expected.old_exists && bytes == expected.old_bytes) {
    return !exists || ViewerValues(expected.viewer, path) == expected.old_values
               ? "old"
               : "error: the viewer disagrees on the old profile";
  }
  if (exists && bytes == expected.new_bytes) {
    return ViewerValues(expected.viewer, path) == expected.new_values
               ? "new"
               : "error: the viewer disagrees on the new profile";
  }
  return exists ? "neither: " + std::to_string(bytes.size()) + " bytes, neither profile"
                : "neither: no profile";
}

std::string Judge(bool real, bool holds, const std::string& outcome, bool* caught) {
  // These prefixes are tested before real, so a control's unusable state is reported, not counted
  // as caught.
  if (outcome.compare(0, 11, "unmountable") == 0) return " does not mount (" + outcome + ")";
  if (outcome.compare(0, 12, "unattachable") == 0) return " does not attach (" + outcome + ")";
  if (outcome.compare(0, 5, "error") == 0) return ": " + outcome;
  if (!real) {
    // The flag is only ever set, so one flag can gather results over several states.
    if (outcome != "new" && (holds || outcome != "old")) *caught = true;
    return "";
  }
  if (outcome != "old" && outcome != "new") return ": " + outcome;
  if (holds && outcome != "new") {
    return ": the writer's last sync is in, but the profile is the old one";
  }
  return "";
}

}  // namespace profile_check
