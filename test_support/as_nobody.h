// SPDX-License-Identifier: MIT
#ifndef TEST_SUPPORT_AS_NOBODY_H_
#define TEST_SUPPORT_AS_NOBODY_H_

#include <functional>
#include <string>

namespace testsupport {

// Runs body in a child that has given up root for user and group 65534;
// returns its exit status, or -1 when it did not exit.
int AsNobody(const std::function<int()>& body);

// A scratch directory under /tmp for a writer or reader that runs as another
// user: the build tree may sit below a directory only its owner may enter
// (/root). Removed with the profile and staging file it holds when it goes.
class ScratchForNobody {
 public:
  ScratchForNobody();
  ~ScratchForNobody();
  ScratchForNobody(const ScratchForNobody&) = delete;
  ScratchForNobody& operator=(const ScratchForNobody&) = delete;
  // Empty when no directory could be made.
  const std::string& dir() const { return dir_; }
  std::string profile() const { return dir_ + "/CPLD.conf"; }

 private:
  std::string dir_;
};

// Why user 65534 cannot be tried in scratch here, or "" when it can (the
// directory is then open to all, 0755).
std::string NobodyCannotRun(const ScratchForNobody& scratch);

}  // namespace testsupport

#endif  // TEST_SUPPORT_AS_NOBODY_H_
