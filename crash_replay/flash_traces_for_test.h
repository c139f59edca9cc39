// SPDX-License-Identifier: MIT
// Hand-made traces of a small flash, in the kernel's own text form, for the
// flash log's tests: four blocks of four 528-byte pages (512 data bytes in
// two ECC steps, 16 spare bytes whose last six hold the ECC).
#ifndef CRASH_REPLAY_FLASH_TRACES_FOR_TEST_H_
#define CRASH_REPLAY_FLASH_TRACES_FOR_TEST_H_

#include <algorithm>
#include <cstdio>
#include <string>

#include "crash_replay/flash_log.h"
#include "gtest/gtest.h"

namespace flash_test {

using namespace flash_log;

inline Geometry Small() {
  Geometry g;
  g.page_size = 512;
  g.oob_size = 16;
  g.pages_per_block = 4;
  g.blocks = 4;
  return g;
}

// "{0x..,..}" of the words in bytes [from, to).
inline std::string Array(const std::string& bytes, std::size_t from, std::size_t to) {
  std::string text = "{";
  for (std::size_t at = from; at < to; at += 8) {
    unsigned long long word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(bytes[at + i]);
    char hex[24];
    std::snprintf(hex, sizeof hex, "%s0x%llx", at == from ? "" : ",", word);
    text += hex;
  }
  return text + "}";
}

// The arrays prefix0, prefix1... of at most 64 words that fetch [from, to).
inline std::string Arrays(char prefix, const std::string& bytes, std::size_t from, std::size_t to) {
  std::string arrays;
  int index = 0;
  for (std::size_t at = from; at < to; at += 64 * 8) {
    arrays += " " + std::string(1, prefix) + std::to_string(index++) + "=" +
              Array(bytes, at, std::min(to, at + 64 * 8));
  }
  return arrays;
}

// The two events of a program of page (its bytes from column on), the
// later-defined probe's first, as the kernel fires them.
inline std::string Program(const Geometry& g, std::size_t page, std::size_t column,
                    const std::string& bytes) {
  std::string buffer = bytes + std::string(g.raw_page() - bytes.size(), '\xee');
  const std::size_t half = g.raw_page() / 2;
  const std::string pos = std::to_string(page * g.raw_page() + column);
  return "   ubi_bgt0d-109     [000] d....     6.200530: nand_page_b: (ns_write_file+0x0/0x88 "
         "[nandsim]) pos=" + pos + Arrays('b', buffer, half, 2 * half) + "\n" +
         "   ubi_bgt0d-109     [000] d....     6.200531: nand_page_a: (ns_write_file+0x0/0x88 "
         "[nandsim]) pos=" + pos + " count=" + std::to_string(bytes.size()) +
         Arrays('a', buffer, 0, half) + "\n";
}

inline std::string Erase(std::size_t block) {
  return "     kworker/0:1-31      [000] d....     7.100000: nand_erase: (nand_erase_op+0x0/0x2bc) "
         "eb=" + std::to_string(block) + "\n";
}

inline std::string Mark(const std::string& text) {
  return "            init-1       [000] .....     3.811445: tracing_mark_write: " + text + "\n";
}

inline std::string Header(unsigned held, unsigned written, unsigned cpus = 1) {
  return "# tracer: nop\n#\n# entries-in-buffer/entries-written: " + std::to_string(held) + "/" +
         std::to_string(written) + "   #P:" + std::to_string(cpus) + "\n#\n";
}

inline std::string Sync(const std::string& result = "0x0") {
  return "      cpld_setup-142     [000] .....    12.500000: sys_fsync -> " + result + "\n";
}

// A page's raw bytes: each byte its index's low bits, cleared where mask is 0.
inline std::string PageBytes(const Geometry& g, unsigned char fill) {
  std::string bytes(g.raw_page(), '\xff');
  for (std::size_t i = 0; i < g.page_size; ++i) bytes[i] = static_cast<char>(fill ^ (i * 7));
  for (std::size_t i = g.page_size + 10; i < g.raw_page(); ++i) bytes[i] = static_cast<char>(fill + i);
  return bytes;
}

// The trace as the trace file gives it, its header counting every entry.
inline Log Parsed(const Geometry& g, const std::string& trace) {
  Log log;
  std::string error;
  EXPECT_TRUE(ParseTrace(Header(7, 7) + trace, g, &log, &error)) << error;
  return log;
}
}  // namespace flash_test

#endif  // CRASH_REPLAY_FLASH_TRACES_FOR_TEST_H_
