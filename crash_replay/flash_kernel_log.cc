// SPDX-License-Identifier: MIT
#include "crash_replay/flash_kernel_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crash_replay/ubi_layout.h"

namespace flash_log {

namespace {

// Whether line is a UBI or UBIFS message of the level ("error" or
// "warning"): "UBIFS error (ubi0:0 pid 7): ...", "ubi0 error: ...", "UBI
// error: ...".
bool IsFlashMessage(const std::string& line, const std::string& level) {
  // The bracket after the level is part of the match, so "UBIFS assert failed: ..." is no error
  // here; it counts as damage instead.
  if (line.find("UBIFS " + level + " (") != std::string::npos) return true;
  if (line.find("UBI " + level + ":") != std::string::npos) return true;
  // Tries each "ubi" in turn, as a line may hold one that no number follows, such as "[ubi]". In
  // "ubi0 error: x" the digits end at 4, and the 7 characters from there must be " error:".
  for (std::size_t at = line.find("ubi"); at != std::string::npos; at = line.find("ubi", at + 1)) {
    std::size_t end = at + 3;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > at + 3 && line.compare(end, level.size() + 2, " " + level + ":") == 0) return true;
  }
  return false;
}

// The numbers that follow each "PEB " or "LEB " in line, into *numbers.
void NumbersAfter(const std::string& line, const char* word, std::vector<long>* numbers) {
  for (std::size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
    // strtol stops at the first character that is no digit, so "PEB 21:12288" gives 21 and drops
    // the offset.
    const char* start = line.c_str() + at + std::strlen(word);
    char* end = nullptr;
    const long number = std::strtol(start, &end, 10);
    // strtol would also skip blanks and take a sign; the test of the first character admits a
    // number just where it directly follows the word.
    if (end != start && *start >= '0' && *start <= '9') numbers->push_back(number);
  }
}

bool Has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

bool Named(const std::vector<long>& blocks, long block) {
  return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

}  // namespace

// Takes the log line by line. One line may count under several headings: a UBI warning of a switch
// to read-only mode adds to both warnings and damage.
KernelLogScan ScanKernelLog(const std::string& text) {
  static const char* const kDamage[] = {
      "read-only mode", "assert failed", "WARNING:", "BUG:", "Oops", "mark PEB",
  };
  KernelLogScan scan;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // A last line without its newline still counts; at then passes the end of text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // emplace leaves an existing key alone, which is what keeps the first line of each kind.
    auto note = [&](const char* kind) { scan.first_lines.emplace(kind, line); };
    if (IsFlashMessage(line, "error")) {
      if (scan.errors++ == 0) scan.first_error = line;
      note("error");
      NumbersAfter(line, "PEB ", &scan.error_pebs);
      NumbersAfter(line, "LEB ", &scan.error_lebs);
    } else if (IsFlashMessage(line, "warning")) {
      ++scan.warnings;
      note("warning");
    }
    const std::size_t preserved = line.find(" PEBs are corrupted and preserved");
    if (preserved != std::string::npos) {
      // Walks back from the blank before "PEBs" to the start of its number. With no digit there,
      // strtoul meets a letter and adds 0.
      std::size_t digits = preserved;
      while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9') --digits;
      scan.preserved += std::strtoul(line.c_str() + digits, nullptr, 10);
      note("preserved");
    }
    const std::size_t corrupted = line.find("Corrupted PEBs are:");
    if (corrupted != std::string::npos) {
      const char* at_number = line.c_str() + corrupted + std::strlen("Corrupted PEBs are:");
      for (char* after = nullptr;; at_number = after) {
        const long number = std::strtol(at_number, &after, 10);
        // strtol leaves after where it began once no number follows, which ends the list: " 12 14"
        // gives 12, 14, then stops.
        if (after == at_number) break;
        scan.preserved_pebs.push_back(number);
      }
    }
    static const struct {
      const char* text;
      std::size_t KernelLogScan::*count;
      const char* kind;
    } kCounted[] = {
        {"scanning failed", &KernelLogScan::scanning_failed, "scanning-failed"},
        {"corrupt empty space", &KernelLogScan::empty_space, "empty-space"},
        {"uncorrectable ECC error", &KernelLogScan::uncorrectable, "uncorrectable"},
    };
    for (const auto& counted : kCounted) {
      if (!Has(line, counted.text)) continue;
      ++(scan.*counted.count);
      note(counted.kind);
    }
    for (const char* damage : kDamage) {
      if (!Has(line, damage)) continue;
      // The break below counts a line once, however many of the damage texts it holds.
      if (scan.damage++ == 0) scan.damage_line = line;
      break;
    }
  }
  return scan;
}

// Needs an op that is a program or an erase, and the flash as it was before that op. The PEB is
// noted even when its LEB cannot be told.
void AddCutBlock(const Op& op, const Geometry& geometry, const Image& before, CutBlocks* blocks) {
  const std::size_t peb = op.kind == OpKind::kProgram ? op.page / geometry.pages_per_block : op.block;
  blocks->pebs.push_back(static_cast<long>(peb));
  long leb = -1;
  const BlockLeb held = LebOfCutBlock(op, geometry, before, &leb);
  // One unreadable block is enough, and nothing here sets the flag back: JudgeKernelLog then holds
  // no named LEB against the state.
  if (held == BlockLeb::kUnknown) blocks->lebs_known = false;
  if (held != BlockLeb::kLeb) return;
  blocks->lebs.push_back(leb);
  // UBIFS keeps its superblock in LEB 0 and its master node in LEBs 1 and 2, so the log starts at
  // 3; the end is exclusive.
  if (op.kind == OpKind::kErase && leb >= 3 && leb < UbifsLogEnd(before, geometry)) {
    blocks->erased_log_lebs.push_back(leb);
  }
}

// Gives the first objection found, so the order of the tests picks the wording: a preserved PEB
// logged as an error, with no cut, is reported as the error. Warnings and damage play no part in
// the verdict.
std::string JudgeKernelLog(const KernelLogScan& scan, const CutBlocks& cut) {
  if (cut.pebs.empty()) {
    if (scan.errors != 0) return "an error where no page was cut: " + scan.first_error;
    if (scan.preserved != 0) return std::to_string(scan.preserved) + " PEBs corrupted and preserved where no page was cut";
    if (scan.scanning_failed != 0) return "a failed scan where no page was cut";
    if (scan.empty_space != 0) return "corrupt empty space where no page was cut";
    if (scan.uncorrectable != 0) return "an uncorrectable ECC error where no page was cut";
    return "";
  }
  for (const long peb : scan.error_pebs) {
    if (!Named(cut.pebs, peb)) return "an error names PEB " + std::to_string(peb) + ", which no cut reached: " + scan.first_error;
  }
  for (const long leb : scan.error_lebs) {
    if (cut.lebs_known && !Named(cut.lebs, leb)) {
      return "an error names LEB " + std::to_string(leb) + ", which no cut reached: " + scan.first_error;
    }
  }
  for (const long peb : scan.preserved_pebs) {
    if (!Named(cut.pebs, peb)) {
      return "PEB " + std::to_string(peb) + ", which no cut reached, corrupted and preserved";
    }
  }
  // Catches what the named PEBs cannot show: "2 PEBs" with the list "12 12" passes the loop above
  // when 12 was cut, yet 2 is more than 1.
  if (scan.preserved > cut.pebs.size()) {
    return std::to_string(scan.preserved) + " PEBs corrupted and preserved, more than the " +
           std::to_string(cut.pebs.size()) + " cut";
  }
  return "";
}
bool UbifsLogEraseLimit(const KernelLogScan& scan, const CutBlocks& cut, const std::string& second) {
  // 19 is the length of the phrase, so any reason may follow it; a shorter or empty second
  // compares unequal.
  if (second.compare(0, 19, "it no longer mounts") != 0) return false;
  for (const long leb : cut.erased_log_lebs) {
    if (Named(scan.error_lebs, leb)) return true;
  }
  return false;
}

}  // namespace flash_log
