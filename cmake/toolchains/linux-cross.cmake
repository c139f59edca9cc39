# SPDX-License-Identifier: MIT
# Shared by the cross toolchain files: a Debian cross compiler for
# CPLD_TARGET_TRIPLE, its libraries under /usr/<triple>, and the matching
# qemu-user as the emulator that runs test binaries (and, through it, the tool).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CPLD_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CPLD_TARGET_TRIPLE}-g++)
# 32-bit camera distributions build with 64-bit file offsets and time; glibc
# then routes open, lseek and the stat calls to their 64-bit entry points.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# A sysroot given with -DCMAKE_FIND_ROOT_PATH (an SDK's, or an install tree of
# the store's) is searched as well as the cross toolchain's own.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${CPLD_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${CPLD_QEMU} -L /usr/${CPLD_TARGET_TRIPLE})
