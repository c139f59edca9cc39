# SPDX-License-Identifier: MIT
# Shared by the cross toolchain files: a Debian cross compiler for
# CPLD_TARGET_TRIPLE, its libraries under /usr/<triple>, and the matching
# qemu-user as the emulator that runs test binaries (and, through it, the tool).
set(CMAKE_SYSTEM_NAME Linux)
# A builder's -DCMAKE_C_COMPILER and -DCMAKE_CXX_COMPILER (another version
# of the same cross compiler, say) are kept.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${CPLD_TARGET_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${CPLD_TARGET_TRIPLE}-g++)
endif()
# A sysroot given with -DCMAKE_FIND_ROOT_PATH (an SDK's, or an install tree of
# the store's) is searched as well as the cross toolchain's own.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${CPLD_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${CPLD_QEMU} -L /usr/${CPLD_TARGET_TRIPLE})
