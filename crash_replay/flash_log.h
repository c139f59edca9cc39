// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_FLASH_LOG_H_
#define CRASH_REPLAY_FLASH_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A simulated NAND's history, as kprobe events on the kernel's nandsim
// record it: every page program (the page's bytes, spare area included, as
// the chip holds them after it) and every block erase, in the order the chip
// did them, and the marks a program wrote to the trace. NAND has no write
// cache, so a power cut leaves a prefix of that history, perhaps with the
// last program or erase cut part-way (flash_cuts.h plans and builds each
// such state from an erased flash).
namespace flash_log {

struct Geometry {
  std::uint32_t page_size = 2048;     // data bytes a page
  std::uint32_t oob_size = 64;        // spare bytes a page
  std::uint32_t pages_per_block = 64;
  std::uint32_t blocks = 64;
  // The software Hamming ECC of the simulated chip: 3 bytes for each 256
  // data bytes, at the end of the spare area.
  std::uint32_t ecc_step = 256;
  std::uint32_t ecc_bytes = 3;

  std::size_t raw_page() const { return std::size_t{page_size} + oob_size; }
  std::size_t pages() const { return std::size_t{pages_per_block} * blocks; }
  std::size_t bytes() const { return pages() * raw_page(); }
};

// A program or an erase changes the flash; a mark, or the return of an
// fsync, only says where in its history something happened.
enum class OpKind { kProgram, kErase, kMark, kSync };

struct Op {
  OpKind kind = OpKind::kMark;
  std::size_t page = 0;      // a program's page
  std::size_t column = 0;    // where in the page (data and spare) its bytes start
  std::string bytes;         // a program's bytes from column on, after it
  std::size_t block = 0;     // an erase's block
  std::string mark;          // a mark's text
  bool Changes() const { return kind == OpKind::kProgram || kind == OpKind::kErase; }
};

struct Log {
  std::vector<Op> ops;
};

// The probes whose events ParseTrace reads, one kprobe_events line each, for
// a page of raw_page bytes: the page's bytes need two events (an event's
// text has room for about 4 KB), so each program is two events with the same
// pos, one beside the other.
std::vector<std::string> ProbeDefinitions(std::size_t raw_page);

// The syscall event whose lines ParseTrace takes as syncs: every fsync that
// returned 0 (its text, "sys_fsync -> 0x0").
constexpr char kSyncEvent[] = "syscalls/sys_exit_fsync";

// Reads the text of the trace file. False, with one line's reason in *error,
// for a lost event (no count of the entries written, or fewer held than
// written, a LOST line, a line cut short, a half of a program without the
// other), a trace of more than one CPU (whose events would not be in the
// chip's order), a page whose bytes are not all there, a program of no bytes,
// or an operation past the flash.
bool ParseTrace(const std::string& text, const Geometry& geometry, Log* log, std::string* error);

// The flash as raw pages (data then spare), each raw_page bytes; erased is
// every byte 0xff.
using Image = std::vector<unsigned char>;
Image Erased(const Geometry& geometry);
void Apply(const Op& op, const Geometry& geometry, Image* image);

// The first mark called text at or after op from; -1 when none.
long FindMark(const Log& log, const std::string& text, std::size_t from = 0);

// The last sync after op first and before op last; -1 when none.
long LastSync(const Log& log, std::size_t first, std::size_t last);

// Checks of the recording itself, replaying it from start: every program
// only clears bits; the first program of a page since its block's erase
// (which the replay holds as erased) is of the whole page, as the chip
// programs a page it holds as erased (a program of part of a page means the
// chip held it as programmed: the replay missed a program, or an erase was
// not the chip's). A page of start that is not erased counts as programmed.
// Each fault is one line, the op's index first.
std::vector<std::string> CheckRecording(const Log& log, const Geometry& geometry,
                                        const Image& start);

// FNV-1a, 64 bits, of size bytes: what pages and files are compared by.
std::uint64_t Digest(const unsigned char* bytes, std::size_t size);

// A digest of each page of flash (data and spare), eight bytes a page,
// little-endian: what a dump of the flash at a mark is compared by.
std::string PageDigests(const Image& flash, const Geometry& geometry);

// How many pages of flash differ from digests (every page when digests is
// not of this geometry); the first such page in *first.
std::size_t DifferingPages(const Image& flash, const Geometry& geometry,
                           const std::string& digests, std::size_t* first);

}  // namespace flash_log

#endif  // CRASH_REPLAY_FLASH_LOG_H_
