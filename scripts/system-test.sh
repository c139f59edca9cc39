#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shipped ARM programs on the camera's kind of kernel: a full-system ARM
# guest (qemu-system-arm, Debian's armmp kernel, busybox) with /param on ext4
# (a virtio disk backed by a file here) and on UBIFS (a simulated NAND).
# A clean run on each must print the golden stdout and write the golden file.
# Then power-cut campaigns: before each run /param holds no profile, a
# shorter, a same-size or a longer one; the run is cut at a varied moment
# (ext4: sysrq b, then a new boot; UBIFS: its own power-cut emulation, then an
# unmount and a mount); and what is left must be the old profile, the new one,
# or one that cpld_show does not pass (and, since the writer stages and
# renames, only the old or the new one); the new one whenever the tool had
# exited 0 before the cut.
#
#   system-test.sh [--cuts N] [--seed S]     N cuts on each file system (default 4)
#
# The guest is built from Debian packages and cached in build/system-test.
# The last line counts the outcomes; the status is non-zero when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

cuts=4
seed=1
while (($#)); do
  case "$1" in
    --cuts) cuts=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "usage: system-test.sh [--cuts N] [--seed S]" >&2; exit 2 ;;
  esac
done

cache=${src}/build/system-test
mkdir -p "${cache}"
log() { echo "system-test: $*"; }

# ---- The guest's parts, from Debian's armhf packages -----------------------
debs=${cache}/debs
if [[ ! -f "${debs}/done" ]]; then
  rm -rf "${debs}" && mkdir -p "${debs}/kernel" "${debs}/busybox"
  log "downloading the armhf kernel and busybox"
  kernel_package=$(apt-cache depends linux-image-armmp:armhf |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
  (cd "${debs}" && apt-get download -q "${kernel_package}:armhf" busybox-static:armhf) >/dev/null 2>&1 ||
    { echo "apt-get download failed (run scripts/install-deps.sh as root)" >&2; exit 1; }
  dpkg-deb -x "${debs}"/linux-image-*.deb "${debs}/kernel"
  dpkg-deb -x "${debs}"/busybox-static_*.deb "${debs}/busybox"
  touch "${debs}/done"
fi
vmlinuz=$(ls "${debs}"/kernel/boot/vmlinuz-*)
modules=$(ls -d "${debs}"/kernel/lib/modules/*)/kernel

# ---- The programs, as shipped ------------------------------------------------
cmake --preset device >/dev/null
cmake --build --preset device >/dev/null
rm -rf "${cache}/stage"
cmake --install build/device --prefix "${cache}/stage" --component Runtime --strip >/dev/null
arm-linux-gnueabihf-g++ -std=c++17 -O2 -Wall -Wextra -static \
  -o "${cache}/ubi_mkvol" system_test/ubi_mkvol.cc

# ---- The profiles --------------------------------------------------------------
le32() {
  local v=$(($1 & 0xffffffff))
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' \
    $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))"
}
zeros() { head -c "$1" /dev/zero; }
# profile SERIAL SLOT VALUE [SLOT VALUE]...
profile() {
  local serial=$1; shift
  zeros 4; le32 "${serial}"; zeros 8; le32 $(($# / 2)); zeros 44
  while (($#)); do le32 "$1"; zeros 12; le32 "$2"; zeros 12; shift 2; done
}

root=${cache}/root
rm -rf "${root}"
mkdir -p "${root}"/{bin,lib/modules,proc,sys,dev,param,data,tmp}
cp "${debs}/busybox/bin/busybox" "${cache}/ubi_mkvol" "${cache}"/stage/bin/* "${root}/bin/"
cp /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 /usr/arm-linux-gnueabihf/lib/libc.so.6 "${root}/lib/"
for module in drivers/virtio/virtio_mmio drivers/block/virtio_blk lib/crc16 fs/mbcache \
              fs/jbd2/jbd2 crypto/crc32c_generic lib/libcrc32c fs/ext4/ext4 \
              drivers/mtd/nand/raw/nandsim drivers/mtd/ubi/ubi lib/zstd/zstd_compress \
              crypto/zstd crypto/deflate fs/ubifs/ubifs; do
  cp "${modules}/${module}.ko" "${root}/lib/modules/"
done
cp system_test/guest-init.sh "${root}/init"
chmod +x "${root}/init"
echo "2 5 4 1 2 1 4 1 2 1 1" > "${root}/data/answers"
cp setup/testdata/example_stdout.txt "${root}/data/golden_stdout"
cp param_store/testdata/example_profile.conf "${root}/data/new.conf"
# The old profiles: fewer, as many and more records than the new one (10).
profile 7 1 3 2 3 3 5 4 1 5 1 > "${root}/data/old-shorter.conf"
profile 0 1 2 2 3 3 5 4 1 5 1 6 1 7 2 8 3 9 1 13 2 > "${root}/data/old-same.conf"
profile 5 1 3 2 3 3 9 4 5 5 2 6 2 7 1 8 3 9 3 13 1 \
          20 1 21 2 22 3 23 4 24 5 25 6 26 7 27 8 28 9 29 10 > "${root}/data/old-longer.conf"
(cd "${root}" && find . | cpio -o -H newc --quiet | gzip -1) > "${cache}/initrd.gz"

# ---- Booting -------------------------------------------------------------------
# boot LOG ARGS...: one boot of the guest, its console in LOG.
boot() {
  local console=$1; shift
  local disk=()
  [[ -f "${cache}/ext4.img" ]] &&
    disk=(-drive "if=none,file=${cache}/ext4.img,format=raw,id=d0" -device virtio-blk-device,drive=d0)
  timeout 600 qemu-system-arm -M virt -cpu cortex-a15 -m 256 -nographic -no-reboot -net none \
    -kernel "${vmlinuz}" -initrd "${cache}/initrd.gz" -append "console=ttyAMA0 quiet $*" \
    "${disk[@]}" </dev/null >"${console}" 2>&1 || true
  tr -d '\r' <"${console}" | sed -n 's/^\(\[[^]]*\] \)\{0,1\}cpld: //p'
}

failures=0
check() { log "FAILED: $*"; failures=$((failures + 1)); }
declare -A counts
count() { counts[$1,$2]=$((${counts[$1,$2]:-0} + 1)); }

# judge FS STATE OUTCOME TOOL_EXIT: the invariant for one cut. The format
# alone allows a profile that cpld_show does not pass; the staged writer
# leaves the old profile or the new one, whole, so that is checked too.
judge() {
  local fs=$1 state=$2 outcome=$3 tool_exit=$4
  case "${outcome}" in
    old|new) count "${fs}" "${outcome}" ;;
    unreadable|flagged)
      count "${fs}" "${outcome}"
      check "${fs} over ${state}: the profile is ${outcome}, neither the old nor the new one" ;;
    *) check "${fs} over ${state}: the profile passes as clean but is neither the old nor the new one" ;;
  esac
  if [[ "${tool_exit}" == 0 && "${outcome}" != new ]]; then
    check "${fs} over ${state}: the tool had exited 0, but the profile is ${outcome}"
  fi
}

states=(none shorter same longer)
RANDOM=${seed}

# ext4: each boot classifies what the previous boot's cut left, then cuts the next run.
rm -f "${cache}/ext4.img"
truncate -s 32M "${cache}/ext4.img"
mkfs.ext4 -q -F "${cache}/ext4.img"
check_state=""
tool_exit=""
for ((i = 0; i <= cuts; i++)); do
  args=(cpld.fs=ext4)
  [[ -n "${check_state}" ]] && args+=("cpld.check=${check_state}")
  next_state=""
  if ((i < cuts)); then
    # The cut lands within 1.2 times a clean run's time from the tool's
    # start, which the guest measures: cut i at a random point of the i-th of
    # as many equal slices, so that even a short campaign cuts early and late.
    next_state=${states[i % 4]}
    args+=("cpld.next=${next_state}" "cpld.at=$(( (1000 * i + RANDOM % 1000) / cuts ))")
  fi
  report=$(boot "${cache}/ext4-boot-${i}.log" "${args[@]}")
  grep -q '^FAIL' <<<"${report}" && check "ext4 boot ${i}: $(grep '^FAIL' <<<"${report}")"
  clean=$(sed -n 's/^CLEAN ext4 //p' <<<"${report}")
  [[ "${clean}" == ok ]] || check "ext4 boot ${i}, clean run: ${clean:-no report}"
  if [[ -n "${check_state}" ]]; then
    outcome=$(sed -n "s/^OUTCOME ext4 ${check_state} //p" <<<"${report}")
    judge ext4 "${check_state}" "${outcome:-missing}" "${tool_exit}"
  fi
  tool_exit=$(sed -n 's/^TOOL-EXIT //p' <<<"${report}")
  check_state=${next_state}
done
rm -f "${cache}/ext4.img"

# UBIFS: one boot; the guest cuts, unmounts and mounts for each run.
report=$(boot "${cache}/ubifs-boot.log" cpld.fs=ubifs "cpld.cuts=${cuts}" "cpld.seed=${seed}")
grep -q '^FAIL' <<<"${report}" && check "ubifs: $(grep '^FAIL' <<<"${report}")"
clean=$(sed -n 's/^CLEAN ubifs //p' <<<"${report}")
[[ "${clean}" == ok ]] || check "ubifs clean run: ${clean:-no report}"
ubifs_cuts=0
tool_exit=""
while read -r kind a b c; do
  case "${kind}" in
    TOOL-EXIT) tool_exit=${a} ;;
    OUTCOME) judge ubifs "${b}" "${c}" "${tool_exit}"; ubifs_cuts=$((ubifs_cuts + 1)) ;;
  esac
done < <(grep -E '^(TOOL-EXIT|OUTCOME) ' <<<"${report}")
((ubifs_cuts == cuts)) || check "ubifs: ${ubifs_cuts} of ${cuts} cuts reported"

n() { echo "${counts[$1,$2]:-0}"; }
total() { echo $(( $(n "$1" old) + $(n "$1" new) + $(n "$1" unreadable) + $(n "$1" flagged) )); }
((failures == 0)) || log "${failures} check(s) failed; consoles in ${cache}"
echo "power cuts: $(total ext4) ext4 ($(n ext4 old) old, $(n ext4 new) new, $(n ext4 unreadable) unreadable, $(n ext4 flagged) flagged), $(total ubifs) ubifs ($(n ubifs old) old, $(n ubifs new) new, $(n ubifs unreadable) unreadable, $(n ubifs flagged) flagged)"
((failures == 0))
