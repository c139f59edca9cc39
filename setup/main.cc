// SPDX-License-Identifier: MIT
#include <cstdio>

#include "setup/setup_command.h"

int main(int argc, char** argv) { return RunSetupCommand(argc, argv, stdin, stdout); }
