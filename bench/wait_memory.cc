// SPDX-License-Identifier: MIT
// What a lock wait costs a program that writes much of its memory while it
// waits, as a camera's video daemon does: the program holds MIB MiB (256
// unless given), another writer holds the lock, and while one of the
// program's threads waits for it the program rewrites every page. Prints
// one line: the page faults the rewrite took and the memory they stand
// for, each a page copied for the wait. A benchmark, not a test: it never
// fails on the numbers.
//
//   wait_memory DIR [MIB]     (the profile is written in a new directory in DIR)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "param_store/cpld_param.h"

namespace {

// The parent of pid, from /proc, or 0.
int ParentOf(int pid) {
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* stat = std::fopen(stat_path.c_str(), "r");
  if (stat == nullptr) return 0;
  char text[512] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[got] = '\0';
  const char* end = std::strrchr(text, ')');  // the name may hold anything
  int ppid = 0;
  return end != nullptr && std::sscanf(end + 1, " %*c %d", &ppid) == 1 ? ppid : 0;
}

// Whether a helper of this process's (its sleeper, the helper's child) waits
// in flock on the directory whose inode is inode, as /proc/locks shows a
// wait: "2: -> FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0 EOF".
bool HelperWaits(unsigned long inode) {
  FILE* locks = std::fopen("/proc/locks", "r");
  if (locks == nullptr) return false;
  char line[256];
  bool found = false;
  const std::string node = ":" + std::to_string(inode) + " ";
  while (!found && std::fgets(line, sizeof line, locks) != nullptr) {
    const char* arrow = std::strstr(line, "->");
    int pid = 0;
    if (arrow == nullptr || std::strstr(line, node.c_str()) == nullptr ||
        std::sscanf(arrow, "-> %*s %*s %*s %d", &pid) != 1) {
      continue;
    }
    const int parent = ParentOf(pid);
    found = parent == getpid() || (parent > 0 && ParentOf(parent) == getpid());
  }
  std::fclose(locks);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: wait_memory DIR [MIB]\n");
    return 2;
  }
  const long mib = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 256;
  if (mib <= 0 || mib > 4096) {
    std::fprintf(stderr, "wait_memory: MIB must be 1 to 4096\n");
    return 2;
  }
  std::string dir = std::string(argv[1]) + "/wait_memory-XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) {
    std::perror(("wait_memory: mkdtemp " + dir).c_str());
    return 1;
  }
  const std::string path = dir + "/CPLD.conf";
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
  char* memory = static_cast<char*>(
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (memory == MAP_FAILED) {
    std::perror("wait_memory: mmap");
    rmdir(dir.c_str());
    return 1;
  }
  std::memset(memory, 1, bytes);  // every page in place before the wait

  // The other writer: its own open directory, so its flock is apart from
  // the store's.
  const int holder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st = {};
  if (holder < 0 || fstat(holder, &st) != 0 || flock(holder, LOCK_EX) != 0) {
    std::perror(("wait_memory: lock " + dir).c_str());
    return 1;
  }
  CPLDParam table = {};
  table[ARG_MODULE_LED] = 3;
  int32_t written = -1;
  std::thread writer([&] { written = WriteCPLDParamFile(path.c_str(), &table, 1); });
  bool helper = false;
  for (int waited = 0; waited < 200 && !helper; ++waited) {
    usleep(10000);
    helper = HelperWaits(static_cast<unsigned long>(st.st_ino));
  }

  rusage before = {};
  rusage after = {};
  getrusage(RUSAGE_SELF, &before);
  for (std::size_t at = 0; at < bytes; at += static_cast<std::size_t>(page)) memory[at] = 2;
  getrusage(RUSAGE_SELF, &after);
  const bool still = HelperWaits(static_cast<unsigned long>(st.st_ino));

  close(holder);  // the writer's wait ends: the lock is free
  writer.join();
  const long faults = after.ru_minflt - before.ru_minflt;
  std::printf("a wait while the program rewrites %ld MiB: %ld page faults (%ld KiB copied for "
              "it), %s; the write %s\n",
              mib, faults, faults * page / 1024,
              helper && still ? "its helper waiting in flock throughout"
                              : helper ? "a helper waiting in flock at the start"
                                       : "no helper (the store tried the lock now and then)",
              written == 0 ? "landed" : "failed");
  munmap(memory, bytes);
  unlink(path.c_str());
  rmdir(dir.c_str());
  return written == 0 ? 0 : 1;
}
