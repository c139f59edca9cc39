// SPDX-License-Identifier: MIT
#include <cstdio>

#include "program_start/program_start.h"
#include "setup/setup_command.h"

// Runs the setup command on the standard streams, or exits 255 when preparation fails.
int main(int argc, char** argv) {
  if (!PrepareProgram()) return 255;
  return RunSetupCommand(argc, argv, stdin, stdout);
}
