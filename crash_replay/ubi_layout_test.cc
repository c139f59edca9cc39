// SPDX-License-Identifier: MIT
// What UBI's headers and UBIFS's superblock and nodes say, read from the
// raw flash of hand-made traces.
#include "crash_replay/ubi_layout.h"

#include <string>
#include <vector>

#include "crash_replay/flash_kernel_log.h"
#include "crash_replay/flash_traces_for_test.h"
#include "gtest/gtest.h"

using namespace flash_log;
using namespace flash_test;

namespace {

// A UBI block's first page, its EC header: the VID header at 512 (the
// block's page 1 on the small chip), the data at 1024 (page 2).
std::string EcPage(const Geometry& g) {
  std::string page(g.raw_page(), '\xff');
  const unsigned char header[24] = {'U', 'B', 'I', '#', 1, 0, 0, 0, 0, 0, 0, 0,
                                    0,   0,   0,   0,   0, 0, 2, 0, 0, 0, 4, 0};
  std::copy(header, header + 24, page.begin());
  return page;
}

// A VID header's page: LEB leb of volume.
std::string VidPage(const Geometry& g, std::uint32_t volume, unsigned char leb) {
  std::string page(g.raw_page(), '\xff');
  const unsigned char header[16] = {'U', 'B', 'I', '!', 1, 1, 0, 0,
                                    static_cast<unsigned char>(volume >> 24),
                                    static_cast<unsigned char>(volume >> 16),
                                    static_cast<unsigned char>(volume >> 8),
                                    static_cast<unsigned char>(volume), 0, 0, 0, leb};
  std::copy(header, header + 16, page.begin());
  return page;
}

// The block a cut op leaves part-way, and the LEB that block holds by its
// headers, read whole: as before the op, with what a program writes. The EC
// header ("UBI#") says where the VID header ("UBI!") is; a block whose VID
// header is still erased, or one of UBI's own volumes, holds no LEB; one
// with no EC header, or a VID header that does not read, cannot be told.
TEST(UbiLayoutTest, ACutBlocksLebComesFromItsHeaders) {
  const Geometry g = Small();
  const std::size_t raw = g.raw_page();
  const std::string ec = EcPage(g);
  auto vid = [&](std::uint32_t volume, unsigned char leb) { return VidPage(g, volume, leb); };
  std::string garbage(raw, '\x5a');
  // Block 1: LEB 7 of volume 0; block 2: the layout volume's LEB 1; block
  // 3: an EC header and garbage where the VID header goes.
  const Log log = Parsed(g, Program(g, 4, 0, ec) + Program(g, 5, 0, vid(0, 7)) +
                                Program(g, 8, 0, ec) + Program(g, 9, 0, vid(0x7fffefff, 1)) +
                                Program(g, 12, 0, ec) + Program(g, 13, 0, garbage) +
                                Program(g, 6, 0, PageBytes(g, 0x33)) + Erase(1) + Erase(2) +
                                Erase(3) + Erase(0));
  Image flash = Erased(g);
  for (std::size_t i = 0; i < 6; ++i) Apply(log.ops[i], g, &flash);
  struct Case {
    const char* name;
    std::size_t op;
    const Image* before;
    std::vector<long> pebs, lebs;
    bool known;
  };
  const Image erased = Erased(g);
  const std::vector<Case> cases = {
      {"AProgramInALeb", 6, &flash, {1}, {7}, true},
      {"AnEraseOfALeb", 7, &flash, {1}, {7}, true},
      {"AnEraseOfTheLayoutVolume", 8, &flash, {2}, {}, true},
      {"AVidHeaderThatDoesNotRead", 9, &flash, {3}, {}, false},
      {"AnEraseOfABlockWithNoHeaders", 10, &flash, {0}, {}, false},
      {"TheEcHeadersOwnProgram", 0, &erased, {1}, {}, true},
      {"TheVidHeadersOwnProgram", 1, &flash, {1}, {7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutBlocks blocks;
    AddCutBlock(log.ops[c.op], g, *c.before, &blocks);
    EXPECT_EQ(c.pebs, blocks.pebs);
    EXPECT_EQ(c.lebs, blocks.lebs);
    EXPECT_EQ(c.known, blocks.lebs_known);
  }
  // An EC header whose VID offset a cut left near 2^32 names no place in
  // the block.
  std::string torn_ec = EcPage(g);
  torn_ec[16] = torn_ec[17] = torn_ec[18] = '\xff';
  torn_ec[19] = '\xf0';
  const Log torn = Parsed(g, Program(g, 0, 0, torn_ec) + Erase(0));
  Image torn_flash = Erased(g);
  Apply(torn.ops[0], g, &torn_flash);
  CutBlocks blocks;
  AddCutBlock(torn.ops[1], g, torn_flash, &blocks);
  EXPECT_FALSE(blocks.lebs_known);
  EXPECT_EQ(-1, CutLeb(torn.ops[1], g, torn_flash));
  EXPECT_EQ(-1, UbifsMainArea(torn_flash, g));
}

// A torn VID offset that names a block's last bytes leaves no room for the
// header there: it is not read on into the next block, where a VID header's
// later fields would be found, nor past the flash from the last block.
TEST(UbiLayoutTest, AVidOffsetInABlocksLastBytesIsNotReadPastTheBlock) {
  const Geometry g = Small();
  const std::size_t data = std::size_t{g.page_size} * g.pages_per_block;
  for (const std::size_t block : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(block);
    const std::uint32_t offset = static_cast<std::uint32_t>(data - 4);
    std::string ec = EcPage(g);
    ec[16] = static_cast<char>(offset >> 24);
    ec[17] = static_cast<char>(offset >> 16);
    ec[18] = static_cast<char>(offset >> 8);
    ec[19] = static_cast<char>(offset);
    // The block's last page ends in the VID magic; the next block's first
    // page holds what would be the volume and the LEB.
    std::string last(g.raw_page(), '\xff');
    std::copy_n("UBI!", 4, last.begin() + g.page_size - 4);
    const std::size_t first_page = block * g.pages_per_block;
    std::string trace = Program(g, first_page, 0, ec) +
                        Program(g, first_page + g.pages_per_block - 1, 0, last);
    if (block + 1 < g.blocks) {
      trace += Program(g, first_page + g.pages_per_block, 0, VidPage(g, 0, 9).substr(4));
    }
    const Log log = Parsed(g, trace + Erase(block));
    Image flash = Erased(g);
    for (std::size_t i = 0; i + 1 < log.ops.size(); ++i) Apply(log.ops[i], g, &flash);
    CutBlocks blocks;
    AddCutBlock(log.ops.back(), g, flash, &blocks);
    EXPECT_FALSE(blocks.lebs_known);
    EXPECT_EQ(-1, CutLeb(log.ops.back(), g, flash));
  }
}

// Where UBIFS's main area starts, from its superblock: the node in LEB 0 of
// a user volume, at the data offset its block's EC header gives, with the
// log's, LPT's and orphan area's sizes after the superblock and the two
// master LEBs. A block of another LEB, of UBI's own volume, or a node of
// another type, is no superblock. The LEB a cut block holds comes from the
// same headers.
TEST(UbiLayoutTest, TheMainAreaStartsAfterTheAreasTheSuperblockCounts) {
  const Geometry g = Small();
  const std::size_t raw = g.raw_page();
  auto block = [&](std::size_t at, std::uint32_t volume, unsigned char leb, unsigned char type) {
    std::string node(raw, '\0');
    const unsigned char magic[4] = {0x31, 0x18, 0x10, 0x06};
    std::copy(magic, magic + 4, node.begin());
    node[20] = static_cast<char>(type);
    node[56] = 4;  // log LEBs
    node[60] = 2;  // LPT LEBs
    node[64] = 1;  // orphan LEBs
    return Program(g, at * 4, 0, EcPage(g)) + Program(g, at * 4 + 1, 0, VidPage(g, volume, leb)) +
           Program(g, at * 4 + 2, 0, node);
  };
  struct Case {
    const char* name;
    std::string blocks;
    long main_area;
    long first_leb;  // of the first block programmed
  };
  const std::vector<Case> cases = {
      {"TheSuperblock", block(1, 0, 5, 6) + block(2, 0, 0, 6), 10, 5},
      {"AnotherLeb", block(2, 0, 1, 6), -1, 1},
      {"UbisOwnVolume", block(2, 0x7fffefff, 0, 6), -1, -1},
      {"AnotherNode", block(2, 0, 0, 7), -1, 0},
      {"NoHeaders", "", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Log log = Parsed(g, c.blocks + Erase(3));
    Image flash = Erased(g);
    for (std::size_t i = 0; i + 1 < log.ops.size(); ++i) Apply(log.ops[i], g, &flash);
    EXPECT_EQ(c.main_area, UbifsMainArea(flash, g));
    if (c.blocks.empty()) continue;
    EXPECT_EQ(c.first_leb, CutLeb(log.ops[0], g, flash));
    EXPECT_EQ(-1, CutLeb(log.ops.back(), g, flash)) << "an erased block holds none";
  }
  // An EC header whose data offset a cut left near 2^32 names no place in
  // the block.
  std::string torn_ec = EcPage(g);
  torn_ec[20] = torn_ec[21] = torn_ec[22] = '\xff';
  torn_ec[23] = '\xf0';
  const Log torn = Parsed(g, Program(g, 0, 0, torn_ec) + Program(g, 1, 0, VidPage(g, 0, 0)));
  Image torn_flash = Erased(g);
  for (const Op& op : torn.ops) Apply(op, g, &torn_flash);
  EXPECT_EQ(-1, UbifsMainArea(torn_flash, g));
}

// A cut erase of a block whose LEB is in UBIFS's log (LEBs 3 up to the log's
// size the superblock gives) is named; a cut program of one, an erase of an
// LEB past the log (the LPT's), or one with no superblock to tell, is not.
TEST(UbiLayoutTest, ACutEraseOfALogLebIsNamed) {
  const Geometry g = Small();
  auto block = [&](std::size_t at, unsigned char leb, unsigned char type) {
    std::string node(g.raw_page(), '\0');
    const unsigned char magic[4] = {0x31, 0x18, 0x10, 0x06};
    std::copy(magic, magic + 4, node.begin());
    node[20] = static_cast<char>(type);
    node[56] = 4;  // log LEBs: 3 to 6
    node[60] = 2;  // LPT LEBs
    node[64] = 1;  // orphan LEBs
    return Program(g, at * 4, 0, EcPage(g)) + Program(g, at * 4 + 1, 0, VidPage(g, 0, leb)) +
           Program(g, at * 4 + 2, 0, node);
  };
  struct Case {
    const char* name;
    std::string blocks;  // the cut op is the last
    std::vector<long> named;
  };
  const std::vector<Case> cases = {
      {"TheFirstLogLeb", block(0, 0, 6) + block(1, 3, 7) + Erase(1), {3}},
      {"TheLastLogLeb", block(0, 0, 6) + block(1, 6, 7) + Erase(1), {6}},
      {"AnLptLeb", block(0, 0, 6) + block(1, 7, 7) + Erase(1), {}},
      {"AMasterLeb", block(0, 0, 6) + block(1, 2, 7) + Erase(1), {}},
      {"AProgramOfALogLeb", block(0, 0, 6) + block(1, 4, 7) + Program(g, 7, 0, PageBytes(g, 1)),
       {}},
      {"NoSuperblock", block(0, 1, 7) + block(1, 4, 7) + Erase(1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Log log = Parsed(g, c.blocks);
    Image flash = Erased(g);
    for (std::size_t i = 0; i + 1 < log.ops.size(); ++i) Apply(log.ops[i], g, &flash);
    CutBlocks blocks;
    AddCutBlock(log.ops.back(), g, flash, &blocks);
    EXPECT_EQ(c.named, blocks.erased_log_lebs);
  }
}

// A garbage collection's move writes copies of nodes on the flash, with the
// sequence numbers they were written with; the journal and a commit write
// new ones (a data head's flush may follow the newer inode node of the same
// fsync). A node is UBIFS's magic, 8-byte aligned, its sequence number at
// its byte 8 and its type at 20; padding (type 5) carries none.
TEST(UbiLayoutTest, AMoveWritesOnlyCopiesOfNodesOnTheFlash) {
  const Geometry g = Small();
  struct Node {
    std::size_t at;
    std::uint64_t sqnum;
    unsigned char type;
  };
  auto nodes = [&](std::vector<Node> all) {
    std::string page(g.raw_page(), '\xff');
    for (const Node& node : all) {
      const unsigned char magic[4] = {0x31, 0x18, 0x10, 0x06};
      std::copy(magic, magic + 4, page.begin() + static_cast<long>(node.at));
      for (int i = 0; i < 8; ++i) page[node.at + 8 + i] = static_cast<char>(node.sqnum >> (8 * i));
      page[node.at + 20] = static_cast<char>(node.type);
    }
    return page;
  };
  const std::uint64_t kOld = 0x100000005, kOlder = 0x100000002, kNewest = 0x100000090;
  const std::string on_flash = Program(g, 1, 0, nodes({{0, kOld, 1}, {64, kNewest, 0}})) +
                               Program(g, 6, 0, nodes({{8, kOlder, 1}}));
  struct Case {
    const char* name;
    std::string page;  // programmed into page 9
    bool moves;
  };
  const std::vector<Case> cases = {
      {"CopiesOfNodesThere", nodes({{0, kOlder, 1}, {128, kOld, 1}}), true},
      {"PaddingAside", nodes({{0, kOld, 1}, {200, 0, 5}}), true},
      {"ANewNode", nodes({{0, kOld, 1}, {128, kNewest + 1, 1}}), false},
      {"OlderThanTheNewestButNew", nodes({{0, kOld + 1, 1}}), false},
      {"OnlyPadding", nodes({{0, 0, 5}}), false},
      {"NoNode", PageBytes(g, 0x33), false},
      {"AMagicNotAligned", nodes({{4, kOld, 1}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Log log = Parsed(g, on_flash + Program(g, 9, 0, c.page));
    Image flash = Erased(g);
    Apply(log.ops[0], g, &flash);
    Apply(log.ops[1], g, &flash);
    EXPECT_EQ(c.moves, MovesOldNodes(log.ops[2], g, flash));
    EXPECT_FALSE(MovesOldNodes(log.ops[2], g, Erased(g))) << "nothing to copy";
  }
}

}  // namespace
