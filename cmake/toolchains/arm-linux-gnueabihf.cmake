# SPDX-License-Identifier: MIT
# The camera: 32-bit ARM, little-endian, hard-float.
set(CPLD_TARGET_TRIPLE arm-linux-gnueabihf)
set(CPLD_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
