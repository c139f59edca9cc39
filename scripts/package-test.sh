#!/usr/bin/env bash
# The store as a camera program's build sees it. Builds this source tree
# (bound to a profile inside WORK), installs it into a sysroot-like tree, and
# builds the consumer example against it through the CMake package and through
# pkg-config, runs it on a profile, then moves the tree and does it again.
# Also checks what the Runtime component installs, that the header stands
# alone, and that no installed text file names a path of this machine.
#
#   package-test.sh WORK CXX TOOLCHAIN_FILE|"" [EMULATOR...]
set -euo pipefail

work=$1 cxx=$2 toolchain=$3
shift 3
emulator=("$@")
src=$(cd "$(dirname "$0")/.." && pwd)
example=${src}/examples/profile_reader
profile=${work}/profile/CPLD.conf
cross=()
[[ -n "${toolchain}" ]] && cross=(-DCMAKE_TOOLCHAIN_FILE="${toolchain}")

fail() { echo "FAILED: $*" >&2; exit 1; }
quiet() { "$@" >"${work}/last.log" 2>&1 || { cat "${work}/last.log" >&2; fail "$*"; }; }

rm -rf "${work}"
mkdir -p "${work}/profile"

quiet cmake -S "${src}" -B "${work}/build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
      -DBUILD_TESTING=OFF -DCPLD_PARAM_FILE="${profile}" "${cross[@]}"
quiet cmake --build "${work}/build"

# The camera's root file system gets the programs and nothing else.
quiet cmake --install "${work}/build" --prefix "${work}/rootfs/usr" --component Runtime --strip
runtime=$(cd "${work}/rootfs" && find . ! -type d | sort | tr '\n' ' ')
[[ "${runtime}" == "./usr/bin/cpld_setup ./usr/bin/cpld_show " ]] ||
  fail "the Runtime component installs: ${runtime}"

# Both components, into a tree laid out like an SDK's sysroot.
quiet cmake --install "${work}/build" --prefix "${work}/sysroot/usr"
headers=$(cd "${work}/sysroot/usr/include" && find . ! -type d | sort | tr '\n' ' ')
[[ "${headers}" == "./param_store/cpld_param.h " ]] || fail "installed headers: ${headers}"
echo '#include "param_store/cpld_param.h"' |
  quiet "${cxx}" -std=c++17 -fsyntax-only -I"${work}/sysroot/usr/include" -x c++ -
if grep -rIl -e "${src}" -e "${work}" "${work}/sysroot"; then
  fail "installed files above name paths of this machine"
fi

cp "${src}/param_store/testdata/example_profile.conf" "${profile}"
expected=$'platform 1\nlens 0x00000001'

# consume SYSROOT NAME: builds the example both ways against SYSROOT and runs it.
consume() {
  local sysroot=$1 name=$2
  local with_cmake=${work}/${name}-cmake with_pkg_config=${work}/${name}-pkg-config
  if ((${#cross[@]})); then
    # A cross build finds the tree through the toolchain's find root.
    quiet cmake -S "${example}" -B "${with_cmake}" -G Ninja "${cross[@]}" \
          -DCMAKE_FIND_ROOT_PATH="${sysroot}"
  else
    quiet cmake -S "${example}" -B "${with_cmake}" -G Ninja -DCMAKE_PREFIX_PATH="${sysroot}/usr"
  fi
  quiet cmake --build "${with_cmake}"

  mkdir -p "${with_pkg_config}"
  PKG_CONFIG_LIBDIR="${sysroot}/usr/lib/pkgconfig" \
    quiet make -C "${with_pkg_config}" -f "${example}/Makefile" SRC_DIR="${example}" CXX="${cxx}"

  local program output
  for program in "${with_cmake}/profile_reader" "${with_pkg_config}/profile_reader"; do
    output=$("${emulator[@]}" "${program}") || fail "${program} exited with $?"
    [[ "${output}" == "${expected}" ]] || fail "${program} printed: ${output}"
  done
  # A profile that cannot be read is the store's one line and a failure.
  mv "${profile}" "${profile}.away"
  if output=$("${emulator[@]}" "${with_cmake}/profile_reader" 2>&1); then
    fail "profile_reader succeeded without a profile"
  fi
  [[ "${output}" == "open ${profile} failed!" ]] || fail "profile_reader printed: ${output}"
  mv "${profile}.away" "${profile}"
}

consume "${work}/sysroot" installed
mv "${work}/sysroot" "${work}/moved-sysroot"
consume "${work}/moved-sysroot" moved
echo "package: CMake package and pkg-config, installed and moved: passed"
