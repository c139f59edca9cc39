// SPDX-License-Identifier: MIT
#ifndef SETUP_KEYED_VALUES_H_
#define SETUP_KEYED_VALUES_H_

#include <cstdint>
#include <cstdio>

#include "param_store/cpld_param.h"

// Profile values given by name, in the form cpld_show --values prints:
// serialNum=<v>, <slot name>=<v> for the ten named slots, SLOT_<n>=<v> for
// the others. A value is signed decimal or 0x hexadecimal; a named slot takes
// only a code the prompts offer.
struct KeyedValues {
  CPLDParam table{};
  std::int32_t serialNum = 0;
  bool slot_given[256] = {};
  bool serialNum_given = false;
};

// Takes one NAME=VALUE into *pValues. SLOT_<n> names are taken only when
// unnamed_slots is set. On a malformed, unknown, repeated or refused one,
// prints one line on stderr that starts with where and returns false.
bool TakeKeyedValue(const char* where, const char* text, bool unnamed_slots,
                    KeyedValues* pValues);

// Reads a whole profile, one NAME=VALUE a line (empty lines are skipped), from
// in, whose name the messages give. serialNum and every named slot must be
// there. Returns false after one line on stderr.
bool ReadKeyedProfile(const char* name, std::FILE* in, KeyedValues* pValues);

#endif  // SETUP_KEYED_VALUES_H_
