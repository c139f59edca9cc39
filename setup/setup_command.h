// SPDX-License-Identifier: MIT
#ifndef SETUP_SETUP_COMMAND_H_
#define SETUP_SETUP_COMMAND_H_

#include <cstdio>

// The whole program:
//   cpld_setup [--profile FILE]                     the eleven questions
//   cpld_setup [--profile FILE] --set NAME=VALUE... change named values
//   cpld_setup [--profile FILE] --values FILE|-     a whole profile by name
//   cpld_setup --help | --version
// Each writes the profile, reads it back and prints the summary on out.
// Returns the exit status: 0 written and shown; 2 a wrong command line; 255 a
// bad answer or value, or a store failure, after one line on stderr, with
// nothing written for bad input.
int RunSetupCommand(int argc, char** argv, std::FILE* in, std::FILE* out);

#endif  // SETUP_SETUP_COMMAND_H_
