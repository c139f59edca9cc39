// SPDX-License-Identifier: MIT
#ifndef TEST_SUPPORT_FILE_UTIL_H_
#define TEST_SUPPORT_FILE_UTIL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Whole-file helpers; each fails the current test on an unexpected error.
bool FileExists(const std::string& path);
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
// Removes a file, link or empty directory; a missing path is fine.
void RemovePath(const std::string& path);
void MakeDirs(const std::string& path);
std::string DirName(const std::string& path);
// Leaves path's directory in place and nothing at path itself.
void StartWithNoFile(const std::string& path);

// Waits up to timeout_ms for a process to be blocked waiting for a flock on
// path (as /proc/locks shows it); false when none was.
bool SomeoneWaitsToLock(const std::string& path, int timeout_ms);

// Why the store cannot start its helper that sleeps in flock here, or "" when
// it can: qemu-user emulates no clone without CLONE_VM whose exit signal is
// not SIGCHLD, and the store then tries the lock every 10 ms instead, which
// no process waits in /proc/locks for. The full-system guest runs the real
// kernel.
std::string LockHelperCannotStart();

// Profile file pieces, spelled out byte by byte.
std::string Le32(std::uint32_t value);
std::string Header(std::int32_t serialNum, std::uint32_t count);
std::string Record(std::uint32_t index, std::uint32_t value);
using Records = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
std::string Profile(std::int32_t serialNum, const Records& records);

// A store message format with each %s filled by path.
std::string WithPath(std::string format, const std::string& path);

}  // namespace testsupport

#endif  // TEST_SUPPORT_FILE_UTIL_H_
