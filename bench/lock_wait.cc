// SPDX-License-Identifier: MIT
// What the writers' lock costs and gives, measured on this machine. Prints
// one line for each, and never fails on the numbers: a benchmark, not a test.
//
//   - a waiter's CPU over a whole wait that times out (the lock held
//     throughout);
//   - the time from a holder's release to the waiter's write, over many
//     rounds: median and largest;
//   - 2, 8 and 32 writer threads updating one profile for a few seconds:
//     updates, lost updates, timeouts, the longest update;
//   - a waiter beside a program that loops the store's write: its updates'
//     median and longest time.
//
//   lock_wait DIR [SECONDS]   (profiles go in a new directory in DIR; SECONDS,
//                              10 unless given, is the timed-out wait)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "param_store/cpld_param.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuSeconds() {
  rusage usage = {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::int32_t Count(CPLDParam* table, std::int32_t*, void* context) {
  ++(*table)[*static_cast<const int*>(context)];
  return 0;
}

// Another writer, holding the lock from its own open directory.
int Hold(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    std::perror(dir.c_str());
    exit(1);
  }
  return fd;
}

void TimedOutWait(const std::string& dir, const std::string& profile, unsigned seconds) {
  const int held = Hold(dir);
  const std::uint32_t before = CPLDParamSetLockWait(seconds * 1000);
  CPLDParamSetLogHandler([](void*, int, const char*) {}, nullptr);
  const CPLDParam table{};
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  WriteCPLDParamFile(profile.c_str(), &table, 0);
  const double wall = Ms(Clock::now() - start) / 1000;
  const double used = CpuSeconds() - cpu;
  CPLDParamSetLogHandler(nullptr, nullptr);
  CPLDParamSetLockWait(before);
  close(held);
  std::printf("a waiter over a %.1f s wait that timed out: %.3f s of CPU, %.2f%% of a core\n",
              wall, used, 100 * used / wall);
}

// The holder lets go at a moment it notes; the waiter's write ends later.
void ReleaseToWrite(const std::string& dir, const std::string& profile) {
  std::vector<double> delays;
  for (int round = 0; round < 100; ++round) {
    const int held = Hold(dir);
    Clock::time_point released;
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(3000 + round * 137 % 5000));
      released = Clock::now();
      close(held);
    });
    int slot = 1;
    UpdateCPLDParamFile(profile.c_str(), Count, &slot);
    const auto written = Clock::now();
    releaser.join();
    delays.push_back(Ms(written - released));
  }
  std::sort(delays.begin(), delays.end());
  std::printf("from a holder's release to the waiter's write, 100 rounds: median %.2f ms, "
              "largest %.2f ms\n",
              delays[delays.size() / 2], delays.back());
}

void ManyWriters(const std::string& profile, int threads, int seconds) {
  CPLDParam start{};
  WriteCPLDParamFile(profile.c_str(), &start, 0);
  std::atomic<bool> running{true};
  std::vector<int> slots(threads);
  std::vector<unsigned> made(threads, 0);
  std::vector<unsigned> failed(threads, 0);
  std::vector<double> longest(threads, 0);
  std::vector<std::thread> writers;
  for (int i = 0; i < threads; ++i) {
    slots[i] = 100 + i;
    writers.emplace_back([&, i] {
      while (running) {
        const auto begun = Clock::now();
        if (UpdateCPLDParamFile(profile.c_str(), Count, &slots[i]) == 0) {
          ++made[i];
        } else {
          ++failed[i];
        }
        longest[i] = std::max(longest[i], Ms(Clock::now() - begun));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  running = false;
  for (std::thread& writer : writers) writer.join();
  CPLDParam end{};
  ReadCPLDParamFile(profile.c_str(), &end, nullptr);
  unsigned total = 0;
  unsigned lost = 0;
  unsigned timeouts = 0;
  for (int i = 0; i < threads; ++i) {
    total += made[i];
    lost += made[i] - end[slots[i]];
    timeouts += failed[i];
  }
  std::printf("%d writer threads for %d s: %u updates (%u to %u each), %u lost, %u failed, "
              "longest %.1f ms\n",
              threads, seconds, total, *std::min_element(made.begin(), made.end()),
              *std::max_element(made.begin(), made.end()), lost, timeouts,
              *std::max_element(longest.begin(), longest.end()));
}

void BesideABusyWriter(const std::string& profile) {
  const pid_t busy = fork();
  if (busy < 0) return;
  if (busy == 0) {
    int slot = 200;
    for (;;) UpdateCPLDParamFile(profile.c_str(), Count, &slot);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<double> waits;
  int slot = 201;
  for (int i = 0; i < 200; ++i) {
    const auto begun = Clock::now();
    UpdateCPLDParamFile(profile.c_str(), Count, &slot);
    waits.push_back(Ms(Clock::now() - begun));
  }
  if (busy > 0) kill(busy, SIGKILL);  // our own child, not yet reaped: fork gave it above
  waitpid(busy, nullptr, 0);
  std::sort(waits.begin(), waits.end());
  std::printf("a waiter beside a program that loops the store's write, 200 updates: median "
              "%.2f ms, longest %.2f ms\n",
              waits[waits.size() / 2], waits.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lock_wait DIR [SECONDS]\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/lock_wait";
  mkdir(dir.c_str(), 0700);
  const std::string profile = dir + "/CPLD.conf";
  const unsigned seconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10;
  const CPLDParam first{};
  if (WriteCPLDParamFile(profile.c_str(), &first, 0) != 0) return 1;
  TimedOutWait(dir, profile, seconds);
  ReleaseToWrite(dir, profile);
  for (int threads : {2, 8, 32}) ManyWriters(profile, threads, 3);
  BesideABusyWriter(profile);
  unlink((profile + ".new").c_str());  // the killed writer's, if it was cut mid-write
  unlink(profile.c_str());
  rmdir(dir.c_str());
  return 0;
}
