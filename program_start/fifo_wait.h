// SPDX-License-Identifier: MIT
#ifndef PROGRAM_START_FIFO_WAIT_H_
#define PROGRAM_START_FIFO_WAIT_H_

// How long either program waits for a FIFO's writer to deliver what it
// reads (a values file, a profile) before it says that nothing came.
constexpr int kFifoWaitMs = 5000;

#endif  // PROGRAM_START_FIFO_WAIT_H_
