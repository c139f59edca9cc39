#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The device binaries' footprint: builds cpld_setup and cpld_show for the
# camera (32-bit ARM, path /param/CPLD.conf), installs them stripped, and
# prints each one's size, the libraries it needs on the device and the highest
# C library symbol version it asks for; then counts the instructions one whole
# run of the example answers takes on this host (callgrind counts
# instructions, which a busy machine does not disturb) and the system calls
# it makes, and what the writers' lock costs and gives (bench/lock_wait.cc).
# Budget: cpld_setup at most 36 KiB (judging what a whole write replaces with
# the viewer's decoder took it past 32 KiB) and cpld_show at most 32 KiB
# (the prompts, which hold the codes' meanings, and --names took it past
# 28 KiB) stripped; the same
# programs built against musl are reported beside them, and as static PIEs
# (the device-static preset) each at most 80 KiB and needing nothing at all
# (--budget BYTES sets one for both), nothing but the C library needed, and
# hardened: full RELRO (GNU_RELRO with BIND_NOW), PIE, the stack protector,
# FORTIFY's checked calls, and no executable stack; and the C-library symbols
# each imports, each bound at start, counted against a budget too. Fails when
# any is not so; the test command runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A budget=([cpld_setup]=36864 [cpld_show]=32768)
# Each C-library function a program imports costs a lookup on every run, all
# bound at start (full RELRO): no more than these.
declare -A imports_budget=([cpld_setup]=75 [cpld_show]=48)
if [[ "${1:-}" == --budget ]]; then budget=([cpld_setup]=$2 [cpld_show]=$2); fi
answers="2 5 4 1 2 1 4 1 2 1 1"

cmake --preset device >/dev/null
cmake --build --preset device >/dev/null
stage=build/device/stage
rm -rf "${stage}"
cmake --install build/device --prefix "${stage}" --component Runtime --strip >/dev/null

status=0
for program in cpld_setup cpld_show; do
  binary="${stage}/bin/${program}"
  size=$(stat -c %s "${binary}")
  needed=$(arm-linux-gnueabihf-readelf -d "${binary}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  # The oldest C library the camera may have: the highest symbol version needed.
  glibc=$(arm-linux-gnueabihf-readelf -W --dyn-syms "${binary}" | grep -o 'GLIBC_[0-9.]*' | sort -V | tail -n 1)
  imports=$(arm-linux-gnueabihf-nm -D --undefined-only "${binary}" | wc -l)
  echo "${program} (arm-linux-gnueabihf, stripped): ${size} bytes (budget ${budget[${program}]}), ${imports} symbols imported (budget ${imports_budget[${program}]})"
  if ((imports > imports_budget[${program}])); then
    echo "IMPORTS MORE: ${program} ${imports} > ${imports_budget[${program}]} symbols"; status=1
  fi
  echo "${program} needs on the device: ${needed}(highest C library symbol version ${glibc})"
  if ((size > budget[${program}])); then
    echo "OVER BUDGET: ${program} ${size} > ${budget[${program}]} bytes"; status=1
  fi
  # The stack protector's guard lives in the C library's dynamic loader on
  # ARM: the loader is part of the C library.
  if [[ "${needed}" != "libc.so.6 " && "${needed}" != "libc.so.6 ld-linux-armhf.so.3 " ]]; then
    echo "NEEDS MORE THAN THE C LIBRARY: ${program}: ${needed}"; status=1
  fi
  bash scripts/check-hardening.sh arm-linux-gnueabihf-readelf "${binary}" || status=1
done

# Against musl: dynamically linked (the camera's musl), and static PIEs that
# need nothing on the camera.
static_budget=81920
for preset in musl device-static; do
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" >/dev/null
  stage=build/${preset}/stage
  rm -rf "${stage}"
  cmake --install "build/${preset}" --prefix "${stage}" --component Runtime --strip >/dev/null
  for program in cpld_setup cpld_show; do
    binary="${stage}/bin/${program}"
    size=$(stat -c %s "${binary}")
    needed=$(arm-linux-gnueabihf-readelf -d "${binary}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    if [[ "${preset}" == device-static ]]; then
      echo "${program} (arm, musl, static PIE, stripped): ${size} bytes (budget ${static_budget}); needs: ${needed:-nothing}"
      if ((size > static_budget)); then
        echo "OVER BUDGET: static ${program} ${size} > ${static_budget} bytes"; status=1
      fi
      [[ -z "${needed}" ]] || { echo "STATIC ${program} NEEDS ${needed}"; status=1; }
    else
      echo "${program} (arm, musl, dynamic, stripped): ${size} bytes; needs: ${needed}"
      [[ "${needed}" == "libc.so " ]] || { echo "NEEDS MORE THAN musl: ${program}: ${needed}"; status=1; }
    fi
    unstripped=build/${preset}/${program#cpld_}/${program}
    [[ "${program}" == cpld_setup ]] && unstripped=build/${preset}/setup/cpld_setup
    bash scripts/check-hardening.sh --musl arm-linux-gnueabihf-readelf "${unstripped}" || status=1
  done
done

# The same tool for this host, its profile in the build tree.
host_build=build/bench-host
if ! command -v valgrind >/dev/null; then
  echo "one whole run of the example answers on the host: not counted (no valgrind)"
  exit "${status}"
fi
cmake -S . -B "${host_build}" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
      -DCPLD_BUILD_BENCHMARKS=ON -DCPLD_PARAM_FILE="${PWD}/${host_build}/CPLD.conf" >/dev/null
cmake --build "${host_build}" >/dev/null
instructions=$(echo "${answers}" |
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "${host_build}/setup/cpld_setup" 2>&1 >/dev/null |
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
echo "one whole run of the example answers on the host: ${instructions} instructions"
if command -v strace >/dev/null; then
  # Every system call from the program's start to its exit, the exit's own
  # included.
  trace=$(mktemp)
  echo "${answers}" | strace -f -qq -o "${trace}" "${host_build}/setup/cpld_setup" >/dev/null
  echo "one whole run of the example answers on the host: $(grep -vc '^[0-9]* *+++' "${trace}") system calls"
  rm -f "${trace}"
fi
"${host_build}/bench/lock_wait" "${host_build}" || status=1
exit "${status}"
