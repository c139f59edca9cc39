#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The store as a camera program's build sees it. Builds this source tree,
# installs it into sysroot-like trees in two layouts (the default one, and
# sbin with a multiarch libdir, as firmware build systems pass them), and in
# each builds the consumer example against it through the CMake package and
# through pkg-config and runs it on a profile, then moves the tree and does it
# again, and links the store into a shared object. The example is built in
# C++ and in C; the C program must need no C++ runtime. A cross build is made
# as the camera's device build is (size-optimized, link-time optimized).
# Also checks what the
# Runtime and Development components install, that the headers
# stand alone, that the package and the header carry one version and the
# profile path built in, and that no installed file, binaries included, names
# the source or the work directory.
#
#   package-test.sh WORK CXX TOOLCHAIN_FILE|"" [EMULATOR...]
set -euo pipefail

work=$1 cxx=$2 toolchain=$3
shift 3
emulator=("$@")
src=$(cd "$(dirname "$0")/.." && pwd)
example=${src}/examples/profile_reader
# The multiarch name a Debian-style libdir carries (clang's -dumpmachine
# says x86_64-pc-linux-gnu, where the libdir is lib/x86_64-linux-gnu).
triple=$("${cxx}" -print-multiarch)
[[ -n "${triple}" ]] || triple=$("${cxx}" -dumpmachine)
# The C compiler beside the C++ one, of the same version: g++-11 -> gcc-11,
# c++ -> cc, clang++-13 -> clang-13.
case "${cxx}" in
  *clang++*) cc=${cxx/%clang++/clang} cc=${cc/clang++-/clang-} ;;
  *g++*) cc=${cxx/%g++/gcc} cc=${cc/g++-/gcc-} ;;
  *c++*) cc=${cxx/%c++/cc} ;;
  *) cc=cc ;;
esac
cross=() cross_build=()
build_type=RelWithDebInfo
if [[ -n "${toolchain}" ]]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="${toolchain}")
  build_type=MinSizeRel
  cross_build=(-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON)
fi

fail() { echo "FAILED: $*" >&2; exit 1; }
quiet() { "$@" >"${work}/last.log" 2>&1 || { cat "${work}/last.log" >&2; fail "$*"; }; }

rm -rf "${work}"
mkdir -p "${work}"
# The profile path built in lies outside the source and work trees, so that
# the scan for those paths below does not find it.
bound=$(mktemp -d)
trap 'rm -rf "${bound}"' EXIT
profile=${bound}/CPLD.conf
cp "${src}/param_store/testdata/example_profile.conf" "${profile}"

quiet cmake -S "${src}" -B "${work}/build" -G Ninja -DCMAKE_BUILD_TYPE="${build_type}" \
      -DBUILD_TESTING=OFF -DCPLD_PARAM_FILE="${profile}" "${cross[@]}" "${cross_build[@]}"
quiet cmake --build "${work}/build"
version=$(sed -n 's/^#define CPLD_PARAM_VERSION_STRING "\(.*\)"$/\1/p' \
  "${work}/build/generated/param_store/cpld_param_version.h")
[[ "${version}" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version in the header: ${version}"

# A build whose profile path lies in its own tree, as the workstation
# preset's does, refuses to install, saying which build to install from,
# and installs nothing; however the path is spelled.
in_tree_profile=${work}/in-tree/state/..//CPLD.conf
mkdir -p "${work}/in-tree/state"
quiet cmake -S "${src}" -B "${work}/in-tree" -G Ninja -DBUILD_TESTING=OFF \
      -DCPLD_PARAM_FILE="${in_tree_profile}" "${cross[@]}"
quiet cmake --build "${work}/in-tree"
if cmake --install "${work}/in-tree" --prefix "${work}/in-tree-install" --component Runtime \
     >/dev/null 2>&1; then
  fail "an install of the Runtime component of a build with its profile in its own tree succeeded"
fi
if refused=$(cmake --install "${work}/in-tree" --prefix "${work}/in-tree-install" 2>&1); then
  fail "an install of a build with its profile in its own tree succeeded"
fi
refused=$(tr -s ' \n' '  ' <<<"${refused}")  # CMake wraps a message's lines
grep -qF "this build's profile path, ${in_tree_profile}, lies in the source or build tree" \
  <<<"${refused}" || fail "the refused install said: ${refused}"
grep -qF "install from the device, musl or device-static preset" <<<"${refused}" ||
  fail "the refused install does not say what to install from: ${refused}"
[[ ! -e "${work}/in-tree-install" ]] || fail "the refused install installed: $(find "${work}/in-tree-install")"
rm -rf "${work}/in-tree"

# installed LAYOUT BINDIR LIBDIR: installs both components in that layout and
# checks what is there.
installed() {
  local layout=$1 bindir=$2 libdir=$3
  local rootfs=${work}/${layout}-rootfs sysroot=${work}/${layout}-sysroot
  # The camera's root file system gets the programs and their pages.
  quiet cmake --install "${work}/build" --prefix "${rootfs}/usr" --component Runtime --strip
  local runtime
  runtime=$(cd "${rootfs}" && find . ! -type d | sort | tr '\n' ' ')
  [[ "${runtime}" == "./usr/${bindir}/cpld_setup ./usr/${bindir}/cpld_show ./usr/share/bash-completion/completions/cpld_setup ./usr/share/bash-completion/completions/cpld_show ./usr/share/doc/cpld_param/LICENSE ./usr/share/man/man1/cpld_show.1 ./usr/share/man/man5/CPLD.conf.5 ./usr/share/man/man8/cpld_setup.8 " ]] ||
    fail "${layout}: the Runtime component installs: ${runtime}"
  cmp -s "${src}/LICENSE" "${rootfs}/usr/share/doc/cpld_param/LICENSE" ||
    fail "${layout}: the programs' licence is not in share/doc/cpld_param"
  # A plain install of both components has the licence once.
  quiet cmake --install "${work}/build" --prefix "${work}/${layout}-full/usr"
  local licences
  licences=$(cd "${work}/${layout}-full" && find . -name LICENSE | tr '\n' ' ')
  [[ "${licences}" == "./usr/share/doc/cpld_param/LICENSE " ]] ||
    fail "${layout}: a full install puts the licence at: ${licences}"
  # The SDK's sysroot gets the store alone: what follows builds with it.
  quiet cmake --install "${work}/build" --prefix "${sysroot}/usr" --component Development
  local development
  development=$(cd "${sysroot}/usr" && find . ! -type d | sort | tr '\n' ' ')
  [[ "${development}" == "./include/param_store/cpld_param.h ./include/param_store/cpld_param_version.h ./${libdir}/cmake/CpldParam/CpldParamConfig.cmake ./${libdir}/cmake/CpldParam/CpldParamConfigVersion.cmake ./${libdir}/cmake/CpldParam/CpldParamTargets-${build_type,,}.cmake ./${libdir}/cmake/CpldParam/CpldParamTargets.cmake ./${libdir}/libcpld_param.a ./${libdir}/pkgconfig/cpld_param.pc ./share/doc/cpld_param/LICENSE ./share/man/man3/cpld_param.3 " ]] ||
    fail "${layout}: the Development component installs: ${development}"
  local headers
  headers=$(cd "${sysroot}/usr/include" && find . ! -type d | sort | tr '\n' ' ')
  [[ "${headers}" == "./param_store/cpld_param.h ./param_store/cpld_param_version.h " ]] ||
    fail "${layout}: installed headers: ${headers}"
  # One header for both languages, clean at their strictest.
  echo '#include "param_store/cpld_param.h"' |
    quiet "${cxx}" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
      -I"${sysroot}/usr/include" -x c++ -
  echo '#include "param_store/cpld_param.h"' |
    quiet "${cc}" -std=c11 -pedantic -Wall -Wextra -Werror -fsyntax-only \
      -I"${sysroot}/usr/include" -x c -
  # The functions have C linkage: one plain symbol for both languages.
  local symbols
  local nm=nm
  command -v "${triple}-nm" >/dev/null && nm=${triple}-nm
  symbols=$("${nm}" -g --defined-only "${sysroot}/usr/${libdir}/libcpld_param.a" 2>/dev/null |
            awk '$2 == "T" {print $3}' | grep -v '^_Z' | grep CPLDParam | sort | tr '\n' ' ')
  [[ "${symbols}" == "CPLDParamDefaultFile CPLDParamLogFile CPLDParamLogStep CPLDParamSetLockWait CPLDParamSetLogHandler ReadCPLDParam ReadCPLDParamFile UpdateCPLDParamFile WriteCPLDParam WriteCPLDParamFile " ]] ||
    fail "${layout}: the store's functions are not plain C symbols: ${symbols}"
  [[ -f "${sysroot}/usr/${libdir}/libcpld_param.a" ]] || fail "${layout}: no library in ${libdir}"
  cmp -s "${src}/LICENSE" "${sysroot}/usr/share/doc/cpld_param/LICENSE" ||
    fail "${layout}: the licence is not in share/doc/cpld_param"
  cmp -s "${src}/man/cpld_param.3" "${sysroot}/usr/share/man/man3/cpld_param.3" ||
    fail "${layout}: the library's page is not in share/man/man3"
  # Every installed file, binaries and archives too.
  if grep -rlF -e "${src}" -e "${work}" "${rootfs}" "${sysroot}"; then
    fail "${layout}: installed files above name paths of this machine"
  fi
  local pc=(env PKG_CONFIG_LIBDIR="${sysroot}/usr/${libdir}/pkgconfig" pkg-config)
  [[ "$("${pc[@]}" --modversion cpld_param)" == "${version}" ]] || fail "${layout}: .pc version"
  [[ "$("${pc[@]}" --variable=profile_file cpld_param)" == "${profile}" ]] ||
    fail "${layout}: .pc profile_file"
  # As Buildroot and Yocto run it: the sysroot in front of the build's paths
  # once, and the profile, a path on the camera, as the README reads it.
  local spc=(env PKG_CONFIG_SYSROOT_DIR="${sysroot}" "${pc[@]}") flags
  # The thread flag goes with both: the store's lock wait needs it on older
  # C libraries.
  local more
  read -r flags more <<<"$("${spc[@]}" --cflags cpld_param)"
  [[ "${flags}" == -I* && "$(realpath -m "${flags#-I}")" == "${sysroot}/usr/include" &&
     "${more}" == -pthread ]] || fail "${layout}: .pc cflags with a sysroot: ${flags} ${more}"
  read -r flags more <<<"$("${spc[@]}" --libs cpld_param)"
  [[ "${flags}" == -L* && "$(realpath -m "${flags#-L}")" == "${sysroot}/usr/${libdir}" &&
     "${more}" == "-lcpld_param -pthread" ]] ||
    fail "${layout}: .pc libs with a sysroot: ${flags} ${more}"
  [[ "$(PKG_CONFIG_SYSROOT_DIR= "${pc[@]}" --variable=profile_file cpld_param)" == "${profile}" ]] ||
    fail "${layout}: .pc profile_file with the sysroot cleared"
}

# run PROGRAM EXPECTED [ARG]: runs the example (through the emulator) and
# compares what it prints.
run() {
  local program=$1 expected=$2 output
  shift 2
  output=$("${emulator[@]}" "${program}" "$@" 2>&1) || fail "${program} $* exited with $?: ${output}"
  [[ "${output}" == "${expected}" ]] || fail "${program} $* printed: ${output}"
}

# consume SYSROOT LIBDIR NAME: builds the example both ways against SYSROOT
# and runs it with the old reader and with the one that takes a path.
consume() {
  local sysroot=$1 libdir=$2 name=$3
  local with_cmake=${work}/${name}-cmake with_pkg_config=${work}/${name}-pkg-config
  local configured=${work}/${name}-configure.log
  if ((${#cross[@]})); then
    # A cross build finds the tree through the toolchain's find root.
    cmake -S "${example}" -B "${with_cmake}" -G Ninja "${cross[@]}" \
          -DCMAKE_FIND_ROOT_PATH="${sysroot}" >"${configured}" 2>&1 ||
      { cat "${configured}" >&2; fail "${name}: configuring the example"; }
  else
    cmake -S "${example}" -B "${with_cmake}" -G Ninja -DCMAKE_PREFIX_PATH="${sysroot}/usr" \
          >"${configured}" 2>&1 || { cat "${configured}" >&2; fail "${name}: configuring"; }
  fi
  grep -qF -- "-- CpldParam ${version}, profile ${profile}" "${configured}" ||
    fail "${name}: the CMake package's version or CpldParam_PROFILE_FILE"
  quiet cmake --build "${with_cmake}"

  mkdir -p "${with_pkg_config}"
  PKG_CONFIG_LIBDIR="${sysroot}/usr/${libdir}/pkgconfig" \
    quiet make -C "${with_pkg_config}" -f "${example}/Makefile" SRC_DIR="${example}" CXX="${cxx}" \
    CC="${cc}" CFLAGS="-O2 -pedantic -Wall -Wextra -Werror"

  # A plugin: the archive links into a shared object too.
  printf '#include "param_store/cpld_param.h"\nint PluginLed() { CPLDParam t{}; return ReadCPLDParam(&t) == 0 ? static_cast<int>(t[ARG_MODULE_LED]) : -1; }\n' |
    PKG_CONFIG_LIBDIR="${sysroot}/usr/${libdir}/pkgconfig" quiet sh -c \
      "\"${cxx}\" -std=c++17 -fPIC -shared -x c++ - \$(pkg-config --cflags --libs cpld_param) -o \"${work}/${name}-plugin.so\""

  local program needed
  for program in "${with_cmake}/profile_reader" "${with_pkg_config}/profile_reader" \
                 "${with_cmake}/profile_reader_c" "${with_pkg_config}/profile_reader_c"; do
    run "${program}" $'platform 1\nlens 0x00000001\nled 2'
    run "${program}" $'serialNum 1\nplatform 1\nlens 0x00000001\nled 2' "${profile}"
  done
  # The C program runs on the C library alone.
  for program in "${with_cmake}/profile_reader_c" "${with_pkg_config}/profile_reader_c"; do
    needed=$(readelf -d "${program}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    [[ "${needed}" != *libstdc++* && "${needed}" != *libgcc_s* ]] ||
      fail "${name}: ${program} needs the C++ runtime: ${needed}"
  done
  # The update call changes one value and keeps the rest.
  cp "${profile}" "${profile}.before"
  run "${with_cmake}/profile_reader" $'serialNum 1\nplatform 1\nlens 0x00000001\nled 3' \
      "${profile}" 3
  run "${with_pkg_config}/profile_reader" $'serialNum 1\nplatform 1\nlens 0x00000001\nled 2' \
      "${profile}" 2
  cmp -s "${profile}" "${profile}.before" || fail "${name}: the update changed more than the LED"
  run "${with_pkg_config}/profile_reader_c" $'serialNum 1\nplatform 1\nlens 0x00000001\nled 3' \
      "${profile}" 3
  run "${with_cmake}/profile_reader_c" $'serialNum 1\nplatform 1\nlens 0x00000001\nled 2' \
      "${profile}" 2
  cmp -s "${profile}" "${profile}.before" || fail "${name}: the C update changed more than the LED"
  rm "${profile}.before"
  # A profile that cannot be read is the store's one line and a failure.
  mv "${profile}" "${profile}.away"
  local output status
  for arg in "" "${work}/missing.conf"; do
    if output=$("${emulator[@]}" "${with_cmake}/profile_reader" ${arg:+"${arg}"} 2>&1); then
      fail "profile_reader ${arg} succeeded without a profile"
    fi
    [[ "${output}" == "open ${arg:-${profile}} failed!" ]] || fail "profile_reader printed: ${output}"
    # The C program tells a missing profile by errno, and routes the line.
    status=0
    output=$("${emulator[@]}" "${with_pkg_config}/profile_reader_c" ${arg:+"${arg}"} 2>&1) || status=$?
    [[ "${status}" == 3 && "${output}" == "profile_reader: open ${arg:-${profile}} failed!" ]] ||
      fail "profile_reader_c ${arg} exited with ${status}: ${output}"
  done
  mv "${profile}.away" "${profile}"
}

# The manual pages: no warning from groff, at its strictest.
for page in "${src}"/man/*.[0-9]; do
  warnings=$(groff -ww -z -t -man "${page}" 2>&1) || fail "groff failed on ${page}: ${warnings}"
  [[ -z "${warnings}" ]] || fail "${page}: ${warnings}"
done

installed default bin lib
consume "${work}/default-sysroot" lib installed
mv "${work}/default-sysroot" "${work}/moved-sysroot"
consume "${work}/moved-sysroot" lib moved

# A firmware build system's layout: only the install step changes.
multiarch=lib/${triple}
quiet cmake -S "${src}" -B "${work}/build" -DCMAKE_INSTALL_BINDIR=sbin \
      -DCMAKE_INSTALL_LIBDIR="${multiarch}"
installed multiarch sbin "${multiarch}"
consume "${work}/multiarch-sysroot" "${multiarch}" multiarch
mv "${work}/multiarch-sysroot" "${work}/moved-multiarch-sysroot"
consume "${work}/moved-multiarch-sysroot" "${multiarch}" moved-multiarch
echo "package ${version}: CMake package and pkg-config, two layouts, installed and moved: passed"
