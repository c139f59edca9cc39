// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_FLASH_KERNEL_LOG_H_
#define CRASH_REPLAY_FLASH_KERNEL_LOG_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "crash_replay/flash_log.h"

// What the kernel logged while UBI attached a state and UBIFS mounted it,
// judged by the blocks the state's cuts left part-way.

namespace flash_log {

// What a kernel log says of one state: the UBI and UBIFS error and warning
// lines, and those that mean damage rather than a cut page read and
// recovered from (a switch to read-only, a failed assertion, a kernel
// warning, bug or oops, a block marked bad). The first damage line in
// damage_line.
// Counted on their own, whatever their level: UBI's "N PEBs are corrupted
// and preserved" (preserved adds the Ns), UBIFS's "LEB N scanning failed"
// and "corrupt empty space", and the ECC's "uncorrectable ECC error". The
// PEBs ("PEB 12:4096") and LEBs ("LEB 5:2048") that error lines name, in
// the order named; the first error line, and the first line of each kind
// ("error", "warning", "preserved", "scanning-failed", "empty-space",
// "uncorrectable").
struct KernelLogScan {
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t damage = 0;
  std::string damage_line;
  std::size_t preserved = 0;
  std::size_t scanning_failed = 0;
  std::size_t empty_space = 0;
  std::size_t uncorrectable = 0;
  std::vector<long> error_pebs;
  std::vector<long> error_lebs;
  std::vector<long> preserved_pebs;  // "Corrupted PEBs are: 5 7"
  std::string first_error;
  std::map<std::string, std::string> first_lines;
};
KernelLogScan ScanKernelLog(const std::string& text);

// The blocks a state's cuts left part-way: the PEBs (the chip's blocks, UBI
// being on the whole chip), and the LEBs of user volumes they held by their
// VID headers; lebs_known is false when a cut PEB's headers do not read.
// erased_log_lebs: those of the LEBs that are UBIFS's log's and whose
// block's erase was cut.
struct CutBlocks {
  std::vector<long> pebs;
  std::vector<long> lebs;
  bool lebs_known = true;
  std::vector<long> erased_log_lebs;
};

// The block op cuts (a program's page's, an erase's), and the LEB of a user
// volume that block holds, added to *blocks, as LebOfCutBlock reads it.
void AddCutBlock(const Op& op, const Geometry& geometry, const Image& before, CutBlocks* blocks);

// What a state's kernel log may say, by the blocks its cuts left: with none,
// no UBI or UBIFS error, corrupted PEB, failed scan, corrupt empty space or
// uncorrectable ECC error at all; with some, errors that name a PEB or an
// LEB name a cut one (an LEB only when the cut blocks' are known), and the
// PEBs corrupted and preserved are cut ones, no more than were cut. Empty when it may; else
// why not, with the line.
std::string JudgeKernelLog(const KernelLogScan& scan, const CutBlocks& cut);

// Whether a state's second attach and mount failed for UBIFS's own reason,
// not the writer's: second (what the second look found amiss) says the
// volume no longer mounts, a cut left the erase of a block of UBIFS's log
// part-way, and the kernel's errors name that LEB. Its headers still read,
// so UBI gives the LEB its garbage: UBIFS's first mount has been seen to
// take it and read the profile, and the next mount to fail on it.
bool UbifsLogEraseLimit(const KernelLogScan& scan, const CutBlocks& cut, const std::string& second);

}  // namespace flash_log

#endif  // CRASH_REPLAY_FLASH_KERNEL_LOG_H_
