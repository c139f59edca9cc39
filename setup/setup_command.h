// SPDX-License-Identifier: MIT
#ifndef SETUP_SETUP_COMMAND_H_
#define SETUP_SETUP_COMMAND_H_

#include <cstdio>

// The whole program, options parsed by getopt_long:
//   cpld_setup [-p FILE]                              the eleven questions
//   cpld_setup [-p FILE] [--check] --set NAME=VALUE... change named values
//   cpld_setup [-p FILE] [--check] --values FILE|-     a whole profile by name
//   cpld_setup -h | -V
// Each writes the profile, reads it back and prints what the file holds: the
// dialogue's summary, or the values form after --set and --values. --check
// prints what would be written, and takes no lock and writes nothing.
// Returns the exit status: 0 written (or checked) and shown; 2 a wrong
// command line; 255 a bad answer or value, or a store failure, after one line
// on stderr, with nothing written for bad input.
int RunSetupCommand(int argc, char** argv, std::FILE* in, std::FILE* out);

#endif  // SETUP_SETUP_COMMAND_H_
