#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, as root, whatever this Debian machine lacks for building and
# testing every flavour and the full-system ARM guest; does nothing when all
# of it is there.
set -euo pipefail

# The guest's kernel and busybox are armhf packages, downloaded by
# scripts/system-test.sh: the package lists must know that architecture.
updated=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "adding the armhf architecture"
  dpkg --add-architecture armhf
  apt-get update -qq
  updated=1
fi

need=()
want() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || need+=("$1"); }
for package in cmake ninja-build g++ googletest make pkg-config \
               g++-arm-linux-gnueabihf g++-mips-linux-gnu qemu-user \
               clang libclang-rt-14-dev \
               qemu-system-arm e2fsprogs cpio groff-base bash-completion \
               musl-dev:armhf util-linux strace nlohmann-json3-dev jq \
               xz-utils uclibc-source g++-11 g++-11-arm-linux-gnueabihf clang-13; do
  want "$package"
done

if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  ((updated)) || apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
