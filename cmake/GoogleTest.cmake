# SPDX-License-Identifier: MIT
# GoogleTest as installed for the target when there is one (the host's
# package); otherwise built from the sources Debian ships, which is how every
# cross target gets it (Debian's libraries are host-only).
find_package(GTest QUIET)
if(NOT TARGET GTest::gtest_main)
  set(CPLD_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
  if(NOT EXISTS "${CPLD_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest not found: install it (Debian: googletest), "
                        "set CPLD_GTEST_SOURCE_DIR, or configure with -DBUILD_TESTING=OFF")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${CPLD_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

include(GoogleTest)

# cpld_add_test(<target> <sources>...): a GoogleTest binary whose cases run one
# at a time (they share the binary's profile path); different binaries run in
# parallel. Discovery runs at test time, through the emulator when
# cross-compiling.
function(cpld_add_test target)
  add_executable(${target} ${ARGN})
  target_compile_options(${target} PRIVATE ${CPLD_WARNINGS})
  target_link_libraries(${target} PRIVATE test_support GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES RESOURCE_LOCK ${target} TIMEOUT 300)
endfunction()
