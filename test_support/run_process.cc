// SPDX-License-Identifier: MIT
#include "test_support/run_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gtest/gtest.h"

namespace testsupport {
namespace {

// Starts a child program with its standard streams on pipes or a pseudo-terminal, feeds it input,
// gathers what it prints and reaps it. The constructor forks and keeps the parent's ends; Send
// writes to one, while WaitForOutput and Finish poll the others and append to the shared result_,
// so output seen while waiting is still in the final result. A descriptor or pid of -1 means
// closed or reaped, which lets the destructor run after Finish without acting twice. Deadlines use
// the monotonic clock, so changing the system time does not move them.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Moves whatever is ready on fd into sink; closes fd at EOF.
void Drain(int* fd, std::string* sink) {
  char buffer[4096];
  const ssize_t n = read(*fd, buffer, sizeof buffer);
  if (n > 0) {
    sink->append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    CloseFd(fd);
  }
}

// One round of waiting on the child's output pipes (poll skips a closed one,
// whose fd is -1); false on timeout.
bool PumpOnce(int* out, int* err, ProcessResult* result, long long deadline) {
  pollfd fds[2] = {{*out, POLLIN, 0}, {*err, POLLIN, 0}};
  const long long left = deadline - NowMs();
  if (left <= 0) return false;
  // An interrupted poll leaves revents at 0, so nothing is read and the caller's next round works
  // out the time left afresh.
  if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  if (fds[0].revents != 0) Drain(out, &result->out);
  if (fds[1].revents != 0) Drain(err, &result->err);
  return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const char* stdout_path,
                           Stdin stdin_kind) {
  // A child that exits before reading all its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec drops the child's spare pipe ends. Otherwise it would hold the write end of its
  // own stdin and never see EOF there. The copies dup2 makes on 0, 1 and 2 do not inherit the
  // flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  // A terminal's master side takes the place of the input pipe's write end.
  std::string terminal;
  if (stdin_kind == Stdin::kTerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      ADD_FAILURE() << "pseudo-terminal: " << strerror(errno);
      return;
    }
    terminal = ptsname(master);
    terminal_ = true;
    close(in_pipe[1]);
    in_pipe[1] = master;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    if (!terminal.empty()) {
      // A session of its own, with the terminal as its controlling one.
      if (setsid() < 0) _exit(125);
      const int slave = open(terminal.c_str(), O_RDWR);
      // TIOCSCTTY needs a session leader without a controlling terminal, hence setsid first.
      if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0) _exit(125);
      if (slave > 2) close(slave);
    }
    int out_fd = out_pipe[1];
    // There is no O_CREAT, so the file must already exist.
    if (stdout_path != nullptr) out_fd = open(stdout_path, O_WRONLY);
    if (out_fd < 0 || (terminal.empty() && dup2(in_pipe[0], 0) < 0) || dup2(out_fd, 1) < 0 ||
        dup2(err_pipe[1], 2) < 0)
      _exit(126);
    // The child starts as from a shell: a write to a pipe without a reader
    // kills it unless it says otherwise.
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    // Reached only when exec fails. Setup failures exit with 125 (terminal) or 126 (redirection)
    // instead.
    _exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  close(in_pipe[0]);
  // While the parent held these write ends, its reads would never reach EOF.
  close(out_pipe[1]);
  close(err_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

bool KillOwnChild(pid_t pid) {
  if (pid <= 0) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* stat = std::fopen(path, "r");
  if (stat == nullptr) return false;
  char text[512] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[got] = '\0';
  // Searching from the right copes with a name such as "a) b": from "7 (a) b) S 42" the scan skips
  // the state S and reads parent 42.
  const char* name_end = std::strrchr(text, ')');  // the name may hold anything
  int parent = 0;
  if (name_end == nullptr || std::sscanf(name_end + 1, " %*c %d", &parent) != 1 ||
      parent != getpid()) {
    return false;
  }
  return kill(pid, SIGKILL) == 0;
}

ChildProcess::~ChildProcess() {
  CloseFd(&in_);
  CloseFd(&out_);
  CloseFd(&err_);
  if (pid_ > 0) {
    KillOwnChild(pid_);
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::Send(const std::string& bytes) {
  size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // EPIPE: the child no longer reads
      CloseFd(&in_);
      return;
    }
    // A write may take only part of the bytes, so the loop goes on from there.
    done += static_cast<size_t>(n);
  }
}

bool ChildProcess::WaitForOutput(const std::string& suffix, int timeout_ms, std::size_t count) {
  const long long deadline = NowMs() + timeout_ms;
  auto ends_with_suffix = [&] {
    const std::string& out = result_.out;
    std::size_t seen = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (std::size_t at = out.find(suffix); at != std::string::npos; at = out.find(suffix, at + 1))
      ++seen;
    return seen >= count && out.size() >= suffix.size() &&
           out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  while (!ends_with_suffix()) {
    if (out_ < 0) return false;
    pollfd fd = {out_, POLLIN, 0};
    const long long left = deadline - NowMs();
    if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
    Drain(&out_, &result_.out);
  }
  return true;
}

ProcessResult ChildProcess::Finish(int timeout_ms) {
  if (!terminal_) CloseFd(&in_);
  const long long deadline = NowMs() + timeout_ms;
  bool timed_out = false;
  // Both pipes are read in one loop, so a child filling stderr is not stuck while stdout is
  // awaited.
  while ((out_ >= 0 || err_ >= 0) && !timed_out) {
    timed_out = !PumpOnce(&out_, &err_, &result_, deadline);
  }
  if (timed_out) ADD_FAILURE() << "child still running after " << timeout_ms << " ms";
  CloseFd(&in_);
  CloseFd(&out_);
  CloseFd(&err_);
  if (pid_ > 0) {
    if (timed_out) KillOwnChild(pid_);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_ = -1;
  }
  return result_;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const char* stdout_path) {
  ChildProcess child(argv, stdout_path);
  child.Send(input);
  return child.Finish(60000);
}

}  // namespace testsupport

