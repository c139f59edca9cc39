// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_FLASH_CHIP_H_
#define CRASH_REPLAY_FLASH_CHIP_H_

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "crash_replay/flash_log.h"

// The guest's simulated NAND as flash_states reaches it: nandsim's module
// parameters, its MTD read and written raw, the kernel's tracing files, and
// the files of a mounted volume by their digests.
namespace flash_states {

using namespace flash_log;

// The simulated chip: 2 KiB pages with 64 spare bytes in 128 KiB blocks, 64
// of them, with nandsim's software Hamming ECC, whose layout the cut pages
// are made for (Geometry's defaults).
constexpr char kChip[] = "id_bytes=0xec,0xa1,0x00,0x15 overridesize=6";
// The chip a recovery is recorded on: its programs reach ns_write_file, which
// the probes fetch the page from, only with a cache file.
constexpr char kRecordedChip[] =
    "id_bytes=0xec,0xa1,0x00,0x15 overridesize=6 cache_file=/tmp/recovery.cache";
constexpr char kTracing[] = "/sys/kernel/debug/tracing/";
constexpr char kMtd[] = "/dev/mtd0";

// FNV-1a of a file's bytes, in hex; "" when it cannot be read whole.
std::string FileDigest(const std::string& path);

// The regular files of dir, by name, sorted; false when it cannot be read.
bool FilesOf(const std::string& dir, std::vector<std::string>* names);

// what, then the reason errno gives.
std::string Errno(const std::string& what);

// The geometry of an MTD, open as mtd; false with the reason in *error.
bool GeometryOf(int mtd, Geometry* geometry, std::string* error);

// "PAGE:SPARE:PAGES:BLOCKS"
bool ParseGeometry(const char* text, Geometry* geometry);

// One page of an MTD, data and spare, raw: as the chip holds it, no ECC
// applied.
bool ReadRawPage(int mtd, const Geometry& g, std::size_t page, unsigned char* raw);
bool WriteRawPage(int mtd, const Geometry& g, std::size_t page, const unsigned char* raw);

bool AllErased(const unsigned char* raw, std::size_t size);

// The trace file at path, parsed; false after one line on stderr.
bool ReadTrace(const std::string& path, const Geometry& geometry, Log* log);

// Opens the chip at mtd_path for reading, with its geometry; -1 after one
// line on stderr.
int OpenChip(const std::string& mtd_path, Geometry* geometry);

// The raw flash at path: an MTD, read page by page (its geometry in
// *geometry), or a dump file of *geometry's size. False after one line on
// stderr.
bool ReadFlash(const std::string& path, Geometry* geometry, Image* flash);

// Creates or truncates path with bytes; false with errno.
bool WriteWhole(const std::string& path, const std::string& bytes);

// Writes the digests of flash's pages to path; false after one line on stderr.
bool SaveDigests(const std::string& path, const Image& flash, const Geometry& geometry);

// Loads the simulated NAND's module, at the path module, as the chip the
// parameters make; false with errno.
bool LoadChip(const std::string& module, const char* parameters);

// Unloads it; false with errno.
bool UnloadChip();

// Writes text to the tracing file name; false with errno.
bool Tell(const std::string& name, const std::string& text, int flags = O_WRONLY);

}  // namespace flash_states

#endif  // CRASH_REPLAY_FLASH_CHIP_H_
