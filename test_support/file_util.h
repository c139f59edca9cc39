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

// Waits up to timeout_ms for a store writer to wait for the lock on the
// directory path: its mark, a read lock on byte 2^30 of the directory, as
// /proc/locks shows it; false when none was there.
bool SomeoneWaitsToLock(const std::string& path, int timeout_ms);

// Why forks of a threaded program may hang here, or "" when they cannot:
// qemu-user, which runs the cross flavours' tests, can hang in its own locks
// in a child forked while other threads run. It refuses a clone that shares
// memory without being a thread, which tells it apart.
std::string ForksOfThreadsMayHang();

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
