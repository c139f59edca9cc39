#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A C library other than glibc, end to end under qemu-arm: both programs
# built against it, dynamically linked (run with its loader) and static (run
# with no sysroot at all), must do exactly what the same programs built for
# this host against glibc do, byte for byte: the dialogue, keyed writes and
# their refusals, the viewer's forms, --expect, a write beside a busy holder.
# Each must need that library alone (its loader, its libc), the static ones
# nothing. The store installed for it builds the C example and a C program
# with two writing threads and a SIGALRM timer of its own, dynamic and
# static, which run beside a busy holder too. The libraries differ in their
# toolchain file and presets, not in what is checked. GoogleTest's binaries
# would need a libstdc++ built for each: this script drives the programs.
#
#   libc-test.sh musl|uclibc WORK_DIR
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
(($# == 2)) && [[ -n "$2" ]] || { echo "usage: libc-test.sh musl|uclibc WORK_DIR" >&2; exit 2; }
libc=$1
work=$(realpath -m "$2")  # the builds below run in other directories
cd "${src}"

# What each library is: its presets (dynamic, static), its toolchain file,
# how qemu-arm finds its loader and libc, the loader a program names, the
# libraries a program may need, and how a C program of a firmware's links
# statically.
case "${libc}" in
  musl)
    presets=(musl device-static)
    toolchain=cmake/toolchains/arm-linux-musleabihf.cmake
    sysroot=/
    interpreter=/lib/ld-musl-armhf.so.1
    needed='libc.so'
    static_flags=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON "-DCMAKE_EXE_LINKER_FLAGS=-static-pie")
    ;;
  uclibc)
    presets=(uclibc uclibc-static)
    toolchain=cmake/toolchains/arm-linux-uclibcgnueabihf.cmake
    sysroot=${src}/build/uclibc-ng/sysroot
    interpreter=/lib/ld-uClibc.so.0
    needed='libc.so.0|ld-uClibc.so.1'
    static_flags=("-DCMAKE_EXE_LINKER_FLAGS=-static")
    ;;
  *) echo "libc-test: no C library '${libc}': musl or uclibc" >&2; exit 2 ;;
esac
rm -rf "${work}"
mkdir -p "${work}"

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
quiet() { "$@" >"${work}/last.log" 2>&1 || { cat "${work}/last.log"; echo "libc-test (${libc}): $* failed"; exit 1; }; }

# The programs: for this host (the reference), against the library, and
# static.
quiet cmake -S . -B "${work}/reference" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF
quiet cmake --build "${work}/reference"
for preset in "${presets[@]}"; do
  quiet cmake --preset "${preset}"
  quiet cmake --build --preset "${preset}"
done
declare -A run_with=(
  [dynamic]="qemu-arm -L ${sysroot}"
  [static]="qemu-arm"
)
declare -A tree=([dynamic]=build/${presets[0]} [static]=build/${presets[1]})

# needs_only PROGRAM: PROGRAM names the library's loader and needs nothing
# but its libraries (no glibc, no other C library).
needs_only() {
  local program=$1 name
  readelf -lW "${program}" | grep -qF "[Requesting program interpreter: ${interpreter}]" ||
    { echo "${program}: interpreter is not ${interpreter}: $(readelf -lW "${program}" | grep interpreter)"; return 1; }
  for name in $(readelf -dW "${program}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [[ "${name}" =~ ^(${needed})$ ]] || { echo "${program} needs ${name}"; return 1; }
  done
}
for program in setup/cpld_setup show/cpld_show; do
  needs_only "${tree[dynamic]}/${program}" && pass || fail "${program} needs more than ${libc}"
done

# A builder's own flags keep the build on the library: its loader, its libc.
own_flags=${work}/own-flags
quiet cmake -S . -B "${own_flags}" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="${src}/${toolchain}" \
  -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_EXE_LINKER_FLAGS=-Wl,-O1
quiet cmake --build "${own_flags}" --target cpld_setup
if needs_only "${own_flags}/setup/cpld_setup" &&
   grep -q -- '-nostdinc .*-O1' "${own_flags}/CMakeCache.txt"; then
  pass
else
  fail "a build given its own CMAKE_C_FLAGS, CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS left ${libc}"
fi

# The static programs need nothing: no NEEDED entry, no interpreter.
for program in setup/cpld_setup show/cpld_show; do
  if ! readelf -h "${tree[static]}/${program}" >/dev/null ||
     readelf -d "${tree[static]}/${program}" | grep -q NEEDED ||
     readelf -l "${tree[static]}/${program}" | grep -q INTERP; then
    fail "static ${program} needs a loader or a library"
  else
    pass
  fi
done

profile=${work}/CPLD.conf
answers="2 5 4 1 2 1 4 1 2 1 1"

# run FLAVOUR PROGRAM INPUT ARGS...: runs setup/cpld_setup or show/cpld_show
# of FLAVOUR (reference, dynamic, static) on the profile, INPUT (or the file
# named after an @) on its standard input; leaves its standard
# output, standard error, status and profile in ${work}/FLAVOUR.*.
run() {
  local flavour=$1 program=$2 input=$3
  shift 3
  local command
  if [[ "${flavour}" == reference ]]; then
    command=("${work}/reference/${program}")
  else
    read -r -a command <<<"${run_with[${flavour}]}"
    command+=("${tree[${flavour}]}/${program}")
  fi
  local status=0
  if [[ "${input}" == @* ]]; then
    "${command[@]}" "$@" <"${input#@}" >"${work}/${flavour}.out" 2>"${work}/${flavour}.err" ||
      status=$?
  else
    printf '%s' "${input}" | "${command[@]}" "$@" >"${work}/${flavour}.out" 2>"${work}/${flavour}.err" ||
      status=$?
  fi
  echo "${status}" >"${work}/${flavour}.status"
  if [[ -e "${profile}" ]]; then cp "${profile}" "${work}/${flavour}.profile"; else : >"${work}/${flavour}.profile"; fi
}

# same NAME STATUS START PROGRAM INPUT ARGS...: the profile set to START (a
# file, or "none"), the reference and the library's two builds run alike; the
# reference must exit with STATUS, and the others match it in every byte.
same() {
  local name=$1 status=$2 start=$3
  shift 3
  local flavour part
  for flavour in reference dynamic static; do
    rm -f "${profile}" "${profile}.new"
    [[ "${start}" == none ]] || cp "${start}" "${profile}"
    run "${flavour}" "$@"
  done
  [[ "$(cat "${work}/reference.status")" == "${status}" ]] ||
    fail "${name}: glibc's run exited $(cat "${work}/reference.status"), not ${status}"
  for flavour in dynamic static; do
    local differs=()
    for part in out err status profile; do
      cmp -s "${work}/reference.${part}" "${work}/${flavour}.${part}" || differs+=("${part}")
    done
    if ((${#differs[@]})); then
      fail "${name} (${flavour}): ${differs[*]} differ from glibc's"
      diff "${work}/reference.out" "${work}/${flavour}.out" | head -5
      diff "${work}/reference.err" "${work}/${flavour}.err" | head -5
    else
      pass
    fi
  done
}

golden=param_store/testdata/example_profile.conf
values=${work}/led3.values
printf 'serialNum=1\nARG_MODULE_LED=3\n' >"${work}/partial.values"

# The dialogue: prompts, summary and profile; a bad answer.
same dialogue 0 none setup/cpld_setup "${answers}" -p "${profile}"
cmp -s "${work}/dynamic.out" setup/testdata/example_stdout.txt && pass || fail "dialogue: not the golden summary"
same "bad answer" 255 "${golden}" setup/cpld_setup "2 x" -p "${profile}"
same "version" 0 none setup/cpld_setup "" --version
# Keyed writes: --set, --check, a refused value, --values from the viewer.
same "set" 0 "${golden}" setup/cpld_setup "" -p "${profile}" --set ARG_MODULE_LED=3 serialNum=0
same "check" 0 "${golden}" setup/cpld_setup "" -p "${profile}" --check --set ARG_MODULE_APP=2
same "refused value" 2 "${golden}" setup/cpld_setup "" -p "${profile}" --set ARG_MODULE_LED=4
same "no profile to set" 4 none setup/cpld_setup "" -p "${profile}" --set ARG_MODULE_LED=3
"${work}/reference/show/cpld_show" --values "${golden}" >"${work}/golden.values" ||
  fail "glibc's cpld_show --values of the golden profile"
sed 's/^ARG_MODULE_LED=.*/ARG_MODULE_LED=3  # warm white/' "${work}/golden.values" >"${values}"
same "values" 0 none setup/cpld_setup "@${values}" -p "${profile}" --values -
same "usage" 2 none setup/cpld_setup "" --bogus
# A template with overrides; a values file saved as UTF-16.
same "template with overrides" 0 none setup/cpld_setup "@${values}" -p "${profile}" --values - \
  --set ARG_MODULE_APP=2 SLOT_20=7
printf '\xff\xfes\0' >"${work}/utf16.values"
same "utf-16 values" 2 none setup/cpld_setup "" -p "${profile}" --values "${work}/utf16.values"
# The viewer's forms and --expect.
same "report" 0 "${golden}" show/cpld_show "" "${profile}"
same "values form" 0 "${golden}" show/cpld_show "" --values "${profile}"
same "answers form" 0 "${golden}" show/cpld_show "" --answers "${profile}"
same "json" 0 "${golden}" show/cpld_show "" --json "${profile}"
same "get" 0 "${golden}" show/cpld_show "" --get ARG_MODULE_LED "${profile}"
same "several gets" 0 "${golden}" show/cpld_show "" --get ARG_MODULE_LED --get SLOT_20 \
  --get serialNum "${profile}"
same "expect differs" 1 "${golden}" show/cpld_show "" --expect "${work}/partial.values" "${profile}"
same "expect json" 1 "${golden}" show/cpld_show "" --expect "${work}/partial.values" --json "${profile}"
same "expect json, bad values" 2 "${golden}" show/cpld_show "" --expect "${work}/utf16.values" \
  --json "${profile}"
same "standard input" 0 none show/cpld_show "@${golden}" -
same "short profile" 2 "${golden}" show/cpld_show "" "${work}/partial.values"

# Beside a writer that holds the lock for a second: each waits, then writes.
for flavour in dynamic static; do
  cp "${golden}" "${profile}"
  flock "${work}" sleep 1 &
  holder=$!
  sleep 0.2
  start=$(date +%s%N)
  run "${flavour}" setup/cpld_setup "" -p "${profile}" --set ARG_MODULE_LED=3
  waited=$(( ($(date +%s%N) - start) / 1000000 ))
  wait "${holder}"
  if [[ "$(cat "${work}/${flavour}.status")" == 0 && ${waited} -ge 700 ]] &&
     "${work}/reference/show/cpld_show" --get ARG_MODULE_LED "${profile}" | grep -qx 3; then
    pass
  else
    fail "busy holder (${flavour}): status $(cat "${work}/${flavour}.status") after ${waited} ms: $(cat "${work}/${flavour}.err")"
  fi
done

# The store installed for the library: the C example and the two-writer
# program, linked dynamically and statically.
stage=${work}/store-sysroot
quiet cmake --install "${tree[dynamic]}" --prefix "${stage}/usr" --component Development
for linking in dynamic static; do
  flags=()
  # The builder's own linker flags go after the toolchain's.
  [[ "${linking}" == static ]] && flags=("${static_flags[@]}")
  for project in examples/profile_reader system_test/two_writers; do
    out=${work}/$(basename "${project}")-${linking}
    quiet cmake -S "${project}" -B "${out}" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="${src}/${toolchain}" \
      -DCMAKE_FIND_ROOT_PATH="${stage}" "${flags[@]}"
    quiet cmake --build "${out}"
  done
  read -r -a emulator <<<"${run_with[${linking}]}"
  if [[ "${linking}" == dynamic ]]; then
    for program in profile_reader-dynamic/profile_reader_c two_writers-dynamic/two_writers; do
      needs_only "${work}/${program}" && pass || fail "${program} needs more than ${libc}"
    done
  fi
  cp "${golden}" "${profile}"
  output=$("${emulator[@]}" "${work}/profile_reader-${linking}/profile_reader_c" "${profile}" 2>&1)
  [[ "${output}" == $'serialNum 1\nplatform 1\nlens 0x00000001\nled 2' ]] && pass ||
    fail "profile_reader_c (${linking}): ${output}"
  output=$("${emulator[@]}" "${work}/profile_reader-${linking}/profile_reader_c" "${work}/missing.conf" 2>&1)
  [[ "${output}" == "profile_reader: open ${work}/missing.conf failed!" ]] && pass ||
    fail "profile_reader_c (${linking}), no profile: ${output}"
  flock "${work}" sleep 1 &
  holder=$!
  sleep 0.2
  start=$(date +%s%N)
  output=$("${emulator[@]}" "${work}/two_writers-${linking}/two_writers" "${profile}" 2>&1)
  waited=$(( ($(date +%s%N) - start) / 1000000 ))
  wait "${holder}"
  [[ "${output}" == ok && ${waited} -ge 700 ]] && pass ||
    fail "two_writers (${linking}): ${output} after ${waited} ms"
  if [[ "${linking}" == static ]] && readelf -d "${work}/two_writers-static/two_writers" | grep -q NEEDED; then
    fail "the static two_writers needs a library"
  fi
done

echo "${libc}: ${passed} passed, ${failed} failed"
((failed == 0))
