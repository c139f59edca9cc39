# SPDX-License-Identifier: MIT
# A 32-bit big-endian target: proves the profile file does not depend on the
# host's byte order.
set(CPLD_TARGET_TRIPLE mips-linux-gnu)
set(CPLD_QEMU qemu-mips)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
