# SPDX-License-Identifier: MIT
# The camera (32-bit ARM, hard-float) with uClibc-ng as its C library, as the
# Rockchip RV1103/RV1106 and several Ingenic, Anyka and Goke SDKs have it:
# Debian's ARM cross compiler with uClibc-ng 1.0.35, built from Debian's
# uclibc-source into build/uclibc-ng/sysroot the first time a build is
# configured with this file (scripts/build-uclibc-ng.sh; a few minutes, once).
# For a vendor's own uClibc-ng SDK use its toolchain file instead
# (docs/building.md).
get_filename_component(cpld_uclibc_dir ${CMAKE_CURRENT_LIST_DIR}/../../build/uclibc-ng ABSOLUTE)
set(cpld_uclibc_sysroot ${cpld_uclibc_dir}/sysroot)
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../../scripts/build-uclibc-ng.sh ${cpld_uclibc_dir}
                RESULT_VARIABLE cpld_uclibc_built)
if(NOT cpld_uclibc_built EQUAL 0)
  message(FATAL_ERROR "uClibc-ng could not be built into ${cpld_uclibc_sysroot}: see the lines above")
endif()

set(cpld_libc_include ${cpld_uclibc_sysroot}/usr/include)
# libstdc++'s headers, configured for glibc, name quick_exit and
# at_quick_exit, which uClibc-ng lacks.
set(cpld_libc_cxx_flags "-include ${CMAKE_CURRENT_LIST_DIR}/../uclibc-ng/quick_exit.h")
# The sysroot holds the start files, libc and the loader the specs name; ld
# finds libc.so's own paths under it.
set(cpld_libc_link
    "--sysroot=${cpld_uclibc_sysroot} -specs=${CMAKE_CURRENT_LIST_DIR}/arm-linux-uclibcgnueabihf-link.gcc")
set(cpld_libc_root ${cpld_uclibc_sysroot})
set(cpld_libc_emulator /usr/bin/qemu-arm -L ${cpld_uclibc_sysroot})
# uClibc-ng 1.0.35's start files cannot relocate a static PIE: its static
# programs are static executables at a fixed address.
set(CPLD_LIBC_STATIC_PIE OFF)
include(${CMAKE_CURRENT_LIST_DIR}/arm-other-libc.cmake)
