// SPDX-License-Identifier: MIT
#include "param_store/store_calls.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Where the lines go. Read and set under the mutex, called outside it, so
// that a handler may take its time (or call into syslog) without holding up
// another thread's setting.
pthread_mutex_t g_route_mutex = PTHREAD_MUTEX_INITIALIZER;
CPLDParamLogHandler g_handler = nullptr;
void* g_context = nullptr;

}  // namespace

void CPLDParamSetLogHandler(CPLDParamLogHandler handler, void* context) {
  pthread_mutex_lock(&g_route_mutex);
  g_handler = handler;
  g_context = context;
  pthread_mutex_unlock(&g_route_mutex);
}

namespace cpld_param_internal {

void Report(CPLDParamLogLevel level, const char* format, ...) {
  const int error = errno;
  // The longest line names a path of PATH_MAX bytes and a reason.
  char line[PATH_MAX + 256];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line && line[length - 1] == '\n') {
    line[length - 1] = '\0';
  }
  pthread_mutex_lock(&g_route_mutex);
  const CPLDParamLogHandler handler = g_handler;
  void* const context = g_context;
  pthread_mutex_unlock(&g_route_mutex);
  if (handler != nullptr) {
    handler(context, level, line);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
  errno = error;
}

std::int32_t Fail(const char* format, const char* path) {
  Report(CPLD_PARAM_LOG_ERROR, format, path);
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

NoCancellation::NoCancellation() {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &caller_state_);
}

NoCancellation::~NoCancellation() { pthread_setcancelstate(caller_state_, nullptr); }

}  // namespace cpld_param_internal
