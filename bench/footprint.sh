#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The device binaries' footprint: builds cpld_setup and cpld_show for the
# camera (32-bit ARM, path /param/CPLD.conf), installs them stripped, and
# prints each one's size, the libraries it needs on the device and the highest
# C library symbol version it asks for; then counts the instructions one whole
# run of the example answers takes on this host (callgrind counts
# instructions, which a busy machine does not disturb).
# Budget: each at most 16 KiB stripped, and nothing but the C library needed.
set -euo pipefail
cd "$(dirname "$0")/.."

budget=16384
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
  echo "${program} (arm-linux-gnueabihf, stripped): ${size} bytes (budget ${budget})"
  echo "${program} needs on the device: ${needed}(highest C library symbol version ${glibc})"
  if ((size > budget)); then echo "OVER BUDGET: ${program} ${size} > ${budget} bytes"; status=1; fi
  if [[ "${needed}" != "libc.so.6 " ]]; then
    echo "NEEDS MORE THAN THE C LIBRARY: ${program}: ${needed}"; status=1
  fi
done

# The same tool for this host, its profile in the build tree.
host_build=build/bench-host
cmake -S . -B "${host_build}" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
      -DCPLD_PARAM_FILE="${PWD}/${host_build}/CPLD.conf" >/dev/null
cmake --build "${host_build}" >/dev/null
instructions=$(echo "${answers}" |
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "${host_build}/setup/cpld_setup" 2>&1 >/dev/null |
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
echo "one whole run of the example answers on the host: ${instructions} instructions"
exit "${status}"
