// SPDX-License-Identifier: MIT
#ifndef PARAM_STORE_CPLD_PARAM_H_
#define PARAM_STORE_CPLD_PARAM_H_

#include <array>
#include <cstdint>

#include "param_store/cpld_param_version.h"

// The camera's hardware profile: 256 slots indexed by slot number, where 0
// means "not set". Slot 0 exists but is never stored in the file.
using CPLDParam = std::array<std::uint32_t, 256>;

// Slot numbers. Slots 10 to 12 and 14 to 255 have no name and stay 0.
constexpr int ARG_MODULE_PLATFORM = 1;    // 1 Solmerant, 2 Peskora, 3 Vemo
constexpr int ARG_MODULE_PROJECT = 2;     // always 3
constexpr int ARG_MODULE_CAMERA = 3;      // lens; AF/Iris-DC/Fish-eye in the upper bytes
constexpr int ARG_MODULE_ALARM = 4;       // 1 none, 5 alarm in and out
constexpr int ARG_MODULE_RS485 = 5;       // 1 none, 2 supported
constexpr int ARG_MODULE_SDCARD = 6;      // 1 none, 2 supported
constexpr int ARG_MODULE_AUDIO = 7;       // 1 none, 2 in, 4 in and out
constexpr int ARG_MODULE_LED = 8;         // 2 IR LED, 3 warm LED
constexpr int ARG_MODULE_RESOLUTION = 9;  // main code + (second code << 16)
constexpr int ARG_MODULE_APP = 13;        // 1 Solmerant, 2 Dranel

// The profile path built into this library ("/param/CPLD.conf" on the
// camera), which WriteCPLDParam and ReadCPLDParam use.
const char* CPLDParamDefaultFile();

// Writes every non-zero slot from 1 to 255, and serialNum, to the profile at
// path. Writers of one profile take turns: each holds an exclusive flock on the
// profile's directory for the whole write, and gives up after 10 seconds. The
// new profile is built and synced in a staging file beside it (the path with
// ".new" added), given the old profile's mode, owner and group, renamed over
// the old one, and the directory is synced: whatever stops the write, the file
// holds the old profile or the new one, whole. A path that is a symlink, device
// or FIFO, or a profile that cannot be replaced by a rename (a bind-mounted
// file, a directory the writer may not create files in), is written through in
// place instead. Returns 0 once the profile is on storage, or -1 after printing
// one line on stderr naming the path.
std::int32_t WriteCPLDParamFile(const char* path, const CPLDParam* pCPLDParam,
                                std::int32_t serialNum);

// Stores each record of the profile at path into the slot it names, and its
// serialNum into *serialNum unless that is null. Slots that no record names
// keep their value; clear the table first to see just the file. Takes no lock:
// a writer replaces the profile whole. Returns 0, or -1 after printing one line
// on stderr naming the path; records read before a failure stay applied.
std::int32_t ReadCPLDParamFile(const char* path, CPLDParam* pCPLDParam, std::int32_t* serialNum);

// Changes the profile at path without losing another writer's change: under
// the writers' lock it reads the profile into a cleared table (a missing or
// unreadable one fails as ReadCPLDParamFile does), calls update with the
// table, the profile's serialNum and context, and writes the result as
// WriteCPLDParamFile does when update returns 0. Returns 0 once the new
// profile is on storage; -1 after one line on stderr naming path; or update's
// own non-zero status, with nothing written. update must not write the
// profile itself: the lock is held while it runs. While another writer holds
// the lock this call sleeps in flock; a private timer on the calling thread
// ends the wait after 10 seconds, with SIGALRM, whose disposition and mask it
// restores afterwards (a SIGALRM of the caller's own that came meanwhile is
// raised again then). That disposition is the process's: two threads of one
// program must not wait for the lock at once.
std::int32_t UpdateCPLDParamFile(const char* path,
                                 std::int32_t (*update)(CPLDParam* table, std::int32_t* serialNum,
                                                        void* context),
                                 void* context);

// WriteCPLDParamFile and ReadCPLDParamFile on CPLDParamDefaultFile().
std::int32_t WriteCPLDParam(const CPLDParam* pCPLDParam, std::int32_t serialNum);
std::int32_t ReadCPLDParam(CPLDParam* pCPLDParam);

#endif  // PARAM_STORE_CPLD_PARAM_H_
