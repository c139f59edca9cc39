// SPDX-License-Identifier: MIT
#include "test_support/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gtest/gtest.h"

namespace testsupport {

// Helpers for tests that touch real files: they probe lock waiters and thread-style clones, read,
// write and remove paths, and build profile images byte by byte. Failed file operations are
// recorded as gtest failures rather than thrown, so a caller carries on with whatever came back.
// The image builders stack up: Le32 feeds Header and Record, and Profile joins those into one
// string that WriteFileBytes can store.
bool SomeoneWaitsToLock(const std::string& path, int timeout_ms) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // A mark's line: "3: OFDLCK ADVISORY READ -1 fd:00:5678 1073741824 1073741824",
  // or, before Linux 3.15, POSIX with the waiter's pid.
  const std::string mark = ":" + std::to_string(st.st_ino) + " 1073741824 1073741824";
  // Looks every 10 ms, the deadline included: a timeout of 25 looks at 0, 10 and 20, and a timeout
  // of 0 still looks once.
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    const std::string locks = ReadFileBytes("/proc/locks");
    std::size_t line = 0;
    for (std::size_t end; (end = locks.find('\n', line)) != std::string::npos; line = end + 1) {
      const std::string text = locks.substr(line, end - line);
      // The mark's leading colon stops inode 678 from matching 5678.
      if (text.find(mark) != std::string::npos && text.find(" READ ") != std::string::npos) {
        return true;
      }
    }
    usleep(10000);
  }
  return false;
}

namespace {
int ExitAtOnce(void*) { return 0; }
}  // namespace

std::string ForksOfThreadsMayHang() {
  alignas(16) static char stack[4096];
  // The stack grows down on the usual targets, so clone gets its upper end.
  const pid_t child = clone(ExitAtOnce, stack + sizeof stack, CLONE_VM | CLONE_FILES, nullptr);
  if (child < 0) {
    return std::string("forks of a threaded program can hang this emulator (its clone: ") +
           strerror(errno) + ")";
  }
  // The clone flags name no exit signal, so a plain waitpid would not find this child; __WCLONE
  // does.
  waitpid(child, nullptr, __WCLONE);
  return "";
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Reads until end of file instead of trusting a size, since files in /proc report zero. After a
// read error the bytes so far are returned.
std::string ReadFileBytes(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return bytes;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  if (n < 0) ADD_FAILURE() << "read " << path << ": " << strerror(errno);
  close(fd);
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return;
  }
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    ADD_FAILURE() << "write " << path << ": " << strerror(errno);
  if (close(fd) != 0) ADD_FAILURE() << "close " << path << ": " << strerror(errno);
}

// A missing path is fine. A symlink is removed itself, not its target, and a directory must
// already be empty.
void RemovePath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  const int rc = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
  if (rc != 0) ADD_FAILURE() << "remove " << path << ": " << strerror(errno);
}

void MakeDirs(const std::string& path) {
  // Starting at 1 skips the root slash: "/a/b" makes "/a", then "/a/b" when find returns npos.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      ADD_FAILURE() << "mkdir " << prefix << ": " << strerror(errno);
    if (slash == std::string::npos) break;
  }
}

std::string DirName(const std::string& path) { return path.substr(0, path.rfind('/')); }

void StartWithNoFile(const std::string& path) {
  MakeDirs(DirName(path));
  RemovePath(path);
}

// Shifts make the order independent of the host: 0x01020304 gives 04 03 02 01.
std::string Le32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// 64 bytes, with serialNum at offset 4 and count at 16.
std::string Header(std::int32_t serialNum, std::uint32_t count) {
  return Le32(0) + Le32(static_cast<std::uint32_t>(serialNum)) + std::string(8, '\0') +
         Le32(count) + std::string(44, '\0');
}

// 32 bytes, with index at 0 and value at 16.
std::string Record(std::uint32_t index, std::uint32_t value) {
  return Le32(index) + std::string(12, '\0') + Le32(value) + std::string(12, '\0');
}

// The count always matches the records; two of them give 64 + 2 * 32 = 128 bytes.
std::string Profile(std::int32_t serialNum, const Records& records) {
  std::string bytes = Header(serialNum, static_cast<std::uint32_t>(records.size()));
  for (const auto& record : records) bytes += Record(record.first, record.second);
  return bytes;
}

std::string WithPath(std::string format, const std::string& path) {
  // The search resumes after the inserted path, so a "%s" inside path is not expanded again.
  for (std::size_t at = format.find("%s"); at != std::string::npos;
       at = format.find("%s", at + path.size())) {
    format.replace(at, 2, path);
  }
  return format;
}

}  // namespace testsupport
