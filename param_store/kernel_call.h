// SPDX-License-Identifier: MIT
#ifndef PARAM_STORE_KERNEL_CALL_H_
#define PARAM_STORE_KERNEL_CALL_H_

// System calls made straight to the kernel, for the lock wait's helper: a
// process that runs in the program's own memory, on the calling thread's
// thread pointer, beside the program's threads. A C library wrapper would
// write errno there, which is the calling thread's own, and could bind a
// symbol lazily; these touch nothing but registers. Each returns what the
// kernel does: a result, or -errno.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace cpld_param_internal {

// x86-64 but not x32, AArch64, ARM's EABI, and o32 MIPS before release 6
// (which has no hi and lo).
#if (defined(__x86_64__) && !defined(__ILP32__)) || defined(__aarch64__) ||      \
    (defined(__arm__) && defined(__ARM_EABI__)) ||                                \
    (defined(__mips__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32 &&             \
     (!defined(__mips_isa_rev) || __mips_isa_rev < 6))

// The helper may share the program's memory.
constexpr bool kKernelCallsTouchNoMemory = true;

// Always inlined: an out-of-line copy in a shared object could be called
// through the PLT, and bound lazily.
__attribute__((always_inline)) static inline long KernelCall(long number, long a = 0, long b = 0,
                                                             long c = 0, long d = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ __volatile__("syscall"
                       : "=a"(result)
                       : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                       : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ __volatile__("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#elif defined(__arm__)
  // r7 carries the number, but in Thumb code it may be the frame pointer:
  // it is kept in ip (which the call may clobber) and put back.
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  __asm__ __volatile__("mov ip, r7\n\tmov r7, %1\n\tsvc #0\n\tmov r7, ip"
                       : "+r"(r0)
                       : "r"(number), "r"(r1), "r"(r2), "r"(r3)
                       : "ip", "memory");
  return r0;
#else
  // o32: the number is loaded right before the syscall instruction, where
  // the kernel looks for it when it restarts a call; a3 says whether v0 is
  // an errno.
  register long a0 __asm__("$4") = a;
  register long a1 __asm__("$5") = b;
  register long a2 __asm__("$6") = c;
  register long a3 __asm__("$7") = d;
  register long v0 __asm__("$2");
  __asm__ __volatile__("addu $2, $0, %2\n\tsyscall"
                       : "=&r"(v0), "+r"(a3)
                       : "r"(number), "r"(a0), "r"(a1), "r"(a2)
                       : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24",
                         "$25", "hi", "lo", "memory");
  return a3 != 0 && v0 > 0 ? -v0 : v0;
#endif
}

#else

// Elsewhere the helper gets a copy of the program's memory, where the C
// library's syscall() may set errno.
constexpr bool kKernelCallsTouchNoMemory = false;

static inline long KernelCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long result = syscall(number, a, b, c, d);
  return result == -1 ? -errno : result;
}

#endif

// The kernel's own signal set, which rt_sigaction and rt_sigprocmask take:
// 128 signals on MIPS, 64 elsewhere.
#if defined(__mips__)
constexpr std::size_t kKernelSigsetBytes = 16;
#else
constexpr std::size_t kKernelSigsetBytes = 8;
#endif

struct KernelSigset {
  unsigned long words[kKernelSigsetBytes / sizeof(unsigned long)];
};

// Every signal but one.
constexpr KernelSigset KernelSigsetAllBut(int signal) {
  KernelSigset set = {};
  constexpr int kBits = 8 * sizeof(unsigned long);
  for (unsigned long& word : set.words) word = ~0UL;
  set.words[(signal - 1) / kBits] &= ~(1UL << ((signal - 1) % kBits));
  return set;
}

// A struct sigaction as the kernel reads it, for a handler of the store's
// own (or, all zeros, SIG_DFL): its fields in the kernel's order (the flags
// first on MIPS).
struct KernelAction {
#if defined(__mips__)
  unsigned int flags;
  void (*handler)(int);
  KernelSigset mask;
#else
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  KernelSigset mask;
#endif
};

// What a handler returns through: on x86-64 the program must name it
// (SA_RESTORER, rt_sigreturn); elsewhere the kernel gives its own, and this
// is null.
#if defined(__x86_64__) && !defined(__ILP32__) && !defined(SA_RESTORER)
#define SA_RESTORER 0x04000000
#endif
#if defined(__x86_64__) && !defined(__ILP32__)
__attribute__((naked, unused)) static void KernelReturnFromHandler() {
  __asm__ __volatile__("mov $15, %eax\n\tsyscall");  // rt_sigreturn
}
constexpr unsigned long kKernelRestorerFlag = SA_RESTORER;
constexpr void (*kKernelRestorer)() = KernelReturnFromHandler;
#else
constexpr unsigned long kKernelRestorerFlag = 0;
constexpr void (*kKernelRestorer)() = nullptr;
#endif

// handler, with no flags but the restorer's (so that it interrupts a call
// it lands in), every other signal blocked while it runs.
inline KernelAction KernelHandler(void (*handler)(int)) {
  KernelAction action = {};
  action.handler = handler;
  action.flags = static_cast<decltype(action.flags)>(kKernelRestorerFlag);
#if !defined(__mips__)
  action.restorer = kKernelRestorer;
#endif
  for (unsigned long& word : action.mask.words) word = ~0UL;
  return action;
}

// setitimer's argument as the kernel reads it: longs, whatever size the C
// library gives time_t.
struct KernelTimer {
  long interval_sec;
  long interval_usec;
  long value_sec;
  long value_usec;
};

}  // namespace cpld_param_internal

#endif  // PARAM_STORE_KERNEL_CALL_H_
