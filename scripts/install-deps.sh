#!/usr/bin/env bash
# Installs, as root, whatever this Debian machine lacks for building and
# testing every flavour; does nothing when all of it is there.
set -euo pipefail

need=()
want() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || need+=("$1"); }
for package in cmake ninja-build g++ googletest make pkg-config \
               g++-arm-linux-gnueabihf g++-mips-linux-gnu qemu-user \
               clang libclang-rt-14-dev; do
  want "$package"
done

if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
