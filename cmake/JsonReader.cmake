# SPDX-License-Identifier: MIT
# nlohmann/json (Debian's nlohmann-json3-dev), the tests' reader of the
# viewer's JSON: a well-kept parser, not one of ours, so the writer and the
# reader cannot share a mistake. Header-only and the same for every target,
# so its headers are copied out of the build machine's /usr/include, where a
# cross compiler does not look (and must not: glibc's host headers are there).
find_path(CPLD_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include /usr/local/include
          NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT CPLD_NLOHMANN_JSON_DIR)
  message(FATAL_ERROR "the tests need nlohmann/json.hpp (Debian's nlohmann-json3-dev; "
                      "scripts/install-deps.sh installs it)")
endif()
file(COPY ${CPLD_NLOHMANN_JSON_DIR}/nlohmann DESTINATION ${PROJECT_BINARY_DIR}/third_party)
add_library(cpld_json_reader INTERFACE)
target_include_directories(cpld_json_reader SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/third_party)
