// SPDX-License-Identifier: MIT
#ifndef FUZZ_EXACT_STREAM_H_
#define FUZZ_EXACT_STREAM_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_checks.h"

// The fuzz input as a stream over a heap copy of exactly its size, so ASan
// sees any read past it; an empty input is a stream already at its end.
class ExactStream {
 public:
  ExactStream(const std::uint8_t* data, std::size_t size)
      : buffer_(static_cast<char*>(std::malloc(size == 0 ? 1 : size))) {
    Check(buffer_ != nullptr, "out of memory");
    for (std::size_t i = 0; i < size; ++i) buffer_[i] = static_cast<char>(data[i]);
    file_ = size == 0 ? std::fopen("/dev/null", "r") : fmemopen(buffer_, size, "r");
    Check(file_ != nullptr, "cannot open the input stream");
  }
  ~ExactStream() {
    std::fclose(file_);
    std::free(buffer_);
  }
  ExactStream(const ExactStream&) = delete;
  ExactStream& operator=(const ExactStream&) = delete;

  std::FILE* file() const { return file_; }

 private:
  char* buffer_;
  std::FILE* file_ = nullptr;
};

#endif  // FUZZ_EXACT_STREAM_H_
