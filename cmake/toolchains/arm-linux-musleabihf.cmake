# SPDX-License-Identifier: MIT
# The camera (32-bit ARM, hard-float) with musl as its C library, as
# Buildroot-built camera firmwares have it: Debian's ARM cross compiler with
# musl's headers and libraries from musl-dev:armhf. The programs and the store
# use libstdc++'s header-only parts and need no C++ runtime, so the glibc
# cross compiler's libstdc++ headers serve, before musl's C headers.
set(CPLD_TARGET_TRIPLE arm-linux-gnueabihf)
set(CPLD_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

set(cpld_musl_include /usr/include/arm-linux-musleabihf)
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpversion
                OUTPUT_VARIABLE cpld_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
set(cpld_cxx_include /usr/${CPLD_TARGET_TRIPLE}/include/c++/${cpld_gcc_version})
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE cpld_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
# libstdc++'s headers are configured for glibc: os_defines.h tests glibc's
# version with __GLIBC_PREREQ, which musl does not define. 0 reads as "an
# old glibc", and those branches need nothing of glibc.
set(CMAKE_C_FLAGS_INIT
    "-nostdinc -isystem ${cpld_musl_include} -isystem ${cpld_gcc_include}")
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -isystem ${cpld_cxx_include} -isystem ${cpld_cxx_include}/${CPLD_TARGET_TRIPLE} -isystem ${cpld_cxx_include}/backward -isystem ${cpld_musl_include} -isystem ${cpld_gcc_include} '-D__GLIBC_PREREQ(major,minor)=0'")
# musl's start files, libc and loader. C++ programs link through the C
# driver, so no libstdc++ (built for glibc) comes with them: they use none of
# its library.
set(cpld_musl_link "-specs=${CMAKE_CURRENT_LIST_DIR}/arm-linux-musleabihf-link.gcc")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${cpld_musl_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${cpld_musl_link}")
# A builder's own -DCMAKE_C_FLAGS, -DCMAKE_CXX_FLAGS or linker flags take the
# place of the _INIT ones, and without musl's headers and start files the
# build would silently use another C library: the toolchain's flags stay in
# front of whatever the builder gives.
foreach(cpld_flags C_FLAGS CXX_FLAGS EXE_LINKER_FLAGS SHARED_LINKER_FLAGS)
  if(DEFINED CACHE{CMAKE_${cpld_flags}})
    string(FIND "$CACHE{CMAKE_${cpld_flags}}" "${CMAKE_${cpld_flags}_INIT}" cpld_at)
    if(NOT cpld_at EQUAL 0)
      set(CMAKE_${cpld_flags} "${CMAKE_${cpld_flags}_INIT} $CACHE{CMAKE_${cpld_flags}}"
          CACHE STRING "Flags: musl's, then the builder's" FORCE)
    endif()
  endif()
endforeach()
set(CMAKE_CXX_LINK_EXECUTABLE
    "${CMAKE_C_COMPILER} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
# musl's loader and libc, as the camera has them: qemu-arm finds
# /lib/ld-musl-armhf.so.1 under /.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${CPLD_QEMU} -L /)
# For find_package and find_library: a sysroot given, and musl's tree, not
# glibc's.
list(REMOVE_ITEM CMAKE_FIND_ROOT_PATH /usr/${CPLD_TARGET_TRIPLE})
list(APPEND CMAKE_FIND_ROOT_PATH /usr/lib/arm-linux-musleabihf)
