// SPDX-License-Identifier: MIT
#ifndef TEST_SUPPORT_RUN_PROCESS_H_
#define TEST_SUPPORT_RUN_PROCESS_H_

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// Where a child's standard input comes from: a pipe, or a pseudo-terminal
// (canonical mode, as a console is) that the child has as its controlling
// terminal. Send writes to it either way; on a terminal "\x04" is Ctrl-D.
enum class Stdin { kPipe, kTerminal };

// A child process with stdin, stdout and stderr on pipes (stdout may go to a
// file instead, stdin may be a terminal). Every wait is bounded, so a hung
// child fails the test.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const char* stdout_path = nullptr,
                        Stdin stdin_kind = Stdin::kPipe);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes to the child's stdin; a child that has stopped reading is fine.
  void Send(const std::string& bytes);
  // Collects stdout until it ends with suffix, and holds it count times;
  // false on EOF or timeout.
  bool WaitForOutput(const std::string& suffix, int timeout_ms, std::size_t count = 1);
  // Closes stdin, collects the rest of the output and the exit status. A
  // terminal stays open until the child has closed its output, since closing
  // it hangs the child up.
  ProcessResult Finish(int timeout_ms);
  // The child's pid, until Finish has reaped it (then -1).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool terminal_ = false;
  ProcessResult result_;
};

// Sends SIGKILL to pid only when it is this process's child, not yet reaped:
// never -1 or 0, which would reach every process or the whole group, nor a
// pid the system has given to another process. Returns whether it was sent.
bool KillOwnChild(pid_t pid);

// Runs argv with input as its whole stdin.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const char* stdout_path = nullptr);

}  // namespace testsupport

#endif  // TEST_SUPPORT_RUN_PROCESS_H_
