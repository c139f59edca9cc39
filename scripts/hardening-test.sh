#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The programs stay hardened whatever a builder passes: builds this source
# tree with no build type (a plain `cmake -S . -B b`), and again with flags
# that would undo every protection (no stack protector, FORTIFY undefined
# after being defined, no PIE, lazy binding, no RELRO, an executable stack),
# and checks both programs of each build; on a 32-bit target, also that the
# store's file calls take 64-bit offsets and time.
#
#   hardening-test.sh WORK CXX TOOLCHAIN_FILE|""
set -euo pipefail

work=$1 cxx=$2 toolchain=$3
src=$(cd "$(dirname "$0")/.." && pwd)
triple=$("${cxx}" -dumpmachine)
readelf=${triple}-readelf
command -v "${readelf}" >/dev/null || readelf=readelf
cross=(-DCMAKE_CXX_COMPILER="${cxx}")
[[ -n "${toolchain}" ]] && cross=(-DCMAKE_TOOLCHAIN_FILE="${toolchain}")

fail() { echo "FAILED: $*" >&2; exit 1; }

# configure NAME CMAKE_ARGS...: configures a build of the programs alone.
configure() {
  local name=$1
  shift
  cmake -S "${src}" -B "${work}/${name}" -G Ninja -DBUILD_TESTING=OFF \
        -DCPLD_PARAM_FILE="${work}/CPLD.conf" "${cross[@]}" "$@" >"${work}/${name}.log" 2>&1 ||
    { cat "${work}/${name}.log" >&2; fail "configuring ${name}"; }
}

# build NAME CMAKE_ARGS...: configures and builds the two programs.
build() {
  local name=$1
  configure "$@"
  cmake --build "${work}/${name}" --target cpld_setup cpld_show >>"${work}/${name}.log" 2>&1 ||
    { cat "${work}/${name}.log" >&2; fail "building ${name}"; }
  bash "${src}/scripts/check-hardening.sh" "${readelf}" \
       "${work}/${name}/setup/cpld_setup" "${work}/${name}/show/cpld_show" ||
    fail "${name}: the programs above are not hardened"
  # On a 32-bit target, 64-bit file offsets and time hold under the
  # builder's flags too: no 32-bit entry point of the calls the store makes.
  if [[ "$("${cxx}" -dM -E -x c++ /dev/null)" == *"__SIZEOF_POINTER__ 4"* ]]; then
    local narrow
    narrow=$("${readelf}" -W --dyn-syms "${work}/${name}/setup/cpld_setup" |
      grep -Eo ' (open|lseek|stat|lstat|fstat|stat64|lstat64|fstat64|fcntl|fcntl64)@' | tr -d "@\n" || true)
    [[ -z "${narrow}" ]] || fail "${name}: cpld_setup calls the 32-bit${narrow}"
  fi
}

rm -rf "${work}"
mkdir -p "${work}"
build no-build-type
build hostile-flags -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -U_FORTIFY_SOURCE -fno-stack-protector -fno-stack-clash-protection -fno-PIE" \
      "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -U_FORTIFY_SOURCE" \
      "-DCMAKE_EXE_LINKER_FLAGS=-no-pie -Wl,-z,lazy -Wl,-z,norelro -Wl,-z,execstack"
# A builder's own higher FORTIFY level is kept, after the build's own flags.
configure fortify-3 -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=3"
grep -q -- '-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3' "${work}/fortify-3/build.ninja" ||
  fail "a builder's FORTIFY level 3 is not kept"
echo "hardening (${triple}): kept with no build type and under a builder's flags that undo it, a higher FORTIFY level kept"
