// SPDX-License-Identifier: MIT
// Runs a program under ptrace in the test guest and cuts the power at a
// chosen point of its run: after a chosen system call, or some time after it
// exits. The writer's phases are told apart by what it calls: before its
// first write to a file (descriptor 3 or above), during its writes up to the
// rename, between the rename and its exit, and after its exit.
//
//   cpld_cut count FILE PROGRAM [ARG...]   no cut; writes the call numbers to FILE
//   cpld_cut before:J ACTION PROGRAM...    cut after the J-th call
//   cpld_cut writes:O ACTION PROGRAM...    cut after the O-th call past the first write
//   cpld_cut rename:O ACTION PROGRAM...    cut after the O-th call past the rename
//   cpld_cut exit:MS ACTION PROGRAM...     cut MS milliseconds after the exit
//   cpld_cut hold DIR MS                   no cut: holds the writers' lock on
//                                          DIR for MS milliseconds, as another
//                                          writer would
//
// ACTION "sysrq" reboots at once (/proc/sysrq-trigger b); any other ACTION is
// a file that gets "1" (UBIFS's ro_error, which freezes the volume). Reports
// go to the kernel log at a level the console prints at once, so they reach
// the host before a reboot:
//   cpld: CUT <phase> <where>
//   cpld: TOOL-EXIT <status>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Report(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  char message[300];
  const int length = std::snprintf(message, sizeof message, "<2>cpld: %s\n", line);
  const int fd = open("/dev/kmsg", O_WRONLY);
  if (fd < 0 || write(fd, message, static_cast<size_t>(length)) != length) {
    std::fprintf(stderr, "%s", message + 3);
  }
  if (fd >= 0) close(fd);
}

void Cut(const char* action) {
  const bool reboot = std::strcmp(action, "sysrq") == 0;
  const int fd = open(reboot ? "/proc/sysrq-trigger" : action, O_WRONLY);
  if (fd < 0 || write(fd, reboot ? "b" : "1", 1) != 1) {
    Report("FAIL cpld_cut cannot cut through %s: %s", action, std::strerror(errno));
  }
  if (fd >= 0) close(fd);
}

bool IsWrite(long nr) {
  return nr == SYS_write || nr == SYS_writev || nr == SYS_pwrite64;
}

bool IsRename(long nr) {
#ifdef SYS_rename
  if (nr == SYS_rename) return true;
#endif
#ifdef SYS_renameat
  if (nr == SYS_renameat) return true;
#endif
  return nr == SYS_renameat2;
}

int ExitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: cpld_cut count|before:J|writes:O|rename:O|exit:MS ACTION PROGRAM...\n"
                         "       cpld_cut hold DIR MS\n");
    return 2;
  }
  if (std::strcmp(argv[1], "hold") == 0) {
    const int dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || flock(dir, LOCK_EX) != 0) return 1;
    usleep(static_cast<useconds_t>(std::atol(argv[3]) * 1000));
    return 0;
  }
  const char* mode = argv[1];
  const char* action = argv[2];
  const char* colon = std::strchr(mode, ':');
  const long point = colon != nullptr ? std::atol(colon + 1) : -1;
  const bool count_only = std::strcmp(mode, "count") == 0;

  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD));

  long calls = 0, completed = 0, first_write = 0, rename = 0, nr = -1;
  bool cut = false;
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) != 0) break;
    signal = 0;
    if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info;
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
      continue;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      ++calls;
      nr = static_cast<long>(info.entry.nr);
      if (first_write == 0 && IsWrite(nr) && info.entry.args[0] >= 3) first_write = calls;
      continue;
    }
    if (info.op != PTRACE_SYSCALL_INFO_EXIT) continue;
    completed = calls;
    if (rename == 0 && IsRename(nr) && info.exit.rval == 0) rename = calls;
    if (count_only) continue;
    const bool here = (std::strncmp(mode, "before:", 7) == 0 && calls == point) ||
                      (std::strncmp(mode, "writes:", 7) == 0 && first_write != 0 &&
                       calls == first_write + point) ||
                      (std::strncmp(mode, "rename:", 7) == 0 && rename != 0 &&
                       calls == rename + point);
    if (here) {
      Report("CUT %s after call %ld", first_write == 0 ? "before" : rename == 0 ? "writes" : "rename",
             calls);
      Cut(action);
      cut = true;
      // The writer runs on against a frozen volume (UBIFS); a reboot never returns.
      ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      waitpid(pid, &status, 0);
      break;
    }
  }
  if (!count_only) Report("TOOL-EXIT %d", ExitStatus(status));
  if (count_only) {
    // The first write, the rename and the last call before the exit.
    std::FILE* calls_file = std::fopen(action, "w");
    if (calls_file == nullptr) return 1;
    std::fprintf(calls_file, "%ld %ld %ld\n", first_write, rename, completed);
    return std::fclose(calls_file) == 0 ? 0 : 1;
  }
  if (!cut) {
    const long ms = std::strncmp(mode, "exit:", 5) == 0 ? point : 0;
    usleep(static_cast<useconds_t>(ms * 1000));
    Report("CUT exit after %ld ms", ms);
    Cut(action);
  }
  return 0;
}
