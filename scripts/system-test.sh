#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shipped ARM programs on the camera's kind of kernel: a full-system ARM
# guest (qemu-system-arm, Debian's armmp kernel, busybox) with /param on ext4
# (a virtio disk backed by a file here) and on UBIFS (a simulated NAND), each
# mounted with its defaults, so that only the tool's own syncs make its
# profile durable. A clean run on each must print the golden stdout and write
# the golden file. Then a power-cut campaign on ext4: before each run /param
# holds no profile, a shorter, a same-size or a longer one; the run goes
# under a cutter (system_test/cpld_cut.cc) that cuts the power (sysrq b, then
# a new boot) after a chosen system call of the writer or a chosen time after
# its exit. What is left must be the old profile or the new one, byte for
# byte, and the new one whenever the tool had exited 0 before the cut. The
# cuts cover every phase of the write: before the first write, during the
# writes, between the rename and the exit, and the seconds after the exit.
#
# A control campaign runs the same way on a writer built from the same
# sources with every sync a no-op: the campaign must catch it (report at
# least one broken promise), or the step fails.
#
# Then every crash state, not a sample, of the writer and of four control
# writers (every sync a no-op; the staging file renamed unsynced; the rename
# left unsynced; the profile rewritten in place), each over each starting
# state, and of the writer over a staging file an earlier cut left, twice
# back to back, and with --set on a volume full of other files: ext4 on a
# device-mapper log-writes target records every write that reaches the disk;
# crash_states (crash_replay/) rebuilds each state a power cut could leave,
# every prefix of the log and the reorderings within each epoch between
# flushes, mounts it and checks the profile. On UBIFS on a simulated NAND,
# kprobe events record every page program and erase from the erased flash
# on; flash_states rebuilds the flash before and after each program and
# erase of each run, and beside them programs and erases cut part-way,
# attaches UBI, mounts UBIFS and checks the profile, then attaches and
# mounts it again (UBIFS's self-checks on) and reads every file on it; and
# for a sample of torn and part-erased states cuts their recovery again.
# Every run of every control must be caught on UBIFS; on ext4 what the file
# system hides is reported. That boot runs beside the ext4 ones.
#
#   system-test.sh [--cuts N] [--control K] [--seed S] [--subsets E] [--sample M]
#                  [--torn T] [--erases R] [--recovery C] [--recovery-states M]
#       N cuts of the real writer on ext4 (default 8), K of the control
#       writer (default 3); every subset of an epoch of at most E writes
#       (default 4) and M drawn from a larger one (default 8); T cut states of
#       each kind beside each NAND program (default 1), R beside each erase
#       (default 6); C states whose recovery is cut again (default 8), M of
#       each recovery's cut states (default 24; 0 for every one)
#
# The guest is built from Debian packages and cached in build/system-test.
# The last line counts the outcomes; the status is non-zero when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

cuts=8
control=3
seed=1
subsets=4
sample=8
torn=1
erases=6
recovery=8
recovery_states=24
while (($#)); do
  case "$1" in
    --cuts) cuts=$2; shift 2 ;;
    --control) control=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --subsets) subsets=$2; shift 2 ;;
    --sample) sample=$2; shift 2 ;;
    --torn) torn=$2; shift 2 ;;
    --erases) erases=$2; shift 2 ;;
    --recovery) recovery=$2; shift 2 ;;
    --recovery-states) recovery_states=$2; shift 2 ;;
    *) echo "usage: system-test.sh [--cuts N] [--control K] [--seed S] [--subsets E] [--sample M] [--torn T] [--erases R] [--recovery C] [--recovery-states M]" >&2
       exit 2 ;;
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
# e2fsck, static, for a second look at each ext4 crash state.
if [[ ! -x "${debs}/e2fsck/sbin/e2fsck.static" ]]; then
  rm -rf "${debs}/e2fsck" && mkdir -p "${debs}/e2fsck"
  (cd "${debs}" && apt-get download -q e2fsck-static:armhf) >/dev/null 2>&1 ||
    { echo "apt-get download failed (run scripts/install-deps.sh as root)" >&2; exit 1; }
  dpkg-deb -x "${debs}"/e2fsck-static_*.deb "${debs}/e2fsck"
fi
vmlinuz=$(ls "${debs}"/kernel/boot/vmlinuz-*)
modules=$(ls -d "${debs}"/kernel/lib/modules/*)/kernel

# ---- The programs, as shipped ------------------------------------------------
cmake --preset device >/dev/null
cmake --build --preset device >/dev/null
rm -rf "${cache}/stage"
cmake --install build/device --prefix "${cache}/stage" --component Runtime --strip >/dev/null
# The static programs, which need nothing of the guest's C library.
cmake --preset device-static >/dev/null
cmake --build --preset device-static >/dev/null
rm -rf "${cache}/static-stage"
cmake --install build/device-static --prefix "${cache}/static-stage" --component Runtime \
  --strip >/dev/null
# The control writers: the same sources, each breaking the write's promise in
# one way (skips-sync is cpld_setup_control). Built here only, never installed.
for kind in skips-sync no-staging-sync no-directory-sync in-place; do
  cmake -S . -B "${cache}/control-${kind}" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="${src}/cmake/toolchains/arm-linux-gnueabihf.cmake" \
    -DCPLD_CONTROL_WRITER="${kind}" >/dev/null 2>&1
  cmake --build "${cache}/control-${kind}" --target cpld_setup >/dev/null
done
for helper in ubi_mkvol cpld_cut dm_log_writes; do
  arm-linux-gnueabihf-g++ -std=c++17 -O2 -Wall -Wextra -static \
    -o "${cache}/${helper}" "system_test/${helper}.cc"
done
# The crash tools as CMake builds them, static: the guest has no libstdc++.
cmake -S . -B "${cache}/crash-tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCPLD_BUILD_CRASH_TOOLS=ON -DCMAKE_EXE_LINKER_FLAGS=-static -DCMAKE_CXX_FLAGS=-Wno-psabi \
  -DCMAKE_TOOLCHAIN_FILE="${src}/cmake/toolchains/arm-linux-gnueabihf.cmake" >/dev/null
cmake --build "${cache}/crash-tools" --target crash_states flash_states >/dev/null
cp "${cache}/crash-tools/crash_replay/crash_states" "${cache}/crash-tools/crash_replay/flash_states" \
  "${cache}/"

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
cp "${debs}/busybox/bin/busybox" "${cache}/ubi_mkvol" "${cache}/cpld_cut" \
  "${cache}/dm_log_writes" "${cache}/crash_states" "${cache}/flash_states" \
  "${cache}"/stage/bin/* "${root}/bin/"
cp "${cache}/control-skips-sync/setup/cpld_setup" "${root}/bin/cpld_setup_control"
for kind in no-staging-sync no-directory-sync in-place; do
  cp "${cache}/control-${kind}/setup/cpld_setup" "${root}/bin/cpld_setup_${kind//-/_}"
done
cp "${cache}/static-stage/bin/cpld_setup" "${root}/bin/cpld_setup_static"
cp "${cache}/static-stage/bin/cpld_show" "${root}/bin/cpld_show_static"
cp "${debs}/e2fsck/sbin/e2fsck.static" "${root}/bin/e2fsck"
cp /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 /usr/arm-linux-gnueabihf/lib/libc.so.6 "${root}/lib/"
for module in drivers/virtio/virtio_mmio drivers/block/virtio_blk lib/crc16 fs/mbcache \
              fs/jbd2/jbd2 crypto/crc32c_generic lib/libcrc32c fs/ext4/ext4 \
              drivers/mtd/nand/raw/nandsim drivers/mtd/ubi/ubi lib/zstd/zstd_compress \
              crypto/zstd crypto/deflate fs/ubifs/ubifs drivers/md/dm-mod \
              drivers/md/dm-log-writes drivers/block/brd; do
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
# The new profile after --set ARG_MODULE_ALARM=1 --set ARG_MODULE_SDCARD=1.
profile 1 1 1 2 3 3 1 4 1 5 2 6 1 7 4 8 2 9 65540 13 1 > "${root}/data/set.conf"
(cd "${root}" && find . | cpio -o -H newc --quiet | gzip -1) > "${cache}/initrd.gz"

# ---- Booting -------------------------------------------------------------------
# boot LOG ARGS...: one boot of the guest, its console in LOG, with the
# disks named in the array disks.
disks=()
boot() {
  local console=$1; shift
  local disk=() i=0 image
  for image in "${disks[@]}"; do
    disk+=(-drive "if=none,file=${image},format=raw,id=d${i}" -device "virtio-blk-device,drive=d${i}")
    i=$((i + 1))
  done
  timeout "${boot_timeout:-$((600 + 10 * (cuts + control)))}" qemu-system-arm -M virt -cpu cortex-a15 -m "${memory:-256}" -nographic -no-reboot -net none \
    -kernel "${vmlinuz}" -initrd "${cache}/initrd.gz" -append "console=ttyAMA0 quiet $*" \
    "${disk[@]}" </dev/null >"${console}" 2>&1 || true
  tr -d '\r' <"${console}" | sed -n 's/^\(\[[^]]*\] \)\{0,1\}cpld: //p'
}

failures=0
check() { log "FAILED: $*"; failures=$((failures + 1)); }
# fields KIND: the name=value fields of the report's first KIND line into f,
# read by name.
declare -A f
fields() { line_fields "$(sed -n "/^$1 /{p;q}" <<<"${report}")"; }
# line_fields LINE: the same, of one line.
line_fields() {
  f=()
  local field words
  read -ra words <<<"$1"
  for field in "${words[@]}"; do [[ "${field}" == *=* ]] && f[${field%%=*}]=${field#*=}; done
  return 0
}
declare -A counts
count() { counts[$1,$2]=$((${counts[$1,$2]:-0} + 1)); }

# judge FS WRITER STATE OUTCOME TOOL_EXIT PHASE: the invariant for one cut.
# The real writer must keep it; the control writer should be caught breaking it.
judge() {
  local fs=$1 writer=$2 state=$3 outcome=$4 tool_exit=$5 phase=${6:-unknown}
  local broken=""
  case "${outcome}" in
    old|new) ;;
    unreadable|flagged) broken="the profile is ${outcome}, neither the old nor the new one" ;;
    *) broken="the profile passes as clean but is neither the old nor the new one" ;;
  esac
  if [[ -z "${broken}" && "${tool_exit}" == 0 && "${outcome}" != new ]]; then
    broken="the tool had exited 0, but the profile is ${outcome}"
  fi
  if [[ "${writer}" == cpld_setup_control ]]; then
    count "${fs}" control
    [[ -n "${broken}" ]] && count "${fs}" caught
    return 0
  fi
  count "${fs}" "${outcome}"
  count "${fs}" "phase-${phase}"
  [[ -n "${broken}" ]] && check "${fs} over ${state}, cut ${phase}: ${broken}"
  return 0
}

states=(none shorter same longer)
runs=()  # writer:cut:of:state, real cuts first, then the control's
for ((i = 0; i < cuts; i++)); do runs+=("cpld_setup:${i}:${cuts}:${states[i % 4]}"); done
for ((i = 0; i < control; i++)); do runs+=("cpld_setup_control:${i}:${control}:${states[i % 4]}"); done

# Every crash state on UBIFS: one boot, beside the ext4 boots (each guest
# has one CPU). About a third of a second a state under TCG.
boot_timeout=$((1200 + 300 * (torn + erases) + 240 * recovery)) memory=512 \
  boot "${cache}/ubifs-boot.log" cpld.fs=ubifs "cpld.torn=${torn}" "cpld.erases=${erases}" \
  "cpld.recovery=${recovery}" "cpld.recovery_states=${recovery_states}" "cpld.seed=${seed}" \
  > "${cache}/ubifs-report" &
ubifs_boot=$!

# ext4: each boot classifies what the previous boot's cut left, then cuts the next run.
rm -f "${cache}/ext4.img"
truncate -s 32M "${cache}/ext4.img"
mkfs.ext4 -q -F "${cache}/ext4.img"
disks=("${cache}/ext4.img")
previous=""
tool_exit=""
phase=""
declare -A contended
for ((b = 0; b <= ${#runs[@]}; b++)); do
  args=(cpld.fs=ext4)
  ((b == 0)) && args+=(cpld.clean=1)
  [[ -n "${previous}" ]] && args+=("cpld.check=${previous##*:}")
  if ((b < ${#runs[@]})); then
    IFS=: read -r writer cut of state <<<"${runs[b]}"
    args+=("cpld.next=${state}" "cpld.writer=${writer}" "cpld.cut=${cut}" "cpld.cuts=${of}"
           "cpld.seed=${seed}")
  fi
  report=$(boot "${cache}/ext4-boot-${b}.log" "${args[@]}")
  grep -q '^FAIL' <<<"${report}" && check "ext4 boot ${b}: $(grep '^FAIL' <<<"${report}")"
  if ((b == 0)); then
    clean=$(sed -n 's/^CLEAN ext4 //p' <<<"${report}")
    [[ "${clean}" == ok ]] || check "ext4 clean run: ${clean:-no report}"
    static=$(sed -n 's/^STATIC ext4 //p' <<<"${report}")
    [[ "${static}" == ok ]] || check "ext4 run of the static programs: ${static:-no report}"
    log "the static programs (musl) on the guest's kernel: ${static:-no report}"
    for setup in cpld_setup cpld_setup_static; do
      contended[${setup}]=$(sed -n "s/^CONTENDED ext4 ${setup} //p" <<<"${report}")
      [[ "${contended[${setup}]}" == ok ]] ||
        check "ext4 contended write of ${setup}: ${contended[${setup}]:-no report}"
    done
  fi
  if [[ -n "${previous}" ]]; then
    outcome=$(sed -n "s/^OUTCOME ext4 ${previous##*:} //p" <<<"${report}")
    judge ext4 "${previous%%:*}" "${previous##*:}" "${outcome:-missing}" "${tool_exit}" "${phase}"
  fi
  tool_exit=$(sed -n 's/^TOOL-EXIT //p' <<<"${report}")
  phase=$(sed -n 's/^CUT \([a-z]*\) .*/\1/p' <<<"${report}")
  previous=""
  ((b < ${#runs[@]})) && previous="${writer}:${state}"
done
rm -f "${cache}/ext4.img"
disks=()

# Every crash state on ext4: a small file system (made with mkfs.ext4's
# defaults for its size) so that each state is quick to write and mount, and
# a log disk; the guest tells them apart by their sizes, and writes each
# state to a RAM disk of its own.
logwrites_disks() {
  for disk in data log scratch; do rm -f "${cache}/logwrites-${disk}.img"; done
  truncate -s 4M "${cache}/logwrites-data.img"
  mkfs.ext4 -q -F "${cache}/logwrites-data.img"
  truncate -s 64M "${cache}/logwrites-log.img"
  disks=("${cache}/logwrites-data.img" "${cache}/logwrites-log.img")
}
# About a quarter of a second a state under TCG; the states grow with E and M.
# The guest's kernel has been seen to hang here, the mount's journal replay
# waiting for ever for a write to a virtio scratch disk (the states are now
# written to a RAM disk); should a task of the replay still block in the
# kernel, it panics the guest (hung_task_panic, after 120 s), which ends the
# boot, and the whole boot is made again, once, on new disks, and reported.
boot_timeout=$((1800 + 16 * (1 << (subsets < 20 ? subsets : 20)) + 80 * sample))
logwrites_hangs=0
for try in 1 2; do
  logwrites_disks
  report=$(boot "${cache}/logwrites-boot.log" cpld.fs=logwrites "cpld.subsets=${subsets}" \
    "cpld.sample=${sample}" "cpld.seed=${seed}" hung_task_panic=1 panic=1)
  grep -q '^CRASH-STATUS ' <<<"${report}" && break
  grep -q 'blocked for more than' "${cache}/logwrites-boot.log" || break
  logwrites_hangs=$((logwrites_hangs + 1))
  log "the guest's kernel hung in the ext4 crash states (try ${try}: $(grep -m 1 'blocked for more than' "${cache}/logwrites-boot.log" | tr -d '\r'))"
  cp "${cache}/logwrites-boot.log" "${cache}/logwrites-boot-hung-${try}.log"
done
unset boot_timeout
disks=()
while read -r line; do check "ext4 crash states: ${line#CRASH-FAIL }"; done < <(grep '^CRASH-FAIL ' <<<"${report}")
grep -q '^FAIL' <<<"${report}" && check "logwrites: $(grep '^FAIL' <<<"${report}")"
fields CRASH-LOOKS
fscked=${f[fscked]:-} ext4_errors=${f[ext4_errors]:-} ext4_warnings=${f[ext4_warnings]:-}
((${fscked:-0} > 0 && ${ext4_errors:-1} == 0)) ||
  check "ext4 crash states: e2fsck -fn ran on ${fscked:-no} states; ${ext4_errors:-no report} ext4 errors logged"
crash_status=$(sed -n 's/^CRASH-STATUS //p' <<<"${report}")
[[ "${crash_status}" == 0 ]] || check "ext4 crash states: crash_states ended with status ${crash_status:-none}"
# The writers: cpld_setup, then the controls, each over the four starting
# states; then cpld_setup's four runs of other workloads.
real_runs_expected=8
atomicity=(cpld_setup_no_staging_sync cpld_setup_no_directory_sync cpld_setup_in_place)
declare -A what=([cpld_setup_no_staging_sync]="no staging sync"
                 [cpld_setup_no_directory_sync]="no directory sync"
                 [cpld_setup_in_place]="in place")
declare -A runs_of caught_of
# control_line FS: the atomicity controls' line for FS, and whether every run
# of each was caught (status 0). A writer counts as caught when every run was.
control_line() {
  local fs=$1 caught=0 missed=() writer
  for writer in "${atomicity[@]}"; do
    if ((${runs_of[${fs},${writer}]:-0} == 4 && ${caught_of[${fs},${writer}]:-0} == 4)); then
      caught=$((caught + 1))
    else
      missed+=("${what[${writer}]} in ${caught_of[${fs},${writer}]:-0} of ${runs_of[${fs},${writer}]:-0} runs${hides[${fs},${writer}]:+ (${hides[${fs},${writer}]})}")
    fi
  done
  local line="control: ${fs} atomicity caught ${caught} of 3 writers (no staging sync, no directory sync, in place)"
  if ((caught == 3)); then
    echo "${line}, every run"
  else
    local joined="" part
    for part in "${missed[@]}"; do joined+="${joined:+; }${part}"; done
    echo "${line}; caught ${joined}"
  fi
  ((caught == 3))
}
# What ext4 hides from a control: with auto_da_alloc it writes the data of a
# file renamed over another before the journal commit that holds the rename,
# and data=ordered commits a truncation with the data written after it.
declare -A hides=(
  [ext4,cpld_setup_no_staging_sync]="ext4 writes a file renamed over another before the rename commits: only a first profile is caught"
  [ext4,cpld_setup_in_place]="ext4 commits the truncation together with the new data, written first"
  [ext4,cpld_setup_no_directory_sync]="the rename sits in the journal until a later commit")

crash_total=0 prefixes=0 reordered=0 olds=0 news=0 others=0
control_caught=0 control_runs=0 real_runs=0
while read -r line; do
  line_fields "${line}"
  key=${f[run]:-} writer=${f[writer]:-} old=${f[old]:-} n=${f[checked]:-0} p=${f[prefixes]:-0}
  r=${f[reordered]:-0} o=${f[olds]:-0} nw=${f[news]:-0} ot=${f[others]:-0}
  caught=${f[caught]:-0} planned=${f[planned]:-0}
  ((n > 0 && n == p + r && n == o + nw + ot)) ||
    check "ext4 crash states: run ${key} (${writer} over ${old}) counts do not add up: ${n} ${p} ${r} ${o} ${nw} ${ot}"
  [[ "${writer}" != cpld_setup ]] || ((n == planned)) ||
    check "ext4 crash states: run ${key} (${writer} over ${old}): ${n} of ${planned} states checked"
  if [[ "${writer}" == cpld_setup ]]; then
    real_runs=$((real_runs + 1))
    crash_total=$((crash_total + n)) prefixes=$((prefixes + p)) reordered=$((reordered + r))
    olds=$((olds + o)) news=$((news + nw)) others=$((others + ot))
  elif [[ "${writer}" == cpld_setup_control ]]; then
    control_runs=$((control_runs + 1)) control_caught=$((control_caught + caught))
  fi
  runs_of[ext4,${writer}]=$((${runs_of[ext4,${writer}]:-0} + 1))
  caught_of[ext4,${writer}]=$((${caught_of[ext4,${writer}]:-0} + caught))
done < <(grep '^CRASH ' <<<"${report}")
((real_runs == real_runs_expected)) || check "ext4 crash states: ${real_runs} of ${real_runs_expected} writer runs reported"
((control_runs == 4)) || check "ext4 crash states: ${control_runs} of 4 control runs reported"
((control_caught == control_runs)) ||
  check "ext4 crash states: the writer that skips its syncs was caught in ${control_caught} of ${control_runs} runs"
for writer in "${atomicity[@]}"; do
  ((${runs_of[ext4,${writer}]:-0} == 4)) ||
    check "ext4 crash states: ${runs_of[ext4,${writer}]:-0} of 4 runs of ${writer} reported"
done

wait "${ubifs_boot}" || true
report=$(cat "${cache}/ubifs-report")
grep -q '^FAIL' <<<"${report}" && check "ubifs: $(grep '^FAIL' <<<"${report}")"
clean=$(sed -n 's/^CLEAN ubifs //p' <<<"${report}")
[[ "${clean}" == ok ]] || check "ubifs clean run: ${clean:-no report}"
while read -r line; do check "ubifs crash states: ${line#FLASH-FAIL }"; done < <(grep '^FLASH-FAIL ' <<<"${report}")
fields NAND-LOG
nand_pages=${f[pages]:-} nand_differ=${f[differ]:-}
((${nand_pages:-0} > 0 && ${nand_differ:-1} == 0)) ||
  check "ubifs: the trace replayed does not match the flash (${nand_differ:-no} of ${nand_pages:-no} pages differ)"
fields NAND-RECORDING
nand_ops=${f[ops]:-} nand_faults=${f[faults]:-}
((${nand_ops:-0} > 0 && ${nand_faults:-1} == 0)) ||
  check "ubifs: the recording has ${nand_faults:-unchecked} faults in ${nand_ops:-no} ops"
fields NAND-MARKS
marks_compared=${f[compared]:-} marks_differ=${f[differ]:-}
marks_expected=$((3 * (real_runs_expected + 16)))
moved=$(grep -c '^NAND-MARK-MOVED ' <<<"${report}" || true)
((${marks_differ:-1} == 0 && ${marks_compared:-0} + moved == marks_expected && ${marks_compared:-0} > 0)) ||
  check "ubifs: at the marks the flash and the trace replayed: ${marks_differ:-no} of ${marks_compared:-no} marks differ, ${moved} of ${marks_expected} moved"
flash_status=$(sed -n 's/^FLASH-STATUS //p' <<<"${report}")
[[ "${flash_status}" == 0 ]] || check "ubifs crash states: flash_states ended with status ${flash_status:-none}"
flash_total=0 flash_prefixes=0 flash_torn=0 flash_erases=0 flash_recovery=0 flash_duplicates=0
flash_olds=0 flash_news=0 flash_others=0 flash_caught=0 flash_control=0 flash_real=0
log_errors=0 log_warnings=0 log_preserved=0 log_scans=0 log_empty=0 log_uncorrectable=0
least_prefixes=0 least_torn=0 least_erases=0 least_recovery=0
while read -r line; do
  line_fields "${line}"
  key=${f[run]:-} writer=${f[writer]:-} old=${f[old]:-} n=${f[checked]:-0} p=${f[prefixes]:-0}
  t=${f[torn]:-0} e=${f[erases]:-0} rc=${f[recovery]:-0} d=${f[duplicates]:-0} o=${f[olds]:-0}
  nw=${f[news]:-0} ot=${f[others]:-0} held=${f[held]:-0} caught=${f[caught]:-0}
  le=${f[log_errors]:-0} lw=${f[log_warnings]:-0} planned=${f[planned]:-0}
  lp=${f[least_prefixes]:-} lt=${f[least_torn]:-} le_=${f[least_erases]:-} lr=${f[least_recovery]:-}
  preserved=${f[preserved]:-} scans=${f[failed_scans]:-} empty=${f[empty_space]:-}
  uncorrectable=${f[uncorrectable]:-}
  # The writer checks every state planned; a control, until it is caught.
  every=$([[ "${writer}" == cpld_setup ]] && echo $((n + d == planned)) || echo 1)
  ((n == p + t + e + rc && n == o + nw + ot && n + d <= planned && every)) ||
    check "ubifs crash states: run ${key} (${writer} over ${old}) counts do not add up: ${n} ${p} ${t} ${e} ${rc} ${d} ${o} ${nw} ${ot} ${planned}"
  log_errors=$((log_errors + le)) log_warnings=$((log_warnings + lw))
  log_preserved=$((log_preserved + ${preserved:-0})) log_scans=$((log_scans + ${scans:-0}))
  log_empty=$((log_empty + ${empty:-0})) log_uncorrectable=$((log_uncorrectable + ${uncorrectable:-0}))
  flash_duplicates=$((flash_duplicates + d))
  runs_of[ubifs,${writer}]=$((${runs_of[ubifs,${writer}]:-0} + 1))
  caught_of[ubifs,${writer}]=$((${caught_of[ubifs,${writer}]:-0} + caught))
  if [[ "${writer}" == cpld_setup ]]; then
    ((held > 0)) || check "ubifs crash states: run ${key}: no state holds the writer's last sync"
    [[ -n "${uncorrectable}" ]] && ((${lp:-0} > 0 && p >= lp && t >= lt && e >= le_ && rc >= lr)) ||
      check "ubifs crash states: run ${key} over ${old} checked fewer states than its recording holds: ${p} ${t} ${e} ${rc} of at least ${lp:-none} ${lt:-none} ${le_:-none} ${lr:-none}"
    least_prefixes=$((least_prefixes + ${lp:-0})) least_torn=$((least_torn + ${lt:-0}))
    least_erases=$((least_erases + ${le_:-0})) least_recovery=$((least_recovery + ${lr:-0}))
    flash_real=$((flash_real + 1))
    flash_total=$((flash_total + n)) flash_prefixes=$((flash_prefixes + p))
    flash_torn=$((flash_torn + t)) flash_erases=$((flash_erases + e)) flash_recovery=$((flash_recovery + rc))
    flash_olds=$((flash_olds + o)) flash_news=$((flash_news + nw)) flash_others=$((flash_others + ot))
  else
    ((caught == 1)) || check "ubifs crash states: run ${key} of ${writer} over ${old} was not caught"
    if [[ "${writer}" == cpld_setup_control ]]; then
      flash_control=$((flash_control + 1)) flash_caught=$((flash_caught + caught))
    fi
  fi
done < <(grep '^FLASH ' <<<"${report}")
((flash_real == real_runs_expected)) || check "ubifs crash states: ${flash_real} of ${real_runs_expected} writer runs reported"
((flash_control == 4)) || check "ubifs crash states: ${flash_control} of 4 control runs reported"
fields FLASH-SECOND-LOOK
looked=${f[looked]:-} changed=${f[changed]:-} self_checks=${f[self_checks]:-}
unmountable=${f[unmountable]:-0}
[[ "${self_checks}" == on ]] &&
  ((${looked:-0} >= flash_total && flash_total > 0 && ${changed:-1} == 0)) ||
  check "ubifs crash states: a second look at ${looked:-no} of ${flash_total} states (${self_checks:-no report}), ${changed:-no report} changed"
fields FLASH-RECOVERIES
recoveries=${f[states]:-}
((${recoveries:-0} == recovery && (flash_recovery > 0 || recovery == 0))) ||
  check "ubifs crash states: the recovery of ${recoveries:-no} of ${recovery} states was cut (${flash_recovery} states)"
fields FLASH-RECOVERY-PLACES
for place in new moved commit erase ubi; do
  declare "at_${place}=${f[at_${place}]:-}" "of_${place}=${f[of_${place}]:-}"
done
[[ -n "${of_ubi:-}" ]] || check "ubifs crash states: no report of where the recoveries' cuts fell"

n() { echo "${counts[$1,$2]:-0}"; }
total() { echo $(( $(n "$1" old) + $(n "$1" new) + $(n "$1" unreadable) + $(n "$1" flagged) )); }
for fs in ext4; do
  echo "coverage: ${fs} $(n "${fs}" phase-before) before the first write, $(n "${fs}" phase-writes) during the writes, $(n "${fs}" phase-rename) between the rename and the exit, $(n "${fs}" phase-exit) after the exit"
  if ((cuts >= 4)); then
    for p in before writes rename exit; do
      (($(n "${fs}" "phase-${p}") > 0)) || check "${fs}: no cut fell in the phase '${p}'"
    done
  fi
  if ((control > 0)); then
    echo "control: ${fs} caught $(n "${fs}" caught) of $(n "${fs}" control) cuts"
    (($(n "${fs}" caught) > 0)) || check "${fs}: the campaign did not catch the writer that skips its syncs"
  fi
done
echo "crash states: ext4 ${crash_total} (${prefixes} prefixes, ${reordered} reordered): ${olds} old, ${news} new, ${others} other"
((logwrites_hangs == 0)) ||
  echo "ext4 crash states: the guest's kernel hung ${logwrites_hangs} time(s), a task blocked in it for 120 s, and the boot was made again"
echo "second look: ext4 ${fscked:-0} states checked by e2fsck -fn after their mount; kernel log: ${ext4_errors:-no report} ext4 errors, ${ext4_warnings:-no report} ext4 warnings and journal lines"
echo "control: ext4 crash states caught ${control_caught} of ${control_runs}"
control_line ext4 || true
echo "crash states: ubifs ${flash_total} (${flash_prefixes} prefixes, ${flash_torn} torn, ${flash_erases} erases, ${flash_recovery} recovery cuts; at least ${least_prefixes}, ${least_torn}, ${least_erases}, ${least_recovery} from the recording; ${flash_duplicates} duplicates skipped): ${flash_olds} old, ${flash_news} new, ${flash_others} other"
echo "recovery cut again: ${recoveries:-0} states, each place in turn: ${at_new:-0} torn among new nodes in UBIFS's main area, ${at_moved:-0} among nodes copied as they were (a garbage collection's move, or UBI's copy of a block), ${at_commit:-0} in its superblock, master, log, LPT or orphan LEBs, ${at_erase:-0} erased part-way, ${at_ubi:-0} in UBI's headers (of ${of_new:-0}, ${of_moved:-0}, ${of_commit:-0}, ${of_erase:-0} and ${of_ubi:-0} such writer's states), $((${recoveries:-0} - ${at_new:-0} - ${at_moved:-0} - ${at_commit:-0} - ${at_erase:-0} - ${at_ubi:-0})) prefixes in the place of one whose recovery wrote nothing"
echo "second look: ${looked:-0} states re-attached and re-mounted with UBIFS's self-checks on, every file read, ${changed:-no report} changed$( ((unmountable == 0)) || echo "; ${unmountable} no longer mount where a cut left the erase of a block of UBIFS's log part-way (UBIFS's own limit: reported, not failed)")"
echo "control: ubifs crash states caught ${flash_caught} of ${flash_control}"
control_line ubifs || check "ubifs: a run of an atomicity control was not caught"
echo "kernel log: ubifs states ${log_errors} UBI/UBIFS errors, ${log_warnings} warnings, ${log_preserved} PEBs corrupted and preserved, ${log_scans} failed scans, ${log_empty} corrupt empty spaces, ${log_uncorrectable} uncorrectable ECC errors (none where no page was cut; an error names a cut block; those that mean damage fail the state)"
((${nand_differ:-1} == 0 && ${nand_faults:-1} == 0)) &&
  echo "ubifs log replay matches the flash: ${nand_pages} pages; the recording: ${nand_ops} ops, every program only clears bits"
((${marks_differ:-1} == 0 && ${marks_compared:-0} > 0)) &&
  echo "ubifs log replay matches the flash at every mark: ${marks_compared} marks$( ((moved == 0)) || echo " (${moved} more changed while marked: not compared)")"
((failures == 0)) || log "${failures} check(s) failed; consoles in ${cache}"
echo "contended write (a holder, the waiter's mark seen in /proc/locks, the waiter stopped and continued, the write landing when it lets go, no mark left): ext4 glibc ${contended[cpld_setup]:-no report}, static musl ${contended[cpld_setup_static]:-no report}"
echo "power cuts: $(total ext4) ext4 ($(n ext4 old) old, $(n ext4 new) new, $(n ext4 unreadable) unreadable, $(n ext4 flagged) flagged)"
((failures == 0))
