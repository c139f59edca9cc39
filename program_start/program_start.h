// SPDX-License-Identifier: MIT
#ifndef PROGRAM_START_PROGRAM_START_H_
#define PROGRAM_START_PROGRAM_START_H_

#include <cstdio>

// What both programs do first. Opens /dev/null onto any of descriptors 0, 1
// and 2 that is closed, so no file of ours can take their place and receive a
// prompt or a message. Ignores SIGPIPE and SIGXFSZ, so a reader that went
// away or a file-size limit is a write error the program reports in one line,
// not a silent death. Returns false when /dev/null cannot be opened.
bool PrepareProgram();

// Where --quiet sends what a run would show: nowhere, and without a
// descriptor of its own where the C library has fopencookie (else /dev/null,
// kept off the standard streams). Null, with errno set, when none can be had.
std::FILE* OpenNowhere();

#endif  // PROGRAM_START_PROGRAM_START_H_
