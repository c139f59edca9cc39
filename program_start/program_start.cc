// SPDX-License-Identifier: MIT
#include "program_start/program_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

bool PrepareProgram() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open, so open() returns fd itself.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return true;
}

#ifdef CPLD_HAVE_FOPENCOOKIE
namespace {
ssize_t Discard(void*, const char*, std::size_t size) { return static_cast<ssize_t>(size); }
}  // namespace

// The functions are filled in here, not kept in a table: fopencookie takes
// a copy, and a table of pointers would be relocated at every start.
std::FILE* OpenNowhere() {
  cookie_io_functions_t discard = {};
  discard.write = Discard;
  return fopencookie(nullptr, "w", discard);
}
#else
std::FILE* OpenNowhere() {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = moved;
  }
  if (fd < 0) return nullptr;
  std::FILE* nowhere = fdopen(fd, "w");
  if (nowhere == nullptr) close(fd);
  return nowhere;
}
#endif
