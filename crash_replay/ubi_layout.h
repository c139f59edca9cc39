// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_UBI_LAYOUT_H_
#define CRASH_REPLAY_UBI_LAYOUT_H_

#include <cstddef>

#include "crash_replay/flash_log.h"

// Where UBI and UBIFS keep what on the flash: the headers of a block, the
// areas of UBIFS's volume, the sequence numbers of its nodes. Read from the
// raw flash, as the states' cuts left it.

namespace flash_log {

// What the block op cuts (a program's page's, an erase's) holds, by the
// headers the block holds whole, as before, the flash before op, has them
// and as the program leaves them: an LEB of a user volume (in *leb); none (a
// block with an EC header and no VID header, erased there, or one of UBI's
// own volumes); or what it held cannot be told (no EC header, a VID header
// that does not read).
enum class BlockLeb { kNone, kLeb, kUnknown };
BlockLeb LebOfCutBlock(const Op& op, const Geometry& geometry, const Image& before, long* leb);

// The LEB of a user volume that the block op cuts holds, as LebOfCutBlock
// reads it; -1 when none, or when its headers do not read.
long CutLeb(const Op& op, const Geometry& geometry, const Image& before);

// Whether program op writes UBIFS nodes (padding aside), and only copies of
// nodes on the flash before it, by their sequence numbers: a garbage
// collection's move (UBIFS copies a node with its sequence number, where the
// journal and a commit write new ones).
bool MovesOldNodes(const Op& op, const Geometry& geometry, const Image& before);

// The first LEB of UBIFS's main area in flash (after its superblock, master
// nodes, log, LPT and orphan areas), from the superblock; -1 when no
// superblock reads.
long UbifsMainArea(const Image& flash, const Geometry& geometry);

// One past UBIFS's log (which starts at LEB 3) in flash, from the
// superblock; -1 when no superblock reads.
long UbifsLogEnd(const Image& flash, const Geometry& geometry);

}  // namespace flash_log

#endif  // CRASH_REPLAY_UBI_LAYOUT_H_
