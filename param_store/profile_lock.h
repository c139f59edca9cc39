// SPDX-License-Identifier: MIT
#ifndef PARAM_STORE_PROFILE_LOCK_H_
#define PARAM_STORE_PROFILE_LOCK_H_

#include <cstdint>

#include "param_store/cpld_param.h"

// For a program that must hold the writers' lock across more than one write:
// cpld_setup keeps it from before it reads the profile it changes until it has
// read back what it wrote. WriteCPLDParamFile takes the lock by itself.

// Waits up to the process's lock wait (CPLDParamSetLockWait) for the
// exclusive flock on the directory of path, where the store's writers take
// turns (no lock file is left behind); any number of threads may wait at once.
// Stores the locked directory's descriptor in *pLockFd and returns 0, or
// returns -1 after one line on stderr naming path.
std::int32_t LockCPLDParamFile(const char* path, int* pLockFd);

// Releases the lock. Returns 0, or -1 after one line on stderr naming path.
// The lock is released outright, not only closed: a child forked meanwhile
// holds a copy of the descriptor, and would keep it.
std::int32_t UnlockCPLDParamFile(const char* path, int lockFd);

// The same after a failure that is already reported, keeping errno.
void ReleaseCPLDParamLock(int lockFd);

// WriteCPLDParamFile for a caller that holds the lock on lockFd.
std::int32_t WriteCPLDParamFileLocked(const char* path, int lockFd, const CPLDParam* pCPLDParam,
                                      std::int32_t serialNum);

// Where a new profile is built before it replaces the old one: the path with
// this added.
constexpr char kCPLDParamStagingSuffix[] = ".new";

// Whether path's last part names no file: empty, ending in '/', or "." or
// "..".
bool CPLDParamPathNamesNoFile(const char* path);

// Whether path is too long to have its staging name beside it (path with
// kCPLDParamStagingSuffix added, PATH_MAX with its end).
bool CPLDParamPathTooLong(const char* path);

// Whether the store refuses path before touching anything: it names no file
// (errno EINVAL), or it is too long to have its staging name (ENAMETOOLONG).
// Prints "open <path> failed!" then.
bool CPLDParamPathRefused(const char* path);

// The directory that holds path, in dir (PATH_MAX bytes; path must be
// shorter).
void CPLDParamDirectoryOf(const char* path, char* dir);

// The file a write of path replaces, by its real path in resolved (PATH_MAX
// bytes), when path leads, through any symlinks, to a regular file whose
// name leaves room for its staging name; else path itself. A profile reached
// through a symlink is staged beside, renamed over and locked as the file it
// is, so that writers through the link and through the file take turns, and
// the link stays. The writers' lock is on this file's directory.
const char* CPLDParamReplacedFile(const char* path, char* resolved);

// UpdateCPLDParamFile for a caller that holds the lock on lockFd.
std::int32_t UpdateCPLDParamFileLocked(const char* path, int lockFd, CPLDParamUpdate update,
                                       void* context);

#endif  // PARAM_STORE_PROFILE_LOCK_H_
