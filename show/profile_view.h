// SPDX-License-Identifier: MIT
#ifndef SHOW_PROFILE_VIEW_H_
#define SHOW_PROFILE_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "param_store/cpld_param.h"
#include "param_store/profile_format.h"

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

// The whole viewer: cpld_show [--values | --answers] [FILE], or --help.
// default_path is the profile path fixed at build time. Returns the exit
// status: 0 clean, 1 readable with findings, 2 unreadable or a usage error.
int RunShow(int argc, char** argv, const char* default_path, std::FILE* out);

#endif  // SHOW_PROFILE_VIEW_H_
