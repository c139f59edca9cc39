// SPDX-License-Identifier: MIT
#ifndef PARAM_STORE_PROFILE_JUDGEMENT_H_
#define PARAM_STORE_PROFILE_JUDGEMENT_H_

#include <cstddef>
#include <cstdint>

#include "param_store/cpld_param.h"
#include "param_store/profile_format.h"

// What a file is, by the format alone, for every program that must tell: a
// profile decoded by the store's read rules, and the line between a damaged
// profile and a file that is something else. cpld_setup judges what a write
// would replace by it, and cpld_show what it reads.

// A profile file as the store's reader sees it, plus what that reader skips
// over: the reserved bytes, the raw records and what follows them.

struct ProfileRecord {
  std::uint32_t slot;
  std::uint32_t value;
  bool reserved_zero;  // the twelve unused bytes of both blocks are 0
};

struct Profile {
  std::int32_t serialNum;
  std::uint32_t count;    // as the header says
  std::uint32_t records;  // the records a reader takes: count, capped
  bool header_reserved_zero;
  ProfileRecord record[profile_format::kMaxRecords];
  CPLDParam table;  // what the store's reader leaves in a cleared table
  // Bytes after the counted records; when trailing_more, at least that many.
  unsigned long long trailing;
  bool trailing_more;
};

enum class Decoded {
  kOk,
  kShortHeader,     // fewer than the header's 64 bytes
  kMissingRecords,  // fewer complete records than counted; see complete_records
};

// Decodes the first size bytes of a profile by the store's read rules: the
// count capped at 255, records in file order with a later one for a slot
// winning, slots of 256 or more skipped. *pComplete gets the number of
// complete records when they are fewer than counted.
Decoded DecodeProfile(const unsigned char* bytes, std::size_t size, Profile* pProfile,
                      std::uint32_t* pComplete);

// What is missing from a file that does not decode whole, as a phrase:
// "3 bytes, shorter than the 64-byte header", "the header counts 5 records,
// but only 2 are complete".
void SayIncomplete(Decoded decoded, const Profile& profile, std::size_t size,
                   std::uint32_t complete, char* text, std::size_t text_size);

// Whether bytes hold a whole profile as the store reads it: the header and
// every counted record.
bool WholeProfile(const unsigned char* bytes, std::size_t size);

// The line between a damaged profile and a file that is something else. A
// file is not a profile when it holds over twice the bytes of the largest
// profile; when most of four or more records name slot 0 or a slot outside
// the table; or when it ends before its header or its counted records and
// what there is of the header no writer writes (a reserved byte that is not
// 0, or a count over 255). Anything else is a profile, perhaps a damaged one
// (cut short, a bad count, a stray record), which a whole write repairs.

// Bytes past which a file is not a profile: twice the largest one.
constexpr unsigned long long kNotAProfileAbove = 2ULL * profile_format::kMaxProfileSize;

// Whether the decoded profile is not a profile; when it is not, and why is
// not null, writes why (a phrase, without a line end).
bool NotAProfile(const Profile& profile, char* why = nullptr, std::size_t why_size = 0);

// The same for a file that holds file_size bytes, of which bytes holds the
// first size (at least a whole profile's, when the file has them), whether
// or not they decode.
bool NotAProfile(const unsigned char* bytes, std::size_t size, unsigned long long file_size,
                 char* why, std::size_t why_size);
// And the table and serialNum judged in *pTable and *pSerialNum, for a
// caller that changes what it judged: the profile's own when WholeProfile
// holds for the bytes.
bool NotAProfile(const unsigned char* bytes, std::size_t size, unsigned long long file_size,
                 char* why, std::size_t why_size, CPLDParam* pTable, std::int32_t* pSerialNum);

// Each sign alone, as NotAProfile takes them, with the phrase that says so.
bool TooLargeForAProfile(const Profile& profile, char* why, std::size_t why_size);
bool MostlyStrayRecords(const Profile& profile, char* why, std::size_t why_size);

// "s" for a count other than 1: "1 byte", "2 bytes".
inline const char* Plural(unsigned long long n) { return n == 1 ? "" : "s"; }

#endif  // PARAM_STORE_PROFILE_JUDGEMENT_H_
