// SPDX-License-Identifier: MIT
#ifndef PARAM_STORE_CODING_H_
#define PARAM_STORE_CODING_H_

#include <cstdint>

// The profile file holds 32-bit little-endian fields. They are assembled byte
// by byte, never copied from host integers, so the bytes are the same on every
// host whatever its byte order.

inline void EncodeFixed32(unsigned char* dst, std::uint32_t value) {
  dst[0] = static_cast<unsigned char>(value);
  dst[1] = static_cast<unsigned char>(value >> 8);
  dst[2] = static_cast<unsigned char>(value >> 16);
  dst[3] = static_cast<unsigned char>(value >> 24);
}

inline std::uint32_t DecodeFixed32(const unsigned char* src) {
  return static_cast<std::uint32_t>(src[0]) |
         (static_cast<std::uint32_t>(src[1]) << 8) |
         (static_cast<std::uint32_t>(src[2]) << 16) |
         (static_cast<std::uint32_t>(src[3]) << 24);
}

#endif  // PARAM_STORE_CODING_H_
