#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds uClibc-ng for the camera from Debian's uclibc-source, configured by
# cmake/uclibc-ng/arm.config, and installs it with the cross kernel headers
# it needs into a sysroot of its own: DIR/sysroot (lib/ld-uClibc.so.*,
# usr/include, usr/lib). Does nothing when DIR/sysroot was built from this
# script, that configuration and that tarball; two runs at once take turns.
# The uClibc-ng toolchain file runs it, so its presets need no step first.
#
#   build-uclibc-ng.sh DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "$1")
tarball=${CPLD_UCLIBC_NG_TARBALL:-/usr/src/uClibc-ng-1.0.35.tar.xz}
config=${src}/cmake/uclibc-ng/arm.config
kernel_headers=/usr/arm-linux-gnueabihf/include
sysroot=${out}/sysroot

[[ -f "${tarball}" ]] || {
  echo "build-uclibc-ng: ${tarball} is missing: install Debian's uclibc-source (scripts/install-deps.sh)" >&2
  exit 1
}
mkdir -p "$(dirname "${out}")"
exec 9>"${out}.lock"
flock 9
# Built again when the script, the configuration, the tarball or the
# compiler it is built with changes.
built=$(cat "$0" "${config}" <(stat -c '%n %s %Y' "${tarball}"; arm-linux-gnueabihf-gcc --version) |
        sha256sum | cut -d' ' -f1)
[[ "$(cat "${sysroot}/.built" 2>/dev/null)" == "${built}" ]] && exit 0

echo "build-uclibc-ng: building uClibc-ng into ${sysroot} (once; log in ${out}/build.log)" >&2
rm -rf "${out}"
mkdir -p "${sysroot}/usr/include"
log=${out}/build.log
step() { "$@" >>"${log}" 2>&1 || { tail -20 "${log}" >&2; echo "build-uclibc-ng: $* failed (${log})" >&2; exit 1; }; }

# The kernel's headers the C library is built on, copied rather than pointed
# at: glibc's own headers sit beside them under ${kernel_headers}.
step cp -r "${kernel_headers}/linux" "${kernel_headers}/asm" "${kernel_headers}/asm-generic" \
  "${sysroot}/usr/include/"
step tar -xf "${tarball}" -C "${out}"
tree=$(find "${out}" -mindepth 1 -maxdepth 1 -type d -name 'uClibc-ng-*')
[[ -d "${tree}" ]] || { echo "build-uclibc-ng: ${tarball} holds no uClibc-ng-* directory" >&2; exit 1; }

# Its ARM defconfig, then this project's lines, then the defaults that follow.
step make -C "${tree}" ARCH=arm defconfig
options() { grep -E '^[A-Z_0-9]+=|^# [A-Z_0-9]+ is not set$' "${config}"; }
{ options
  echo "KERNEL_HEADERS=\"${sysroot}/usr/include\""; } >>"${tree}/.config"
step make -C "${tree}" ARCH=arm olddefconfig
while IFS= read -r line; do
  grep -qxF -- "${line}" "${tree}/.config" ||
    { echo "build-uclibc-ng: ${config} asks for '${line}', which uClibc-ng's configuration does not keep" >&2; exit 1; }
done < <(options)

step make -C "${tree}" -j"$(nproc)"
step make -C "${tree}" install PREFIX="${sysroot}"
rm -rf "${tree}"
echo "${built}" >"${sysroot}/.built"
