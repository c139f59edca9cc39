// SPDX-License-Identifier: MIT
#ifndef SHOW_SHOW_COMMAND_H_
#define SHOW_SHOW_COMMAND_H_

#include <cstdio>

// The whole viewer, options parsed by getopt_long:
//   cpld_show [--values | --answers | --json | --get NAME | --expect VALUES] [FILE|-]
//   cpld_show -h | -V
// default_path is the profile path fixed at build time. Returns the exit
// status: 0 clean (or, for --expect, every value as expected); 1 readable
// with findings (for --expect, differences); 2 unreadable, a bad values file
// or a wrong command line. --get exits 0 whenever it prints the value.
int RunShow(int argc, char** argv, const char* default_path, std::FILE* out);

#endif  // SHOW_SHOW_COMMAND_H_
