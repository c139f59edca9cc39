# SPDX-License-Identifier: MIT
# The camera (32-bit ARM, hard-float) with musl as its C library, as
# Buildroot-built camera firmwares have it: Debian's ARM cross compiler with
# musl's headers and libraries from musl-dev:armhf.
set(cpld_libc_include /usr/include/arm-linux-musleabihf)
set(cpld_libc_cxx_flags "")
set(cpld_libc_link "-specs=${CMAKE_CURRENT_LIST_DIR}/arm-linux-musleabihf-link.gcc")
set(cpld_libc_root /usr/lib/arm-linux-musleabihf)
# musl's loader and libc, as the camera has them: qemu-arm finds
# /lib/ld-musl-armhf.so.1 under /.
set(cpld_libc_emulator /usr/bin/qemu-arm -L /)
include(${CMAKE_CURRENT_LIST_DIR}/arm-other-libc.cmake)
