#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every flavour and runs its tests: the workstation build, the same
# under AddressSanitizer and UBSan, the camera's 32-bit ARM build and a
# big-endian MIPS build under qemu-user, and bounded fuzzing runs; the
# README's examples as written; then the device binaries' size and hardening,
# glibc, musl and static; the programs against musl and against uClibc-ng,
# dynamic and static, end to end under qemu-arm; every target built with the
# oldest compilers kept (GCC 11, Clang 13); then the shipped ARM programs in a
# full-system ARM guest, with a short power-cut campaign on ext4 and every
# crash state of the writer on ext4 and on UBIFS.
# Exits non-zero when any of them fails.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
for preset in host asan arm mips fuzz; do
  echo "=== ${preset} ==="
  cmake --workflow --preset "${preset}" || failed+=("${preset}")
done

# The README's examples, as written, against the workstation build.
echo "=== readme ==="
bash scripts/readme-test.sh || failed+=(readme)

# The device binaries must stay hardened, need only the C library and keep
# within their budgets (36 KiB for cpld_setup, 32 KiB for cpld_show).
echo "=== footprint ==="
bash bench/footprint.sh || failed+=(footprint)

# The programs against musl and against uClibc-ng (built here from Debian's
# source the first time), dynamic and static, and C programs on the store
# built for each, under qemu-arm: the same bytes as the glibc programs.
for libc in musl uclibc; do
  echo "=== ${libc} ==="
  bash scripts/libc-test.sh "${libc}" "build/${libc}-test" || failed+=("${libc}")
done

# The oldest compilers kept: GCC 11 (host and ARM) and Clang 13, warnings as
# errors, the host unit tests run with each.
echo "=== old compilers ==="
bash scripts/old-compilers-test.sh build/old-compilers || failed+=(old-compilers)

echo "=== system ==="
bash scripts/system-test.sh || failed+=(system)

if ((${#failed[@]})); then
  echo "failed flavours: ${failed[*]}"
  exit 1
fi
echo "every flavour passed: host asan arm mips fuzz readme footprint musl uclibc old-compilers system"
