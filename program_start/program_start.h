// SPDX-License-Identifier: MIT
#ifndef PROGRAM_START_PROGRAM_START_H_
#define PROGRAM_START_PROGRAM_START_H_

// What both programs do first. Opens /dev/null onto any of descriptors 0, 1
// and 2 that is closed, so no file of ours can take their place and receive a
// prompt or a message. Ignores SIGPIPE and SIGXFSZ, so a reader that went
// away or a file-size limit is a write error the program reports in one line,
// not a silent death. Returns false when /dev/null cannot be opened.
bool PrepareProgram();

#endif  // PROGRAM_START_PROGRAM_START_H_
