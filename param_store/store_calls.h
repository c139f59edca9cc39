// SPDX-License-Identifier: MIT
#ifndef PARAM_STORE_STORE_CALLS_H_
#define PARAM_STORE_STORE_CALLS_H_

#include <sys/types.h>

#include <cstdint>

#include "param_store/cpld_param.h"

// The store's checked calls and its one-line reports, shared by the file
// store and the writers' lock. Each report keeps errno as the failing call
// left it: a caller of the store learns the reason from errno.
namespace cpld_param_internal {

// Formats one line (a final line end is dropped) and hands it, at level, to
// the program's log handler, or prints it on stderr. The line reports step
// on file (either may be null), which the handler learns as data from
// CPLDParamLogStep and CPLDParamLogFile. Keeps errno.
void Report(CPLDParamLogLevel level, const char* step, const char* file, const char* format,
            ...) __attribute__((format(printf, 4, 5)));

// Reports "<step> <path> failed!" as an error; returns -1.
std::int32_t Fail(const char* step, const char* path);

// Closes fd after a failure that is already reported; returns -1.
std::int32_t CloseAfterFailure(int fd);

// Closes fd; returns 0, or -1 after "close <path> failed!".
std::int32_t CloseChecked(int fd, const char* path);

// Keeps a descriptor of ours off 0, 1 and 2: in a process that runs with one
// of them closed, open() returns it, and then a message meant for stderr, or
// a caller's printf, would land in the profile. Returns fd moved above them
// (closing the low one), or -1.
int AboveStandardStreams(int fd);

// open() with the result kept off the standard streams.
int OpenAbove(const char* path, int flags, mode_t mode = 0);

// For the length of a store call: a thread cancelled at one of the calls'
// cancellation points (open, read, write, fsync, close, poll) would leave its
// descriptors, its lock or its helper behind. A cancellation asked for
// meanwhile is acted on at the caller's next cancellation point.
class NoCancellation {
 public:
  NoCancellation();
  ~NoCancellation();
  NoCancellation(const NoCancellation&) = delete;
  NoCancellation& operator=(const NoCancellation&) = delete;

 private:
  int caller_state_;
};

}  // namespace cpld_param_internal

#endif  // PARAM_STORE_STORE_CALLS_H_
