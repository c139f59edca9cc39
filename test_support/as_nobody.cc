// SPDX-License-Identifier: MIT
#include "test_support/as_nobody.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/file_util.h"

namespace testsupport {

// Lets a test try something as the unprivileged user 65534: a forked child drops its ids, runs the
// body and passes the result back as its exit status, so just the low 8 bits survive and -1
// arrives as 255. mkdtemp makes the scratch directory 0700, so NobodyCannotRun has to open it
// before a child can work there.
int AsNobody(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Groups go before the user id, since a process that has given up root may no longer change
    // them.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Under /tmp, not the build tree: a clone under /root (mode 0700) is out of
// user 65534's reach. mkdtemp makes a new directory of this run's own, so no
// other run of the suite can meet it.
ScratchForNobody::ScratchForNobody() {
  char name[] = "/tmp/cpld-nobody-XXXXXX";
  if (mkdtemp(name) != nullptr) dir_ = name;
}

ScratchForNobody::~ScratchForNobody() {
  if (dir_.empty()) return;
  RemovePath(profile());
  RemovePath(profile() + ".new");
  RemovePath(dir_);
}

std::string NobodyCannotRun(const ScratchForNobody& scratch) {
  if (geteuid() != 0) return "needs root, to run as another user";
  if (scratch.dir().empty()) return "cannot make a scratch directory under /tmp";
  if (chmod(scratch.dir().c_str(), 0755) != 0) return "cannot open the scratch directory to all";
  if (AsNobody([&] { return access(scratch.dir().c_str(), X_OK); }) != 0)
    return "user 65534 cannot reach " + scratch.dir();
  return "";
}

}  // namespace testsupport
