#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The musl flavour and the static build, end to end under qemu-arm: both
# programs built against musl (the musl preset, run with musl's loader) and as
# static PIEs (the device-static preset, run with no sysroot at all) must do
# exactly what the same programs built for this host against glibc do, byte
# for byte: the dialogue, keyed writes and their refusals, the viewer's forms,
# --expect, a write beside a busy holder. The store installed for musl builds
# the C example and a C program with two writing threads and a SIGALRM timer
# of its own, dynamic and static, which run beside a busy holder too.
# GoogleTest's binaries would need a libstdc++ built for musl: this script,
# run by the test command, drives the musl programs instead.
#
#   musl-test.sh WORK_DIR
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "$1")  # the builds below run in other directories
rm -rf "${work}"
mkdir -p "${work}"
cd "${src}"

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
quiet() { "$@" >"${work}/last.log" 2>&1 || { cat "${work}/last.log"; echo "musl-test: $* failed"; exit 1; }; }

# The programs: for this host (the reference), against musl, and static.
quiet cmake -S . -B "${work}/reference" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF
quiet cmake --build "${work}/reference"
for preset in musl device-static; do
  quiet cmake --preset "${preset}"
  quiet cmake --build --preset "${preset}"
done
reference=("${work}/reference")
declare -A run_with=(
  [musl]="qemu-arm -L /"
  [static]="qemu-arm"
)
declare -A tree=([musl]=build/musl [static]=build/device-static)

# A builder's own flags keep the build on musl: its loader, its libc.
own_flags=${work}/musl-own-flags
quiet cmake -S . -B "${own_flags}" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="${src}/cmake/toolchains/arm-linux-musleabihf.cmake" \
  -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_EXE_LINKER_FLAGS=-Wl,-O1
quiet cmake --build "${own_flags}" --target cpld_setup
if readelf -l "${own_flags}/setup/cpld_setup" | grep -q 'interpreter: /lib/ld-musl-armhf.so.1' &&
   readelf -d "${own_flags}/setup/cpld_setup" | grep NEEDED | grep -q '\[libc.so\]' &&
   grep -q -- '-nostdinc .*-O1' "${own_flags}/CMakeCache.txt"; then
  pass
else
  fail "a build given its own CMAKE_C_FLAGS, CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS left musl"
fi

# The static programs need nothing: no NEEDED entry, no interpreter.
for program in setup/cpld_setup show/cpld_show; do
  if readelf -d "build/device-static/${program}" | grep -q NEEDED ||
     readelf -l "build/device-static/${program}" | grep -q INTERP; then
    fail "static ${program} needs a loader or a library"
  else
    pass
  fi
done

profile=${work}/CPLD.conf
answers="2 5 4 1 2 1 4 1 2 1 1"

# run FLAVOUR PROGRAM INPUT ARGS...: runs setup/cpld_setup or show/cpld_show
# of FLAVOUR (reference, musl, static) on the profile, INPUT (or the file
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
# file, or "none"), the reference and each musl flavour run alike; the
# reference must exit with STATUS, and the others match it in every byte.
same() {
  local name=$1 status=$2 start=$3
  shift 3
  local flavour part
  for flavour in reference musl static; do
    rm -f "${profile}" "${profile}.new"
    [[ "${start}" == none ]] || cp "${start}" "${profile}"
    run "${flavour}" "$@"
  done
  [[ "$(cat "${work}/reference.status")" == "${status}" ]] ||
    fail "${name}: glibc's run exited $(cat "${work}/reference.status"), not ${status}"
  for flavour in musl static; do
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
cmp -s "${work}/musl.out" setup/testdata/example_stdout.txt && pass || fail "dialogue: not the golden summary"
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
for flavour in musl static; do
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

# The store installed for musl: the C example and the two-writer program,
# linked dynamically and statically.
stage=${work}/musl-sysroot
quiet cmake --install build/musl --prefix "${stage}/usr" --component Development
for linking in dynamic static; do
  flags=()
  # The builder's own linker flags go after the toolchain's.
  [[ "${linking}" == static ]] && flags=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON
    "-DCMAKE_EXE_LINKER_FLAGS=-static-pie")
  for project in examples/profile_reader system_test/two_writers; do
    out=${work}/$(basename "${project}")-${linking}
    quiet cmake -S "${project}" -B "${out}" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="${src}/cmake/toolchains/arm-linux-musleabihf.cmake" \
      -DCMAKE_FIND_ROOT_PATH="${stage}" "${flags[@]}"
    quiet cmake --build "${out}"
  done
  emulator=(qemu-arm -L /)
  [[ "${linking}" == static ]] && emulator=(qemu-arm)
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

echo "musl: ${passed} passed, ${failed} failed"
((failed == 0))
