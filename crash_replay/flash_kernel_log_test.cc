// SPDX-License-Identifier: MIT
// A state's kernel log: the lines counted, and judged by the blocks the
// state's cuts left part-way.
#include "crash_replay/flash_kernel_log.h"

#include <string>
#include <vector>

#include "crash_replay/flash_traces_for_test.h"
#include "gtest/gtest.h"

using namespace flash_log;
using namespace flash_test;

namespace {

TEST(FlashKernelLogTest, TheKernelLogsFlashErrorsWarningsAndDamage) {
  struct Case {
    const char* line;
    std::size_t errors, warnings, damage;
  };
  const std::vector<Case> cases = {
      {"<3>[   12.5] ubi0 error: ubi_io_read [ubi]: error -74 (ECC error) while reading 64 bytes",
       1, 0, 0},
      {"<3>[   12.6] UBIFS error (ubi0:0 pid 81): ubifs_scan [ubifs]: bad node", 1, 0, 0},
      {"<4>[   12.7] UBIFS warning (ubi0:0 pid 81): ubifs_recover_leb [ubifs]: no LEB 5 log", 0, 1, 0},
      {"<4>[   12.8] ubi1 warning: ubi_eba_read_leb [ubi]: switch to read-only mode", 0, 1, 1},
      {"<3>[   12.9] UBIFS error (ubi0:0 pid 81): ubifs_ro_mode [ubifs]: switched to read-only mode, error -22",
       1, 0, 1},
      {"<3>[   13.0] UBIFS assert failed: c->lhead_lnum != c->ltail_lnum, in fs/ubifs/log.c:412", 0, 0, 1},
      {"<4>[   13.1] WARNING: CPU: 0 PID: 81 at fs/ubifs/journal.c:100 ubifs_jnl_write_data", 0, 0, 1},
      {"<6>[   13.2] ubi0: mark PEB 12 as bad", 0, 0, 1},
      {"<6>[   13.2] ubi0: the volume has bad luck", 0, 0, 0},
      {"<3>[   13.3] ecc_sw_hamming_correct: uncorrectable ECC error", 0, 0, 0},
      {"<5>[   13.4] UBIFS (ubi0:0): recovery needed", 0, 0, 0},
      {"<6>[   13.5] ubi0: attached mtd0 (name \"NAND simulator partition 0\", size 8 MiB)", 0, 0, 0},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const KernelLogScan scan = ScanKernelLog(c.line);
    EXPECT_EQ(c.errors, scan.errors);
    EXPECT_EQ(c.warnings, scan.warnings);
    EXPECT_EQ(c.damage, scan.damage);
    all += std::string(c.line) + "\n";
  }
  const KernelLogScan scan = ScanKernelLog(all);
  EXPECT_EQ(3u, scan.errors);
  EXPECT_EQ(2u, scan.warnings);
  EXPECT_EQ(5u, scan.damage);
  EXPECT_EQ(cases[3].line, scan.damage_line);
}

// Each kind of line a state's kernel log is judged by, counted whatever its
// level, with the blocks error lines name.
TEST(FlashKernelLogTest, TheKernelLogsCountedLinesAndTheBlocksErrorsName) {
  const std::string log =
      // As the guest's kernel logs them for a torn page:
      "<4>[   94.795975] ubi0 warning: ubi_io_read [ubi]: error -74 (ECC error) while reading "
      "118784 bytes from PEB 21:12288, read only 118784 bytes, retry\n"
      "<3>[   94.798619] ubi0 error: ubi_io_read [ubi]: error -74 (ECC error) while reading "
      "118784 bytes from PEB 21:12288, read 118784 bytes\n"
      "<3>[   94.795235] ecc_sw_hamming_correct: uncorrectable ECC error\n"
      // In the kernel's own formats, for what no state of the test command
      // has logged so far:
      "<3>[   20.4] ubi0 error: late_analysis [ubi]: 2 PEBs are corrupted and preserved\n"
      "<3>[   20.4] Corrupted PEBs are: 12 14\n"
      "<3>[   20.5] UBIFS error (ubi0:0 pid 81): ubifs_recover_leb [ubifs]: corrupt empty space "
      "LEB 5:6144, corruption starts at 6300\n"
      "<3>[   20.6] UBIFS error (ubi0:0 pid 81): ubifs_scan [ubifs]: LEB 5 scanning failed\n"
      "<6>[   20.7] ubi0: fixable bit-flip detected at PEB 30\n";
  const KernelLogScan scan = ScanKernelLog(log);
  EXPECT_EQ(4u, scan.errors);
  EXPECT_EQ(1u, scan.warnings);
  EXPECT_EQ(2u, scan.preserved);
  EXPECT_EQ((std::vector<long>{12, 14}), scan.preserved_pebs);
  EXPECT_EQ(1u, scan.scanning_failed);
  EXPECT_EQ(1u, scan.empty_space);
  EXPECT_EQ(1u, scan.uncorrectable);
  EXPECT_EQ((std::vector<long>{21}), scan.error_pebs);
  EXPECT_EQ((std::vector<long>{5, 5}), scan.error_lebs);
  EXPECT_NE(std::string::npos, scan.first_error.find("[   94.798619]"));
  EXPECT_NE(std::string::npos, scan.first_lines.at("preserved").find("2 PEBs"));
  EXPECT_NE(std::string::npos, scan.first_lines.at("warning").find("[   94.795975]"));
}

// A state with no cut logs no error of UBI's or UBIFS's at all, nor a
// corrupted PEB, a failed scan, corrupt empty space or an uncorrectable ECC
// error; with a cut, an error names the cut block (an LEB only as far as the
// cut blocks' VID headers tell), and no more PEBs are corrupted than were
// cut.
TEST(FlashKernelLogTest, AKernelLogIsJudgedByTheBlocksTheCutsLeft) {
  const CutBlocks none;
  const CutBlocks peb12 = {{12}, {5}, true, {}};
  const CutBlocks peb12_unknown = {{12}, {}, false, {}};
  struct Case {
    const char* name;
    std::string line;
    const CutBlocks* cut;
    std::string verdict;  // a part of it; "" for none
  };
  const std::string ubi =
      "<3>[   94.798619] ubi0 error: ubi_io_read [ubi]: error -74 (ECC error) while reading 118784 "
      "bytes from PEB ";
  const std::string ubifs = "<3>[ 9.2] UBIFS error (ubi0:0 pid 81): ubifs_scan [ubifs]: corruption at LEB ";
  const std::string kPreserved = "<3>[ 9.6] ubi0 error: late_analysis [ubi]: ";
  const std::string kCorrupted = "<3>[ 9.6] Corrupted PEBs are: ";
  const std::vector<Case> cases = {
      {"AnErrorWithNoCut", ubi + "12:12288, read 118784 bytes", &none, "an error where no page was cut"},
      {"UncorrectableWithNoCut", "<3>[   94.795235] ecc_sw_hamming_correct: uncorrectable ECC error", &none,
       "uncorrectable ECC error where no page was cut"},
      {"PreservedWithNoCut", "<3>[ 9.4] ubi0 error: late_analysis [ubi]: 1 PEBs are corrupted and preserved",
       &none, "an error where no page was cut"},
      {"AWarningWithNoCut", "<4>[ 9.5] UBIFS warning (ubi0:0 pid 81): ubifs_recover_leb [ubifs]: no LEB 5 log",
       &none, ""},
      {"TheCutPeb", ubi + "12:12288, read 118784 bytes", &peb12, ""},
      {"AnotherPeb", ubi + "13:12288, read 118784 bytes", &peb12, "names PEB 13"},
      {"TheCutLeb", ubifs + "5:4096", &peb12, ""},
      {"AnotherLeb", ubifs + "6:4096", &peb12, "names LEB 6"},
      {"AnyLebWhenTheCutsAreUnknown", ubifs + "6:4096", &peb12_unknown, ""},
      {"TheCutPebPreserved", kPreserved + "1 PEBs are corrupted and preserved\n" + kCorrupted + "12",
       &peb12, ""},
      {"AnotherPebPreserved", kPreserved + "1 PEBs are corrupted and preserved\n" + kCorrupted + "13",
       &peb12, "PEB 13, which no cut reached, corrupted"},
      {"MorePreservedThanCut", kPreserved + "2 PEBs are corrupted and preserved\n" + kCorrupted + "12 12",
       &peb12, "more than the 1 cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string verdict = JudgeKernelLog(ScanKernelLog(c.line), *c.cut);
    if (c.verdict.empty()) {
      EXPECT_EQ("", verdict);
    } else {
      EXPECT_NE(std::string::npos, verdict.find(c.verdict)) << verdict;
    }
  }
}

// A second look that no longer mounts is UBIFS's own limit only where a cut
// erase left a log LEB part-way and the kernel's errors name that LEB; any
// other finding, or one the errors do not tie to it, is the writer's.
TEST(FlashKernelLogTest, ASecondMountFailedOnACutLogEraseIsUbifsOwn) {
  const std::string lines =
      "[  222.942978] UBIFS error (ubi0:0 pid 634): ubifs_scanned_corruption [ubifs]: corruption at "
      "LEB 4:0\n"
      "[  222.946785] UBIFS error (ubi0:0 pid 634): ubifs_scan [ubifs]: LEB 4 scanning failed\n";
  const KernelLogScan named = ScanKernelLog(lines);
  const KernelLogScan none = ScanKernelLog("");
  CutBlocks log4;
  log4.pebs = {29};
  log4.lebs = {4};
  log4.erased_log_lebs = {4};
  CutBlocks program4 = log4;
  program4.erased_log_lebs.clear();
  CutBlocks log5 = log4;
  log5.erased_log_lebs = {5};
  const std::string unmountable = "it no longer mounts: Structure needs cleaning";
  const struct {
    const char* name;
    const KernelLogScan* scan;
    const CutBlocks* cut;
    std::string second;
    bool limit;
  } cases[] = {
      {"TheCutLogLebNamed", &named, &log4, unmountable, true},
      {"NoErrorNamesIt", &none, &log4, unmountable, false},
      {"AnotherLogLeb", &named, &log5, unmountable, false},
      {"AProgramCut", &named, &program4, unmountable, false},
      {"TheProfileChanged", &named, &log4, "the profile reads new, the first mount read old", false},
      {"NothingAmiss", &named, &log4, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.limit, UbifsLogEraseLimit(*c.scan, *c.cut, c.second));
  }
}

}  // namespace
