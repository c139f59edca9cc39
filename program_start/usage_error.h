// SPDX-License-Identifier: MIT
#ifndef PROGRAM_START_USAGE_ERROR_H_
#define PROGRAM_START_USAGE_ERROR_H_

// Both programs report a wrong command line the same way: one line,
// "<program>: <problem> (see <program> --help)", and exit status 2.

// Prints the line, the problem formatted as printf does, and returns 2.
__attribute__((format(printf, 2, 3))) int UsageError(const char* program, const char* problem, ...);

// The usage error for what getopt_long (run with opterr 0 and a leading ':')
// has just refused in argv: when missing_operand is set, the option lacks
// it; otherwise the option is unknown, or takes no value and was given one.
int RefusedOption(const char* program, char** argv, const char* missing_operand);

#endif  // PROGRAM_START_USAGE_ERROR_H_
