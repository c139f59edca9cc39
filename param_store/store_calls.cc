// SPDX-License-Identifier: MIT
#include "param_store/store_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cpld_param_internal {

std::int32_t Fail(const char* format, const char* path) {
  const int error = errno;
  std::fprintf(stderr, format, path);
  errno = error;
  return -1;
}

// A second error from close adds nothing to the first.
std::int32_t CloseAfterFailure(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

std::int32_t CloseChecked(int fd, const char* path) {
  if (close(fd) != 0) return Fail("close %s failed!\n", path);
  return 0;
}

int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  CloseAfterFailure(fd);
  return moved;
}

int OpenAbove(const char* path, int flags, mode_t mode) {
  return AboveStandardStreams(open(path, flags, mode));
}

}  // namespace cpld_param_internal
