# SPDX-License-Identifier: MIT
# Helpers shared by every directory. The store and the tool can be built more
# than once, each copy bound to its own profile path: the product uses
# CPLD_PARAM_FILE, each test binary a path of its own inside the build tree.

set(CPLD_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)

# Headers made at configure time (the version) sit beside the sources' own.
set(CPLD_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(CPLD_INCLUDE_DIRS ${PROJECT_SOURCE_DIR} ${CPLD_GENERATED_DIR})

# 32-bit camera distributions build with 64-bit file offsets and time; glibc
# then routes open, lseek and the stat calls to their 64-bit entry points. Set
# here rather than in the flags, which a builder's own CMAKE_CXX_FLAGS replace.
add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)

# Hardening, as distributions build: stack protector, stack clash checks,
# FORTIFY's checked calls, position-independent code, full RELRO with
# immediate binding, and a stack that is not executable. The flags come after
# a builder's own CMAKE_<LANG>_FLAGS and linker flags, so those cannot
# silently undo them; a builder's FORTIFY level above 2 is kept. FORTIFY
# needs an optimizing build: a Debug build goes without it.
set(CPLD_HARDEN_COMPILE -fstack-protector-strong -fstack-clash-protection -fPIE)
string(TOUPPER "${CMAKE_BUILD_TYPE}" cpld_build_type)
string(REGEX MATCHALL "_FORTIFY_SOURCE=[0-9]+" cpld_fortify_levels
       "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${cpld_build_type}}")
set(cpld_fortify_level 2)
if(cpld_fortify_levels)
  list(GET cpld_fortify_levels -1 cpld_builder_fortify)
  string(REPLACE "_FORTIFY_SOURCE=" "" cpld_builder_fortify "${cpld_builder_fortify}")
  if(cpld_builder_fortify GREATER 2)
    set(cpld_fortify_level ${cpld_builder_fortify})
  endif()
endif()
list(APPEND CPLD_HARDEN_COMPILE
     "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${cpld_fortify_level}>")
set(CPLD_HARDEN_LINK -pie LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
# A static build needs nothing on the camera: a static PIE, hardened as far
# as the C library allows (musl has no FORTIFY: its headers ignore it). A C
# library whose toolchain file sets CPLD_LIBC_STATIC_PIE OFF (uClibc-ng's)
# has no start file for one: its static programs are fixed-address.
if(CPLD_STATIC)
  if(CPLD_HARDEN AND NOT (DEFINED CPLD_LIBC_STATIC_PIE AND NOT CPLD_LIBC_STATIC_PIE))
    list(TRANSFORM CPLD_HARDEN_LINK REPLACE "^-pie$" "-static-pie")
  else()
    list(REMOVE_ITEM CPLD_HARDEN_LINK -pie)
    set(CPLD_STATIC_LINK -static)
  endif()
endif()

# Product code: no exceptions or RTTI, and sections the linker can drop. No
# path of the build machine goes into what is installed: source and build
# directories are named relative to the tree in file names and debug info.
function(cpld_product_flags target)
  target_compile_options(${target} PRIVATE ${CPLD_WARNINGS}
    -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
  if(CPLD_HARDEN)
    target_compile_options(${target} PRIVATE ${CPLD_HARDEN_COMPILE})
  endif()
endfunction()

# cpld_add_store(<target> <path>): the parameter store bound to <path>.
function(cpld_add_store target path)
  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/param_store/cpld_param.cc
              ${PROJECT_SOURCE_DIR}/param_store/profile_lock.cc
              ${PROJECT_SOURCE_DIR}/param_store/store_calls.cc)
  target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${CPLD_INCLUDE_DIRS}>")
  target_compile_definitions(${target} PRIVATE "CPLD_PARAM_FILE=\"${path}\"")
  target_link_libraries(${target} PUBLIC Threads::Threads)
  if(CPLD_CONTROL_WRITER_NUMBER)
    target_compile_definitions(${target} PRIVATE CPLD_CONTROL_WRITER=${CPLD_CONTROL_WRITER_NUMBER})
  endif()
  cpld_product_flags(${target})
endfunction()

# A program for the camera. --as-needed keeps libstdc++ out of the dynamic
# section: the programs use none of it.
function(cpld_product_executable target source)
  add_executable(${target} ${source})
  cpld_product_flags(${target})
  target_link_libraries(${target} PRIVATE program_start)
  target_link_options(${target} PRIVATE LINKER:--gc-sections LINKER:--as-needed ${CPLD_STATIC_LINK})
  if(CPLD_HARDEN)
    target_link_options(${target} PRIVATE ${CPLD_HARDEN_LINK})
  endif()
endfunction()

# cpld_add_tool(<target> <store>): the setup tool over one copy of the store.
function(cpld_add_tool target store)
  cpld_product_executable(${target} ${PROJECT_SOURCE_DIR}/setup/main.cc)
  target_link_libraries(${target} PRIVATE setup_dialogue ${store})
endfunction()

# cpld_add_viewer(<target> <path>): the profile viewer, reading <path> when no
# FILE is given.
function(cpld_add_viewer target path)
  cpld_product_executable(${target} ${PROJECT_SOURCE_DIR}/show/main.cc)
  target_link_libraries(${target} PRIVATE profile_view)
  target_compile_definitions(${target} PRIVATE "CPLD_PARAM_FILE=\"${path}\"")
endfunction()

# cpld_command_header(<header> <NAME> <target> [<NAME> <target>]...): a header
# that tells end-to-end tests how to start each program (through the emulator
# when cross-compiling), as `static const char* const NAME[]`, null-ended.
function(cpld_command_header header)
  set(content "// Generated: how the end-to-end tests start the programs.\n")
  while(ARGN)
    list(POP_FRONT ARGN name target)
    set(command ${CMAKE_CROSSCOMPILING_EMULATOR} "$<TARGET_FILE:${target}>")
    list(TRANSFORM command REPLACE "(.+)" "\"\\1\", ")
    list(JOIN command "" command)
    string(APPEND content "static const char* const ${name}[] = {${command}nullptr};\n")
  endwhile()
  file(GENERATE OUTPUT ${header} CONTENT "${content}")
endfunction()

# cpld_test_file(<var> <name>): a profile path of the test binary <name>'s own.
function(cpld_test_file var name)
  set(${var} "${CMAKE_BINARY_DIR}/test-files/${name}/CPLD.conf" PARENT_SCOPE)
endfunction()
