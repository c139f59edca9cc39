// SPDX-License-Identifier: MIT
#include <cstdio>

#include "program_start/program_start.h"
#include "show/show_command.h"

#ifndef CPLD_PARAM_FILE
#error "CPLD_PARAM_FILE must name the profile file"
#endif

// Runs the show command only after preparation succeeds; its result, or 2 if preparation fails,
// becomes the exit status.
int main(int argc, char** argv) {
  if (!PrepareProgram()) return 2;
  return RunShow(argc, argv, CPLD_PARAM_FILE, stdout);
}
