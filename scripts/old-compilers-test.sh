#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The oldest compilers the project is kept building with, as camera SDKs
# bring old ones: GCC 11 for this host and for the camera (Debian's ARM cross
# GCC 11), and Clang 13. Each builds every target at the project's warning
# level with warnings as errors; the two host builds run the unit tests too.
# Fails when a compiler is not the version named, a warning is given, a
# build fails or a test does.
#
#   old-compilers-test.sh WORK_DIR
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "$1")
rm -rf "${work}"
mkdir -p "${work}"
cd "${src}"

# name, C compiler, C++ compiler, version, then configure arguments; the ARM
# build is the camera's (size-optimized, its tests are the arm flavour's).
builds=(
  "gcc-11 gcc-11 g++-11 11. -DCMAKE_BUILD_TYPE=RelWithDebInfo"
  "clang-13 clang-13 clang++-13 13. -DCMAKE_BUILD_TYPE=RelWithDebInfo"
  "arm-gcc-11 arm-linux-gnueabihf-gcc-11 arm-linux-gnueabihf-g++-11 11. -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF -DCMAKE_TOOLCHAIN_FILE=${src}/cmake/toolchains/arm-linux-gnueabihf.cmake"
)
failed=()
for build in "${builds[@]}"; do
  read -r name cc cxx version configure <<<"${build}"
  read -r -a configure <<<"${configure}"
  tree=${work}/${name}
  log=${tree}.log
  echo "--- ${name} ---"
  if ! cmake -S . -B "${tree}" -G Ninja -DCMAKE_C_COMPILER="${cc}" -DCMAKE_CXX_COMPILER="${cxx}" \
         -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${configure[@]}" >"${log}" 2>&1 ||
     ! cmake --build "${tree}" >>"${log}" 2>&1; then
    tail -30 "${log}"
    failed+=("${name}: the build failed")
    continue
  fi
  # CMake may have taken another compiler than the one named.
  grep -q "CMAKE_CXX_COMPILER_VERSION \"${version}" "${tree}"/CMakeFiles/*/CMakeCXXCompiler.cmake ||
    failed+=("${name}: built by $(grep -h 'CMAKE_CXX_COMPILER_VERSION ' "${tree}"/CMakeFiles/*/CMakeCXXCompiler.cmake)")
  if grep -q "BUILD_TESTING:BOOL=ON" "${tree}/CMakeCache.txt" &&
     ! (cd "${tree}" && ctest -j"$(nproc)" --output-on-failure >>"${log}" 2>&1); then
    grep -E "^[0-9]+% tests passed|\(Failed\)|\(Timeout\)" "${log}"
    failed+=("${name}: tests failed (${log})")
  fi
done

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "old compilers: GCC 11 (host and ARM), Clang 13: built with no warning, host tests passed"
