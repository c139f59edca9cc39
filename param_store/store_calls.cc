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

// Where the lines go: a handler and its context, which must be read as the
// pair that was set. No lock guards them, since one held by another thread
// across a fork would stay held in the child for good. Each setting is
// written into a free slot of its own, made live, and then published; the
// slot it replaces is freed. A reader takes the published slot, and again
// if that changed while it read. A live slot is never written, so the
// published one reads whole, in a forked child too.
struct Route {
  CPLDParamLogHandler handler;
  void* context;
  unsigned sequence;  // kWriting, kLive, and a count of the slot's settings
};
constexpr unsigned kWriting = 1;
constexpr unsigned kLive = 2;
constexpr unsigned kSetting = 4;
constexpr unsigned kRoutes = 16;
Route g_routes[kRoutes] = {{nullptr, nullptr, kLive}};  // standard error
unsigned g_published = 0;
unsigned g_next = 0;

template <typename T>
T Load(const T& at) {
  return __atomic_load_n(&at, __ATOMIC_ACQUIRE);
}

template <typename T>
void Store(T* at, T value) {
  __atomic_store_n(at, value, __ATOMIC_RELEASE);
}

// What the line being handled in this thread reports: its step and file.
thread_local const char* t_step = nullptr;
thread_local const char* t_file = nullptr;

}  // namespace

const char* CPLDParamLogStep(void) { return t_step; }
const char* CPLDParamLogFile(void) { return t_file; }

void CPLDParamSetLogHandler(CPLDParamLogHandler handler, void* context) {
  for (;;) {
    const unsigned slot = __atomic_add_fetch(&g_next, 1, __ATOMIC_ACQ_REL) % kRoutes;
    Route& route = g_routes[slot];
    unsigned sequence = Load(route.sequence);
    if ((sequence & (kWriting | kLive)) != 0) continue;  // in use: the next one
    if (!__atomic_compare_exchange_n(&route.sequence, &sequence, sequence | kWriting, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      continue;
    }
    Store(&route.handler, handler);
    Store(&route.context, context);
    Store(&route.sequence, (sequence + kSetting) | kLive);
    const unsigned replaced = __atomic_exchange_n(&g_published, slot, __ATOMIC_ACQ_REL);
    __atomic_fetch_and(&g_routes[replaced].sequence, ~kLive, __ATOMIC_ACQ_REL);
    return;
  }
}

namespace cpld_param_internal {

void Report(CPLDParamLogLevel level, const char* step, const char* file, const char* format,
            ...) {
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
  CPLDParamLogHandler handler;
  void* context;
  for (;;) {
    const Route& route = g_routes[Load(g_published)];
    const unsigned sequence = Load(route.sequence);
    handler = Load(route.handler);
    context = Load(route.context);
    if ((sequence & kWriting) == 0 && Load(route.sequence) == sequence) break;
  }
  if (handler != nullptr) {
    // Restored after, not cleared: a handler that (against the rules) calls
    // the store still finds its own line's step and file.
    const char* const outer_step = t_step;
    const char* const outer_file = t_file;
    t_step = step;
    t_file = file;
    handler(context, level, line);
    t_step = outer_step;
    t_file = outer_file;
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
  errno = error;
}

std::int32_t Fail(const char* step, const char* path) {
  Report(CPLD_PARAM_LOG_ERROR, step, path, "%s %s failed!", step, path);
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
  if (close(fd) != 0) return Fail("close", path);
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
