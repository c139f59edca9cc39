# SPDX-License-Identifier: MIT
# Shared by the toolchain files of the camera's other C libraries (musl,
# uClibc-ng): Debian's ARM cross compiler (hard-float) with that library's
# headers, start files, libc and loader in place of glibc's. The programs and
# the store use libstdc++'s header-only parts and need no C++ runtime, so the
# glibc cross compiler's libstdc++ headers serve, before the C library's.
# Set before including it:
#   cpld_libc_include   the C library's headers
#   cpld_libc_cxx_flags further flags for C++ (may be empty)
#   cpld_libc_link      the link flags that bring its start files and loader
#   cpld_libc_root      its tree, for find_package and find_library
#   cpld_libc_emulator  how qemu-arm runs what is built against it
set(CPLD_TARGET_TRIPLE arm-linux-gnueabihf)
set(CPLD_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpversion
                OUTPUT_VARIABLE cpld_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
set(cpld_cxx_include /usr/${CPLD_TARGET_TRIPLE}/include/c++/${cpld_gcc_version})
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE cpld_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
# libstdc++'s headers are configured for glibc: os_defines.h tests glibc's
# version with __GLIBC_PREREQ, which the others do not define. 0 reads as "an
# old glibc", and those branches need nothing of glibc.
set(CMAKE_C_FLAGS_INIT
    "-nostdinc -isystem ${cpld_libc_include} -isystem ${cpld_gcc_include}")
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -isystem ${cpld_cxx_include} -isystem ${cpld_cxx_include}/${CPLD_TARGET_TRIPLE} -isystem ${cpld_cxx_include}/backward -isystem ${cpld_libc_include} -isystem ${cpld_gcc_include} '-D__GLIBC_PREREQ(major,minor)=0' ${cpld_libc_cxx_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${cpld_libc_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${cpld_libc_link}")
# A builder's own -DCMAKE_C_FLAGS, -DCMAKE_CXX_FLAGS or linker flags take the
# place of the _INIT ones, and without the library's headers and start files
# the build would silently use glibc: the toolchain's flags stay in front of
# whatever the builder gives.
foreach(cpld_flags C_FLAGS CXX_FLAGS EXE_LINKER_FLAGS SHARED_LINKER_FLAGS)
  if(DEFINED CACHE{CMAKE_${cpld_flags}})
    string(FIND "$CACHE{CMAKE_${cpld_flags}}" "${CMAKE_${cpld_flags}_INIT}" cpld_at)
    if(NOT cpld_at EQUAL 0)
      set(CMAKE_${cpld_flags} "${CMAKE_${cpld_flags}_INIT} $CACHE{CMAKE_${cpld_flags}}"
          CACHE STRING "Flags: the C library's, then the builder's" FORCE)
    endif()
  endif()
endforeach()
# C++ programs link through the C driver, so no libstdc++ (built for glibc)
# comes with them: they use none of its library.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${CMAKE_C_COMPILER} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_CROSSCOMPILING_EMULATOR ${cpld_libc_emulator})
# For find_package and find_library: a sysroot given, and the library's
# tree, not glibc's.
list(REMOVE_ITEM CMAKE_FIND_ROOT_PATH /usr/${CPLD_TARGET_TRIPLE})
list(APPEND CMAKE_FIND_ROOT_PATH ${cpld_libc_root})
