// SPDX-License-Identifier: MIT
#ifndef PROGRAM_START_INPUT_ECHO_H_
#define PROGRAM_START_INPUT_ECHO_H_

#include <cstddef>

// What was given, as a message of either program quotes it back: the first
// most bytes of text (length bytes long), each byte that is not printable
// ASCII as '?', so that stray input cannot drive the terminal, then "..."
// when more was given. shown has room for most + 4 bytes.
void EchoInput(const char* text, std::size_t length, std::size_t most, char* shown);

#endif  // PROGRAM_START_INPUT_ECHO_H_
