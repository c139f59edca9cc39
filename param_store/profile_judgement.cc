// SPDX-License-Identifier: MIT
#include "param_store/profile_judgement.h"

#include <cstdio>

#include "param_store/coding.h"

using namespace profile_format;

namespace {

// The two signs that a whole file is something else than a profile: over
// twice the size of the largest profile, or most of a few records or more
// naming slots that no writer writes.
constexpr std::uint32_t kFewRecords = 4;

// Whether the size bytes are all 0.
bool AllZero(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Whether the header's reserved bytes among the first size are all 0.
bool HeaderReservedZero(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size && i < kHeaderSize; ++i) {
    const bool field = (i >= kSerialNumOffset && i < kSerialNumOffset + 4) ||
                       (i >= kCountOffset && i < kCountOffset + 4);
    if (!field && bytes[i] != 0) return false;
  }
  return true;
}

// Whether what there is of a header, in the first size bytes, is one that a
// writer writes: reserved bytes of 0, and a count of at most 255 (no byte of
// the count above its lowest that is not 0, of those that are there).
bool HeaderAsWritten(const unsigned char* bytes, std::size_t size) {
  if (!HeaderReservedZero(bytes, size)) return false;
  for (std::size_t i = kCountOffset + 1; i < kCountOffset + 4 && i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Bytes the file holds, or at least holds.
unsigned long long FileSize(const Profile& profile) {
  return kHeaderSize + profile.records * kRecordSize + profile.trailing;
}

// Records naming slot 0 or a slot outside the table: no writer writes them.
std::uint32_t RecordsNoWriterWrites(const Profile& profile) {
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < profile.records; ++i) {
    count += NoWriterWrites(profile.record[i].slot);
  }
  return count;
}

void SayTooLarge(const Profile& profile, char* text, std::size_t size) {
  std::snprintf(text, size, "the file holds %s%llu bytes, over twice the %zu of the largest profile",
                profile.trailing_more ? "at least " : "", FileSize(profile), kMaxProfileSize);
}

void SayMostlyStray(const Profile& profile, char* text, std::size_t size) {
  std::snprintf(text, size,
                "%u of its %u records name slot 0 or a slot outside the table, which no writer "
                "writes",
                static_cast<unsigned>(RecordsNoWriterWrites(profile)),
                static_cast<unsigned>(profile.records));
}

}  // namespace

// Whether bytes hold a whole profile as the store reads it: the header and
// every counted record.
bool WholeProfile(const unsigned char* bytes, std::size_t size) {
  return size >= kHeaderSize &&
         (size - kHeaderSize) / kRecordSize >= CountedRecords(DecodeFixed32(bytes + kCountOffset));
}

bool TooLargeForAProfile(const Profile& profile, char* why, std::size_t why_size) {
  if (FileSize(profile) <= kNotAProfileAbove) return false;
  if (why != nullptr) SayTooLarge(profile, why, why_size);
  return true;
}

bool MostlyStrayRecords(const Profile& profile, char* why, std::size_t why_size) {
  if (profile.records < kFewRecords || RecordsNoWriterWrites(profile) * 2 <= profile.records) {
    return false;
  }
  if (why != nullptr) SayMostlyStray(profile, why, why_size);
  return true;
}

// What is missing from a file that does not decode whole.
void SayIncomplete(Decoded decoded, const Profile& profile, std::size_t size,
                   std::uint32_t complete, char* text, std::size_t text_size) {
  if (decoded == Decoded::kShortHeader) {
    std::snprintf(text, text_size, "%zu byte%s, shorter than the %zu-byte header", size,
                  Plural(size), kHeaderSize);
  } else {
    std::snprintf(text, text_size, "the header counts %u records, but only %u %s complete",
                  static_cast<unsigned>(profile.count), static_cast<unsigned>(complete),
                  complete == 1 ? "is" : "are");
  }
}

Decoded DecodeProfile(const unsigned char* bytes, std::size_t size, Profile* pProfile,
                      std::uint32_t* pComplete) {
  Profile& p = *pProfile;
  p = Profile();
  if (size < kHeaderSize) return Decoded::kShortHeader;
  p.serialNum = static_cast<std::int32_t>(DecodeFixed32(bytes + kSerialNumOffset));
  p.count = DecodeFixed32(bytes + kCountOffset);
  p.records = CountedRecords(p.count);
  p.header_reserved_zero = HeaderReservedZero(bytes, kHeaderSize);
  const std::size_t complete = (size - kHeaderSize) / kRecordSize;
  if (complete < p.records) {
    *pComplete = static_cast<std::uint32_t>(complete);
    return Decoded::kMissingRecords;
  }
  for (std::uint32_t i = 0; i < p.records; ++i) {
    const unsigned char* at = bytes + kHeaderSize + i * kRecordSize;
    ProfileRecord& record = p.record[i];
    record.slot = DecodeFixed32(at);
    record.value = DecodeFixed32(at + kValueOffset);
    record.reserved_zero =
        AllZero(at + 4, kBlockSize - 4) && AllZero(at + kValueOffset + 4, kBlockSize - 4);
    if (record.slot < kTableSlots) p.table[record.slot] = record.value;
  }
  p.trailing = size - kHeaderSize - p.records * kRecordSize;
  return Decoded::kOk;
}

bool NotAProfile(const Profile& profile, char* why, std::size_t why_size) {
  return TooLargeForAProfile(profile, why, why_size) || MostlyStrayRecords(profile, why, why_size);
}

bool NotAProfile(const unsigned char* bytes, std::size_t size, unsigned long long file_size,
                 char* why, std::size_t why_size) {
  CPLDParam table;
  std::int32_t serialNum = 0;
  return NotAProfile(bytes, size, file_size, why, why_size, &table, &serialNum);
}

bool NotAProfile(const unsigned char* bytes, std::size_t size, unsigned long long file_size,
                 char* why, std::size_t why_size, CPLDParam* pTable, std::int32_t* pSerialNum) {
  Profile profile;
  std::uint32_t complete = 0;
  const Decoded decoded = DecodeProfile(bytes, size, &profile, &complete);
  *pTable = profile.table;
  *pSerialNum = profile.serialNum;
  if (decoded == Decoded::kOk) {
    if (file_size > size) profile.trailing += file_size - size;
    return NotAProfile(profile, why, why_size);
  }
  // Cut short: damaged, unless its header is not a writer's.
  if (HeaderAsWritten(bytes, size)) return false;
  if (why != nullptr) SayIncomplete(decoded, profile, size, complete, why, why_size);
  return true;
}
