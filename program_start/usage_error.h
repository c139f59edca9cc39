// SPDX-License-Identifier: MIT
#ifndef PROGRAM_START_USAGE_ERROR_H_
#define PROGRAM_START_USAGE_ERROR_H_

#include <getopt.h>

// Both programs report a wrong command line the same way: one line,
// "<program>: <problem> (see <program> --help)", and exit status 2.

// Both parse with getopt_long and this short-option string: a leading '-'
// returns each operand in order (whatever POSIXLY_CORRECT says) as option 1,
// and ':' makes a missing operand ':' and leaves every message to us.
constexpr char kShortOptions[] = "-:hVp:";

// Prints the line, the problem formatted as printf does, and returns 2.
__attribute__((format(printf, 2, 3))) int UsageError(const char* program, const char* problem,
                                                     ...);

// The usage error for what getopt_long has just refused in argv, given the
// long options it was given: an option that lacks its operand (when
// missing_operand is set), an unknown or ambiguous option, or a long option
// given a value it does not take.
int RefusedOption(const char* program, char** argv, const option* options,
                  const char* missing_operand);

#endif  // PROGRAM_START_USAGE_ERROR_H_
