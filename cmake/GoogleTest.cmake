# GoogleTest is built from the sources Debian ships, so the same tests build
# for the host and for every cross target (Debian's libraries are host-only).
set(CPLD_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${CPLD_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

include(GoogleTest)

# cpld_add_test(<target> <sources>...): a GoogleTest binary whose cases run one
# at a time (they share the binary's profile path); different binaries run in
# parallel. Discovery runs at test time, through the emulator when
# cross-compiling.
function(cpld_add_test target)
  add_executable(${target} ${ARGN})
  target_compile_options(${target} PRIVATE ${CPLD_WARNINGS})
  target_link_libraries(${target} PRIVATE test_support gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES RESOURCE_LOCK ${target} TIMEOUT 300)
endfunction()
