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

// A child process with stdin, stdout and stderr on pipes (stdout may go to a
// file instead). Every wait is bounded, so a hung child fails the test.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const char* stdout_path = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes to the child's stdin; a child that has stopped reading is fine.
  void Send(const std::string& bytes);
  // Collects stdout until it ends with suffix; false on EOF or timeout.
  bool WaitForOutput(const std::string& suffix, int timeout_ms);
  // Closes stdin, collects the rest of the output and the exit status.
  ProcessResult Finish(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  ProcessResult result_;
};

// Runs argv with input as its whole stdin.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const char* stdout_path = nullptr);

}  // namespace testsupport

#endif  // TEST_SUPPORT_RUN_PROCESS_H_
