// SPDX-License-Identifier: MIT
// libstdc++'s <cstdlib>, configured for glibc, brings quick_exit and
// at_quick_exit into namespace std, and uClibc-ng 1.0.35 declares neither.
// Declared here so that the headers compile against uClibc-ng; nothing of
// the project calls them, and a call would fail to link.
#ifndef CPLD_UCLIBC_NG_QUICK_EXIT_H_
#define CPLD_UCLIBC_NG_QUICK_EXIT_H_
#ifdef __cplusplus
extern "C" {
int at_quick_exit(void (*)(void)) noexcept;
[[noreturn]] void quick_exit(int) noexcept;
}
#endif
#endif  // CPLD_UCLIBC_NG_QUICK_EXIT_H_
