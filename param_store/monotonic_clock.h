// SPDX-License-Identifier: MIT
#ifndef PARAM_STORE_MONOTONIC_CLOCK_H_
#define PARAM_STORE_MONOTONIC_CLOCK_H_

#include <time.h>

// The one clock every wait of the programs and the store is measured by:
// monotonic, so that a change of the camera's time neither cuts a wait
// short nor stretches it.
inline timespec MonotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

inline long long MonotonicNs() {
  const timespec now = MonotonicNow();
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// In milliseconds, without a 64-bit division (a call into the C runtime on
// 32-bit ARM).
inline long long MonotonicMs() {
  const timespec now = MonotonicNow();
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

#endif  // PARAM_STORE_MONOTONIC_CLOCK_H_
