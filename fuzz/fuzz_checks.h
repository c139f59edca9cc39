// SPDX-License-Identifier: MIT
#ifndef FUZZ_FUZZ_CHECKS_H_
#define FUZZ_FUZZ_CHECKS_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Aborts, naming the broken promise, so libFuzzer keeps the input.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Runs op with stderr caught in memory (sanitizer reports still reach fd 2)
// and checks the reporting rule: 0 and nothing printed, or -1 and exactly one
// line.
template <typename Op>
void CheckOneLineOnFailure(Op op) {
  char* captured = nullptr;
  std::size_t captured_size = 0;
  std::FILE* real_stderr = stderr;
  stderr = open_memstream(&captured, &captured_size);
  Check(stderr != nullptr, "open_memstream failed");
  const std::int32_t rc = op();
  std::fclose(stderr);
  stderr = real_stderr;

  int lines = 0;
  for (std::size_t i = 0; i < captured_size; ++i) lines += captured[i] == '\n';
  const bool one_line = lines == 1 && captured[captured_size - 1] == '\n';
  std::free(captured);

  Check(rc == 0 || rc == -1, "status is neither 0 nor -1");
  Check(rc == 0 ? captured_size == 0 : one_line, "not exactly one line on stderr");
}

#endif  // FUZZ_FUZZ_CHECKS_H_
