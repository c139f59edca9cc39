// SPDX-License-Identifier: MIT
#ifndef SHOW_PROFILE_FORMS_H_
#define SHOW_PROFILE_FORMS_H_

#include <cstdint>
#include <cstdio>

#include "keyed_values/keyed_values.h"
#include "show/profile_decoder.h"

// The viewer's ways of showing a decoded profile. path is the file as the
// command line gave it ("-" for standard input).

// The verdict, as the exit status: 0 no findings, 1 findings.
int Verdict(const Profile& profile);

// The header, each record with its meaning, the bytes after the records, the
// first findings and the verdict.
void PrintReport(const char* path, const Profile& profile, std::FILE* out);

// The values form, as cpld_setup --values takes it back.
void PrintValues(const Profile& profile, std::FILE* out);

// The eleven answers, in question order, that make cpld_setup write this
// profile again; or one line on stderr naming what they would lose, and
// false.
bool PrintAnswers(const char* path, const Profile& profile, std::FILE* out);

// One value, as the values form writes it, alone or after "name=" when name
// is not null; slot is kKeyedSerialNum for serialNum.
void PrintValue(const Profile& profile, std::uint32_t slot, const char* name, std::FILE* out);

// --names: each name a values file takes, in the values form's order, a line
// each, with the codes the prompts offer for it as values are keyed
// ("ARG_MODULE_LED 2 3"); SLOT_<n> for a slot without a name, alone.
void PrintNames(std::FILE* out);

// One line, NAME: expected X, found Y, for each value that expected lists and
// the profile does not hold, in values-form order; returns how many.
int PrintDifferences(const Profile& profile, const KeyedValues& expected, std::FILE* out);

// The JSON object's contract: its keys, their order and their types, which
// cpld_show(1) lists; a change that could break a reader raises it.
constexpr int kJsonVersion = 1;

// What --expect gives the JSON object: whether it was asked for, the values
// to compare with (null when the values file could not be used) and the line
// that says why not.
struct JsonExpectation {
  bool asked = false;
  const KeyedValues* expected = nullptr;
  const char* error = nullptr;
};

// One JSON object with the same keys whatever happens: the version, the
// file, the verdict and the error (when profile is null, verdict 2 and every
// field of the profile null), serialNum, the values, every finding and the
// raw records; asExpected, mismatches (each difference as PrintDifferences
// finds them, {"name", "expected", "found"}) and expectError, each null
// without --expect. mismatches is null unless both the profile and the values
// could be used, and asExpected then false. Returns the number of
// differences, or -1 when nothing was compared.
int PrintJson(const char* path, const Profile* profile, const char* error,
              const JsonExpectation& expectation, std::FILE* out);

#endif  // SHOW_PROFILE_FORMS_H_
