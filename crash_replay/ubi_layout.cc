// SPDX-License-Identifier: MIT
#include "crash_replay/ubi_layout.h"

#include <algorithm>
#include <cstdint>

namespace flash_log {

BlockLeb LebOfCutBlock(const Op& op, const Geometry& geometry, const Image& before, long* leb) {
  const std::size_t peb = op.kind == OpKind::kProgram ? op.page / geometry.pages_per_block : op.block;
  // The EC header at the block's start says where its VID header is: "UBI#",
  // then the VID header's offset at byte 16; the VID header is "UBI!", the
  // volume at byte 8 and the LEB at byte 12; all big-endian. A byte of the
  // block's data area: as before op, or as the program leaves it.
  const std::size_t raw = geometry.raw_page();
  const std::size_t data = std::size_t{geometry.page_size} * geometry.pages_per_block;
  auto byte_at = [&](std::size_t offset) -> unsigned char {
    const std::size_t page = peb * geometry.pages_per_block + offset / geometry.page_size;
    const std::size_t column = offset % geometry.page_size;
    if (op.kind == OpKind::kProgram && page == op.page && column >= op.column &&
        column < op.column + op.bytes.size()) {
      return static_cast<unsigned char>(op.bytes[column - op.column]);
    }
    return before[page * raw + column];
  };
  auto be32_at = [&](std::size_t offset) {
    return std::uint32_t{byte_at(offset)} << 24 | std::uint32_t{byte_at(offset + 1)} << 16 |
           std::uint32_t{byte_at(offset + 2)} << 8 | byte_at(offset + 3);
  };
  if ((peb + 1) * geometry.pages_per_block * raw > before.size() || be32_at(0) != 0x55424923) {
    return BlockLeb::kUnknown;  // no EC header: what it held cannot be told
  }
  const std::uint32_t vid = be32_at(16);  // torn, it may be anything: no sum that wraps
  if (vid % 4 != 0 || vid > data || data - vid < 16) return BlockLeb::kUnknown;
  if (be32_at(vid) != 0x55424921) {
    bool erased = true;
    for (std::size_t i = vid; i < vid + 16; ++i) erased = erased && byte_at(i) == 0xff;
    return erased ? BlockLeb::kNone : BlockLeb::kUnknown;  // erased there: no LEB
  }
  constexpr std::uint32_t kFirstInternalVolume = 0x7fffefff;  // UBI's own, the layout volume first
  if (be32_at(vid + 8) >= kFirstInternalVolume) return BlockLeb::kNone;
  *leb = static_cast<long>(be32_at(vid + 12));
  return BlockLeb::kLeb;
}

long CutLeb(const Op& op, const Geometry& geometry, const Image& before) {
  long leb = -1;
  return LebOfCutBlock(op, geometry, before, &leb) == BlockLeb::kLeb ? leb : -1;
}

namespace {

// The sizes in LEBs of UBIFS's log, LPT and orphan areas, from its
// superblock; false when no superblock reads.
bool SuperblockSizes(const Image& flash, const Geometry& geometry, std::uint32_t sizes[3]) {
  const std::size_t raw = geometry.raw_page();
  const std::size_t data = std::size_t{geometry.page_size} * geometry.pages_per_block;
  for (std::size_t peb = 0; peb < geometry.blocks; ++peb) {
    // A byte of the block's data area, and big- and little-endian words.
    auto byte_at = [&](std::size_t offset) -> std::uint32_t {
      const std::size_t page = peb * geometry.pages_per_block + offset / geometry.page_size;
      return flash[page * raw + offset % geometry.page_size];
    };
    auto be32_at = [&](std::size_t offset) {
      return byte_at(offset) << 24 | byte_at(offset + 1) << 16 | byte_at(offset + 2) << 8 |
             byte_at(offset + 3);
    };
    auto le32_at = [&](std::size_t offset) {
      return byte_at(offset) | byte_at(offset + 1) << 8 | byte_at(offset + 2) << 16 |
             byte_at(offset + 3) << 24;
    };
    if ((peb + 1) * geometry.pages_per_block * raw > flash.size() || be32_at(0) != 0x55424923) continue;
    const std::uint32_t vid = be32_at(16);
    const std::uint32_t at = be32_at(20);  // where the LEB's data starts
    if (vid % 4 != 0 || vid > data || data - vid < 16 || at > data || data - at < 68 ||
        be32_at(vid) != 0x55424921 ||
        be32_at(vid + 8) >= 0x7fffefff || be32_at(vid + 12) != 0) {
      continue;
    }
    // UBIFS's superblock node: its magic, node type 6, then the log's,
    // LPT's and orphan area's sizes in LEBs at bytes 56, 60 and 64; the log
    // starts at LEB 3, after the superblock and the two master LEBs.
    if (le32_at(at) != 0x06101831 || byte_at(at + 20) != 6) continue;
    for (int i = 0; i < 3; ++i) sizes[i] = le32_at(at + 56 + 4 * static_cast<std::size_t>(i));
    return true;
  }
  return false;
}

}  // namespace

long UbifsMainArea(const Image& flash, const Geometry& geometry) {
  std::uint32_t sizes[3];
  if (!SuperblockSizes(flash, geometry, sizes)) return -1;
  return 3 + static_cast<long>(sizes[0] + sizes[1] + sizes[2]);
}

long UbifsLogEnd(const Image& flash, const Geometry& geometry) {
  std::uint32_t sizes[3];
  return SuperblockSizes(flash, geometry, sizes) ? 3 + static_cast<long>(sizes[0]) : -1;
}

namespace {

// The sequence numbers of the UBIFS nodes but padding that start in a
// page's data, at column of bytes: a node starts, 8-byte aligned (a LEB's
// data starts at a page), with UBIFS's magic, little-endian; its sequence
// number is the little-endian 64-bit word at its byte 8, its type the byte
// at 20 (5 for padding, which carries none).
void AddSqnums(const unsigned char* bytes, std::size_t column, std::size_t size,
               std::size_t page_size, std::vector<std::uint64_t>* sqnums) {
  for (std::size_t at = (column + 7) / 8 * 8; at + 24 <= column + size && at + 24 <= page_size; at += 8) {
    const unsigned char* node = bytes + (at - column);
    if (node[0] != 0x31 || node[1] != 0x18 || node[2] != 0x10 || node[3] != 0x06) continue;
    if (node[20] == 5) continue;
    std::uint64_t sqnum = 0;
    for (int i = 7; i >= 0; --i) sqnum = sqnum << 8 | node[8 + i];
    sqnums->push_back(sqnum);
  }
}

}  // namespace

bool MovesOldNodes(const Op& op, const Geometry& geometry, const Image& before) {
  if (op.kind != OpKind::kProgram) return false;
  std::vector<std::uint64_t> written;
  AddSqnums(reinterpret_cast<const unsigned char*>(op.bytes.data()), op.column, op.bytes.size(),
            geometry.page_size, &written);
  if (written.empty()) return false;
  std::vector<std::uint64_t> there;
  const std::size_t raw = geometry.raw_page();
  for (std::size_t page = 0; page < geometry.pages() && (page + 1) * raw <= before.size(); ++page) {
    AddSqnums(before.data() + page * raw, 0, geometry.page_size, geometry.page_size, &there);
  }
  std::sort(there.begin(), there.end());
  for (const std::uint64_t sqnum : written) {
    if (!std::binary_search(there.begin(), there.end(), sqnum)) return false;
  }
  return true;
}

}  // namespace flash_log
