// SPDX-License-Identifier: MIT
#ifndef KEYED_VALUES_KEYED_VALUES_H_
#define KEYED_VALUES_KEYED_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "param_store/cpld_param.h"

// Profile values by name, the form cpld_show --values prints and cpld_setup
// --set and --values take: serialNum=<v>, <slot name>=<v> for the ten named
// slots, SLOT_<n>=<v> for the others. A value is signed decimal or 0x
// hexadecimal; a named slot takes only a code the prompts offer. The lens is
// written in hexadecimal, as its prompt offers it; every other value in
// signed decimal.

struct KeyedValues {
  CPLDParam table{};
  std::int32_t serialNum = 0;
  bool slot_given[256] = {};
  bool serialNum_given = false;
};

// What a values file holds: a whole profile to write (every value, each
// named slot an offered code), or expectations to compare a profile with (any
// of the values, each any 32-bit value, so that an odd profile's values or
// an unset slot can be expected too).
enum class KeyedFile { kWholeProfile, kExpectations };

// How a number is written: a decimal answer of the dialogue's (signed, 32
// bits); a hexadecimal one (0x optional, any 32-bit pattern, a minus
// negating it in two's complement, as strtoul does); or a value of a values
// file (signed decimal within 32 bits, or 0x and up to 32 bits of
// hexadecimal). A + or - may lead any of them.
enum class NumberForm { kDecimal, kHexadecimal, kValue };
enum class Number { kOk, kMalformed, kOutOfRange };

// The number the length bytes of text write, as its 32 bits in *pBits.
Number ParseNumber(const char* text, std::size_t length, NumberForm form, std::uint32_t* pBits);

// The names every reader takes: serialNum, the slot names, and SLOT_<n> for
// a slot without a name. The slot that name stands for, or kKeyedSerialNum
// for serialNum; false when it is no such name.
constexpr std::uint32_t kKeyedSerialNum = 256;
bool FindKeyedName(const char* name, std::uint32_t* pSlot);

// Why name is refused, for a message: "SLOT_8 is ARG_MODULE_LED: give it by
// that name", "unknown name ...; did you mean NAME?" when one name is close
// (the same letters in another case, or a small edit away), or "unknown name
// ... (names: serialNum, <the ten slot names>...)". Fits in kNameProblemMax.
// Returns true for "did you mean", so that the line can end with it.
constexpr std::size_t kNameProblemMax = 320;
bool UnknownNameProblem(const char* name, char* text, std::size_t size);

// Takes one NAME=VALUE into *pValues; with offered_only, a named slot takes
// only a code the prompts offer. On a malformed, unknown, repeated or refused
// one, prints one line on stderr that starts with where and returns false.
bool TakeKeyedValue(const char* where, const char* text, bool offered_only, KeyedValues* pValues);

// Reads a values file from in, one NAME=VALUE a line of at most 127 bytes;
// lines of blanks and lines whose first non-blank is # (of any length) are
// skipped, a blank and then # end a line's value (a comment after it), and a
// line may end in CRLF. A UTF-16 or UTF-32 file is refused, naming its
// encoding.
// Messages start with "<program>: <name>". Returns false after one line on
// stderr.
bool ReadKeyedValues(const char* program, const char* name, std::FILE* in, KeyedFile whole,
                     KeyedValues* pValues);

// The same for the file named file, or for standard_input when file is "-";
// a file that cannot be opened gets its line too.
bool ReadKeyedValuesFile(const char* program, const char* file, std::FILE* standard_input,
                         KeyedFile whole, KeyedValues* pValues);

// The line the last refusal above printed, without its line end ("" when
// none did): a whole path and the reason.
constexpr std::size_t kKeyedProblemMax = 4096 + 640;
const char* LastKeyedValuesProblem();

// One value as the values form writes it, without its name: the lens in 0x
// hexadecimal (0 when not set), every other value in signed decimal.
void FormatKeyedValue(std::uint32_t slot, std::uint32_t value, char* text, std::size_t size);

// The values form of a profile: serialNum, each named slot in slot order,
// then SLOT_<n> for every other slot that is set.
void PrintKeyedValues(std::FILE* out, const CPLDParam& table, std::int32_t serialNum);

// One line "NAME: OLD -> NEW" for each value that differs between before and
// after, in the values form's order and notation; returns how many.
int PrintKeyedChanges(std::FILE* out, const CPLDParam& before, std::int32_t before_serialNum,
                      const CPLDParam& after, std::int32_t after_serialNum);

#endif  // KEYED_VALUES_KEYED_VALUES_H_
