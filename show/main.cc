// SPDX-License-Identifier: MIT
#include <cstdio>

#include "show/profile_view.h"

#ifndef CPLD_PARAM_FILE
#error "CPLD_PARAM_FILE must name the profile file"
#endif

int main(int argc, char** argv) { return RunShow(argc, argv, CPLD_PARAM_FILE, stdout); }
