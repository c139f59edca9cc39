#ifndef PARAM_STORE_CPLD_PARAM_H_
#define PARAM_STORE_CPLD_PARAM_H_

#include <array>
#include <cstdint>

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

// Writes every non-zero slot from 1 to 255, and serialNum, to the profile
// file (its path is fixed when the store is built). The new profile is built
// and synced in a staging file beside it (the path with ".new" added), then
// renamed over the old one, and the directory is synced: whatever stops the
// write, the file holds the old profile or the new one, whole. A path that is
// a symlink, device or FIFO is written through in place instead. Returns 0 once
// the profile is on storage, or -1 after printing one line on stderr.
std::int32_t WriteCPLDParam(const CPLDParam* pCPLDParam, std::int32_t serialNum);

// Stores each record of the profile file into the slot it names. Slots that no
// record names keep their value; clear the table first to see just the file.
// Returns 0, or -1 after printing one line on stderr; records read before a
// failure stay applied.
std::int32_t ReadCPLDParam(CPLDParam* pCPLDParam);

#endif  // PARAM_STORE_CPLD_PARAM_H_
