#!/usr/bin/env bash
# Builds every flavour and runs its tests: the workstation build, the same
# under AddressSanitizer and UBSan, the camera's 32-bit ARM build and a
# big-endian MIPS build under qemu-user, and bounded fuzzing runs.
# Exits non-zero when any flavour fails.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
for preset in host asan arm mips fuzz; do
  echo "=== ${preset} ==="
  cmake --workflow --preset "${preset}" || failed+=("${preset}")
done

if ((${#failed[@]})); then
  echo "failed flavours: ${failed[*]}"
  exit 1
fi
echo "every flavour passed: host asan arm mips fuzz"
