// SPDX-License-Identifier: MIT
#ifndef SHOW_PROFILE_DECODER_H_
#define SHOW_PROFILE_DECODER_H_

#include <cstddef>
#include <cstdint>

#include "param_store/cpld_param.h"
#include "param_store/profile_judgement.h"

// Reads and decodes the profile at path, or standard input for "-". When it
// is not a readable profile, writes why to error (one line, without a line
// end) and returns false.
bool LoadProfile(const char* path, Profile* pProfile, char* error, std::size_t error_size);

// The name that messages and the report give path.
const char* ProfileName(const char* path);

// Calls take with each finding, in order, and returns how many there are. The
// first ones say when the file does not look like a profile at all.
using FindingFn = void (*)(void* context, const char* finding);
int ListFindings(const Profile& profile, FindingFn take, void* context);

#endif  // SHOW_PROFILE_DECODER_H_
