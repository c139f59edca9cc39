// SPDX-License-Identifier: MIT
#ifndef PARAM_STORE_PROFILE_FORMAT_H_
#define PARAM_STORE_PROFILE_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "param_store/coding.h"

// The profile file's layout, for the store and for the programs that inspect
// a profile. All fields are 32-bit little-endian (param_store/coding.h).
//
// A 64-byte header, then one 32-byte record per stored slot. A record is a
// 16-byte index block followed by a 16-byte value block; only the first word
// of each block is used, and the writer fills the rest, and every header byte
// it does not use, with 0.
namespace profile_format {

constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kSerialNumOffset = 4;
constexpr std::size_t kCountOffset = 16;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kRecordSize = 2 * kBlockSize;
constexpr std::size_t kValueOffset = kBlockSize;  // within a record

// Readers take at most this many records, whatever the count says.
constexpr std::uint32_t kMaxRecords = 255;
constexpr std::size_t kMaxProfileSize = kHeaderSize + kMaxRecords * kRecordSize;

// Until the writer's final header goes down the count reads as this: it marks
// a profile whose writer has not finished.
constexpr std::uint32_t kPlaceholderCount = kMaxRecords;

// The records a reader takes for a header count.
constexpr std::uint32_t CountedRecords(std::uint32_t count) {
  return count > kMaxRecords ? kMaxRecords : count;
}

// The slots a table holds; a record may name any 32-bit slot.
constexpr std::uint32_t kTableSlots = 256;

// Slot 0 and slots outside the table: no writer writes a record for them.
constexpr bool NoWriterWrites(std::uint32_t slot) { return slot == 0 || slot >= kTableSlots; }

// The bytes a finished write of table (kTableSlots slots) and serialNum
// leaves, into profile (kMaxProfileSize bytes); returns how many.
inline std::size_t EncodeProfile(const std::uint32_t* table, std::int32_t serialNum,
                                 unsigned char* profile) {
  std::size_t size = kHeaderSize;
  for (std::size_t i = 0; i < kMaxProfileSize; ++i) profile[i] = 0;
  for (std::uint32_t slot = 1; slot < kTableSlots; ++slot) {
    if (table[slot] == 0) continue;
    EncodeFixed32(profile + size, slot);
    EncodeFixed32(profile + size + kValueOffset, table[slot]);
    size += kRecordSize;
  }
  EncodeFixed32(profile + kSerialNumOffset, static_cast<std::uint32_t>(serialNum));
  EncodeFixed32(profile + kCountOffset,
                static_cast<std::uint32_t>((size - kHeaderSize) / kRecordSize));
  return size;
}

}  // namespace profile_format

#endif  // PARAM_STORE_PROFILE_FORMAT_H_
