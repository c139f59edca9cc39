// SPDX-License-Identifier: MIT
#include "program_start/input_echo.h"

#include <cstring>

// Copies at most most bytes, masking unprintable ones; when text was cut, the dots overwrite the
// terminator and bring their own.
void EchoInput(const char* text, std::size_t length, std::size_t most, char* shown) {
  std::size_t i = 0;
  for (; i < length && i < most; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    shown[i] = (c >= ' ' && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  shown[i] = '\0';
  if (length > most) std::memcpy(shown + i, "...", sizeof "...");
}
