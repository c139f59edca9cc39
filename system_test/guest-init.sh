#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the ARM test guest: busybox, the C library, the device build of
# cpld_setup and cpld_show (and their static builds against musl, run once),
# the control writers (cpld_setup_control: the same
# sources with every sync a no-op; cpld_setup_no_staging_sync,
# cpld_setup_no_directory_sync and cpld_setup_in_place, which each break the
# write's atomicity in one way), the cutter (cpld_cut), the crash-state
# tools and the kernel modules for /param on ext4 (a virtio disk) or on UBIFS
# (a simulated NAND),
# each mounted with its defaults, as a camera mounts it. The host's kernel
# command line says what to do:
#   cpld.fs=ext4 [cpld.clean=1] [cpld.check=STATE]
#                [cpld.next=STATE cpld.writer=W cpld.cut=I cpld.cuts=N cpld.seed=S]
#       one boot of a campaign: classify what the previous boot's cut left
#       over STATE; a clean run if asked; then set up STATE, run writer W and
#       cut the power (sysrq b) at the point that cut I of N is planned for
#   cpld.fs=ubifs cpld.torn=T cpld.erases=E cpld.recovery=R cpld.recovery_states=M
#                cpld.seed=S
#       /param on UBIFS on a simulated NAND whose every page program and
#       erase kprobe events record, from the erased flash on: a clean run,
#       then the marked runs below, each mark where the flash is still and
#       with the flash's digests there; the whole trace replayed must equal
#       the flash, and at each mark what the flash held there; then
#       flash_states loads every crash state of each run into a fresh
#       simulated NAND (T cuts of each kind beside each program, E beside
#       each erase), attaches UBI, mounts UBIFS and checks it, and cuts the
#       recovery of R of them again (M of each recovery's cut states)
#   cpld.fs=logwrites cpld.subsets=E cpld.sample=N cpld.seed=S
#       /param on ext4 on a device-mapper log-writes target (a data disk and
#       a log disk): the marked runs below, the log marked before each run
#       (start-K), at its exit (exit-K) and after a sync and an unmount
#       (end-K); then crash_states
#       rebuilds every crash state of each run on a RAM disk and checks it
# STATE is the profile /param holds before a run: none, shorter, same, longer.
# Lines for the host start with "cpld:"; cpld_cut reports the cut and the
# writer's exit status through the kernel log, which reaches the console at
# once, before a reboot.

/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t debugfs debugfs /sys/kernel/debug

say() { echo "cpld: $*"; }
finish() { sync; poweroff -f; }
fail() { say "FAIL $*"; finish; }

for word in $(cat /proc/cmdline); do
  case "${word}" in
    cpld.*=*) key=${word%%=*}; key=${key#cpld.}; eval "opt_${key}=\"${word#*=}\"" ;;
  esac
done

load() { module=$1; shift; insmod "/lib/modules/${module}.ko" "$@" || fail "insmod ${module}"; }
for m in crc16 zstd_compress zstd deflate; do load "${m}"; done

profile=/param/CPLD.conf
controls="cpld_setup_control cpld_setup_no_staging_sync cpld_setup_no_directory_sync cpld_setup_in_place"

# checked_run WORD FS SETUP SHOW: a run of SETUP over no profile, its output
# and profile compared with the golden ones, SHOW passing the profile;
# reported as "WORD FS ok" or what differed.
checked_run() {
  rm -f "${profile}" "${profile}.new"
  "$3" < /data/answers > /tmp/stdout 2>/tmp/stderr; status=$?
  result=ok
  [ "${status}" = 0 ] || result="status ${status}: $(cat /tmp/stderr)"
  cmp -s /tmp/stdout /data/golden_stdout || result="${result}, stdout differs"
  cmp -s "${profile}" /data/new.conf || result="${result}, profile differs"
  "$4" > /dev/null 2>&1 || result="${result}, $4 does not pass it"
  say "$1 $2 ${result}"
}

clean_run() { checked_run CLEAN "$1" cpld_setup cpld_show; }

# The static programs (musl, static PIE), beside the guest's glibc: the same
# run, the same bytes.
static_run() { checked_run STATIC "$1" cpld_setup_static cpld_show_static; }

# contended_run FS SETUP SHOW: another writer holds the lock on /param for a
# second (cpld_cut hold); SETUP --set waits for it, its wait seen by its mark
# in /proc/locks (a read lock on byte 2^30 of the directory); the waiter is
# stopped and continued, as an operator's kill -STOP would, and the wait goes
# on; the write lands once the holder lets go; then no mark is left. Reported
# as "CONTENDED FS SETUP ok" or what went wrong.
contended_run() {
  cp /data/new.conf "${profile}" && sync || fail "putting the new profile in place"
  cpld_cut hold /param 1000 &
  holder=$!
  usleep 200000
  "$2" --set ARG_MODULE_LED=3 > /dev/null 2>/tmp/stderr &
  writer=$!
  seen=no
  for i in $(seq 1 40); do
    if grep -q ' READ .* 1073741824 1073741824' /proc/locks; then seen=yes; break; fi
    usleep 20000
  done
  kill -STOP "${writer}"
  usleep 100000
  kill -CONT "${writer}"
  wait "${writer}"; status=$?
  wait "${holder}"; held=$?
  result=ok
  [ "${held}" = 0 ] || result="the holder could not hold the lock"
  [ "${seen}" = yes ] || result="${result}, no waiter's mark seen in /proc/locks"
  [ "${status}" = 0 ] || result="${result}, status ${status}: $(cat /tmp/stderr)"
  [ "$("$3" --get ARG_MODULE_LED "${profile}")" = 3 ] || result="${result}, the write did not land"
  grep -q ' 1073741824 1073741824' /proc/locks && result="${result}, a mark is left"
  say "CONTENDED $1 $2 ${result#ok, }"
}

put_state() {
  rm -f "${profile}" "${profile}.new"
  [ "$1" = none ] || cp "/data/old-$1.conf" "${profile}" || fail "putting the $1 profile in place"
  sync
}

# marked MARK K WRITER OLD NEW COMMAND...: one run of COMMAND (WRITER's) on
# the answers, marked (MARK TEXT) at its start (start-K) and exit (exit-K);
# adds K:WRITER:OLD[:NEW] to scenarios.
marked() {
  mark=$1 k=$2 writer=$3 old=$4 new=$5
  shift 5
  "${mark}" "start-${k}"
  "$@" < /data/answers > /dev/null 2>/tmp/stderr || fail "$* over ${old}: $(cat /tmp/stderr)"
  "${mark}" "exit-${k}"
  scenarios="${scenarios} ${k}:${writer}:${old}${new:+:${new}}"
}

old_of() { if [ "$1" = none ]; then echo none; else echo "/data/old-$1.conf"; fi; }

# ends MARK K: a sync and an unmount, then the mark end-K.
ends() { sync; umount /param || fail "umount /param"; "$1" "end-$2"; }

# Fills /param with other files of 32 KiB until it is full.
fill() {
  mkdir -p /param/fill
  files=0
  while dd if=/dev/urandom of="/param/fill/${files}" bs=32768 count=1 2>/dev/null; do
    files=$((files + 1))
  done
  sync
  say "FILL ${files} files of 32 KiB"
  # On the flash, the files' digests, each marked as busy_set will keep or
  # remove it, and a mark from which on every state holds them.
  if [ -n "${fill_marker:-}" ]; then
    flash_states digests /param/fill |
      awk -v n="${files}" '{ print $1, $2, ((n - $1) % 2 ? "kept" : "removed") }' \
        > /data/fill.digests && [ -s /data/fill.digests ] || fail "the fill's digests"
    echo fill > "${fill_marker}" || fail "the fill's mark"
  fi
}

# busy_set: every other file of the fill removed, then --set at once: the
# flash's blocks hold as much dirty space as data, and the write needs
# garbage collection and a commit.
busy_set() {
  i=${files}
  while [ "${i}" -ge 0 ]; do rm -f "/param/fill/${i}"; i=$((i - 2)); done
  cpld_setup ${set_args}
}

# marked_runs MARK MOUNT...: runs over each STATE, /param mounted by MOUNT
# before each, marked by MARK, each ended by a sync, an unmount and the mark
# end-K: cpld_setup, then each control writer; then cpld_setup over a
# staging file an earlier cut left, twice back to back (the dialogue, then
# --set at once), and --set on a full volume as other files are removed.
# Leaves the runs, K:WRITER:OLD[:NEW], in scenarios.
marked_runs() {
  mark=$1
  shift
  scenarios=""
  k=0
  for writer in cpld_setup ${controls}; do
    for state in none shorter same longer; do
      "$@" || fail "mounting /param: $*"
      put_state "${state}"
      marked "${mark}" "${k}" "${writer}" "$(old_of "${state}")" "" "${writer}"
      ends "${mark}" "${k}"
      k=$((k + 1))
    done
  done
  set_args="--set ARG_MODULE_ALARM=1 --set ARG_MODULE_SDCARD=1"
  "$@" || fail "mounting /param: $*"
  put_state longer
  head -c 200 /data/new.conf > "${profile}.new" && sync || fail "leaving a staging file"
  marked "${mark}" "${k}" cpld_setup /data/old-longer.conf "" cpld_setup
  ends "${mark}" "${k}"
  k=$((k + 1))
  "$@" || fail "mounting /param: $*"
  put_state shorter
  marked "${mark}" "${k}" cpld_setup /data/old-shorter.conf "" cpld_setup
  "${mark}" "end-${k}"
  k=$((k + 1))
  marked "${mark}" "${k}" cpld_setup /data/new.conf /data/set.conf cpld_setup ${set_args}
  ends "${mark}" "${k}"
  k=$((k + 1))
  "$@" || fail "mounting /param: $*"
  put_state none
  cp /data/new.conf "${profile}" && sync || fail "putting the new profile in place"
  fill
  marked "${mark}" "${k}" cpld_setup /data/new.conf /data/set.conf busy_set
  ends "${mark}" "${k}"
  k=$((k + 1))
}

# What a cut left: the old profile, the new one, or one cpld_show does not pass.
classify() {
  if [ ! -e "${profile}" ] && [ "$1" = none ]; then echo old; return; fi
  if [ "$1" != none ] && cmp -s "${profile}" "/data/old-$1.conf"; then echo old; return; fi
  if cmp -s "${profile}" /data/new.conf; then echo new; return; fi
  cpld_show "${profile}" > /dev/null 2>&1
  case $? in
    2) echo unreadable ;;
    1) echo flagged ;;
    *) echo WRONG ;;
  esac
}

# plan WRITER I N SEED: the cutter's point for cut I of N. The writer's calls
# are counted on a run over no profile: F its first write, R its rename, L its
# last call before the exit. The real writer's cuts cycle through the phases
# (during the writes, after the exit, between the rename and the exit, before
# the first write), each phase's cuts in seeded slices of its span; the
# control writer's all fall in the 1.5 seconds after its exit, where a writer
# that skips its syncs loses the profile it reported.
plan() {
  if [ ! -f "/tmp/calls-$1" ]; then
    rm -f "${profile}" "${profile}.new"
    cpld_cut count "/tmp/calls-$1" "$1" < /data/answers > /dev/null 2>&1 ||
      fail "counting $1's calls"
  fi
  read -r first rename last < "/tmp/calls-$1"
  awk -v writer="$1" -v i="$2" -v n="$3" -v seed="$4" -v F="${first}" -v R="${rename}" \
      -v L="${last}" 'BEGIN {
    srand(seed * 1000 + i)
    if (writer != "cpld_setup") { printf "exit:%d\n", int((i + rand()) / n * 1500); exit }
    split("writes exit rename before writes exit rename writes", pattern, " ")
    phase = pattern[i % 8 + 1]; m = 0; total = 0
    for (j = 0; j < n; j++) if (pattern[j % 8 + 1] == phase) { if (j < i) m++; total++ }
    if (phase == "before") { lo = 1; hi = F - 1 }
    if (phase == "writes") { lo = 0; hi = R - 1 - F }
    if (phase == "rename") { lo = 0; hi = L - R }
    if (phase == "exit") { lo = 0; hi = 3000 }
    printf "%s:%d\n", phase, lo + int((m + rand()) / total * (hi - lo + 1))
  }'
}

# cut_run STATE WRITER MODE ACTION: sets up STATE and runs WRITER under the cutter.
cut_run() {
  put_state "$1"
  say "CUT-PLAN $1 $2 $3"
  cpld_cut "$3" "$4" "$2" < /data/answers > /dev/null 2>/tmp/stderr
}

case "${opt_fs}" in
  ext4)
    for m in virtio_mmio virtio_blk mbcache jbd2 crc32c_generic libcrc32c ext4; do
      load "${m}"
    done
    mount -t ext4 /dev/vda /param || fail "mount ext4"
    [ -n "${opt_check}" ] && say "OUTCOME ext4 ${opt_check} $(classify "${opt_check}")"
    if [ "${opt_clean}" = 1 ]; then
      clean_run ext4
      static_run ext4
      contended_run ext4 cpld_setup cpld_show
      contended_run ext4 cpld_setup_static cpld_show_static
    fi
    if [ -n "${opt_next}" ]; then
      mode=$(plan "${opt_writer}" "${opt_cut}" "${opt_cuts}" "${opt_seed}")
      cut_run "${opt_next}" "${opt_writer}" "${mode}" sysrq
      sleep 30
      fail "no power cut"
    fi
    umount /param
    ;;
  ubifs)
    # The flash's whole history, from erased: kprobe events on the simulated
    # NAND record every page program (its bytes, spare area included) and
    # every erase, in the chip's order (one CPU), with the marks and the
    # return of every fsync.
    tracing=/sys/kernel/debug/tracing
    [ "$(ls -d "${tracing}"/per_cpu/cpu* | wc -l)" = 1 ] || fail "the trace needs one CPU"
    echo 0 > "${tracing}/tracing_on"
    echo 40960 > "${tracing}/buffer_size_kb" || fail "sizing the trace buffer"
    echo 0 > "${tracing}/options/overwrite"  # a lost event is counted as dropped
    [ "$(cat "${tracing}/options/overwrite")" = 0 ] || fail "the trace buffer overwrites"
    load nandsim id_bytes=0xec,0xa1,0x00,0x15 overridesize=6 cache_file=/tmp/nand.cache
    flash_states probes /dev/mtd0 > /tmp/probes || fail "the probes for /dev/mtd0"
    while read -r probe; do
      echo "${probe}" >> "${tracing}/kprobe_events" ||
        fail "kprobe ${probe%% *}: $(tail -n 1 "${tracing}/error_log")"
    done < /tmp/probes
    echo 1 > "${tracing}/events/kprobes/enable"
    echo 1 > "${tracing}/events/syscalls/sys_exit_fsync/enable" || fail "tracing fsync"
    echo 1 > "${tracing}/tracing_on"
    load ubi mtd=0
    load ubifs
    ubi=/sys/class/ubi/ubi0
    bytes=$(( $(cat ${ubi}/avail_eraseblocks) * $(cat ${ubi}/eraseblock_size) ))
    ubi_mkvol /dev/ubi0 param "${bytes}" || fail "ubi_mkvol"
    mount -t ubifs ubi0:param /param || fail "mount ubifs"
    clean_run ubifs
    umount /param
    # Each mark where the flash is still, with the flash's digests there.
    mkdir -p /tmp/marks
    # A writer's exit is marked at once: a write-buffer's timer may fire soon.
    trace_mark() {
      now=""
      case "$1" in exit-*) now=--now ;; esac
      flash_states mark ${now} "$1" /dev/mtd0 /tmp/marks || fail "mark $1"
    }
    fill_marker=${tracing}/trace_marker
    marked_runs trace_mark mount -t ubifs ubi0:param /param
    # UBI's last work lands in the trace too: it is detached before the
    # trace stops.
    rmmod ubifs && rmmod ubi || fail "detaching UBI"
    echo 0 > "${tracing}/tracing_on"
    cat "${tracing}/trace" > /tmp/nand.trace
    stats=${tracing}/per_cpu/cpu0/stats
    grep -qx "overrun: 0" "${stats}" && grep -qx "dropped events: 0" "${stats}" ||
      fail "the trace lost events: $(tr '\n' ' ' < "${stats}")"
    # Each probe hit as often as it fired, and both halves of each page.
    awk '{ hits[$1] = $2; if ($3 != 0) missed = 1 }
         END { exit missed || hits["nand_page_a"] != hits["nand_page_b"] }' \
      "${tracing}/kprobe_profile" || fail "kprobes missed: $(tr '\n' ' ' < "${tracing}/kprobe_profile")"
    echo 0 > "${tracing}/events/kprobes/enable"
    echo 0 > "${tracing}/events/syscalls/sys_exit_fsync/enable"
    echo > "${tracing}/kprobe_events"
    flash_states matches --marks /tmp/marks /tmp/nand.trace /dev/mtd0 ||
      fail "the trace does not replay to the flash"
    rmmod nandsim || fail "rmmod nandsim"
    rm -f /tmp/nand.cache
    load ubi
    load ubifs
    mkdir -p /mnt/state
    flash_states check --torn "${opt_torn}" --erases "${opt_erases}" \
      --recovery "${opt_recovery}" --recovery-states "${opt_recovery_states}" \
      --fill /data/fill.digests --seed "${opt_seed}" /tmp/nand.trace /mnt/state ${scenarios}
    say "FLASH-STATUS $?"
    ;;
  logwrites)
    for m in virtio_mmio virtio_blk mbcache jbd2 crc32c_generic libcrc32c ext4 dm-mod \
             dm-log-writes; do
      load "${m}"
    done
    # The disks by their sizes in sectors: data 4 MiB, log 64 MiB.
    for disk in /sys/block/vd*; do
      case $(cat "${disk}/size") in
        8192) data=/dev/${disk##*/} ;;
        131072) log=/dev/${disk##*/} ;;
      esac
    done
    [ -n "${data}" ] && [ -n "${log}" ] || fail "the two disks are not there"
    # Each state is written to a RAM disk of 5 MiB: its writes complete as
    # they are made. On a virtio disk the mount's journal replay has been
    # seen to wait for ever for a write that qemu never completed.
    load brd rd_nr=1 rd_size=5120
    scratch=/dev/ram0
    [ -b "${scratch}" ] || fail "no RAM disk ${scratch}"
    # The disk before the log: every crash state is this plus logged writes.
    dd if="${data}" of=/tmp/base.img bs=65536 2>/dev/null || fail "copying the base disk"
    logged=$(dm_log_writes create logw "${data}" "${log}") || fail "creating the log-writes target"
    log_mark() { dm_log_writes mark logw "$1" || fail "mark $1"; }
    marked_runs log_mark mount -t ext4 "${logged}" /param
    dm_log_writes remove logw || fail "removing the log-writes target"
    mkdir -p /mnt/state
    crash_states check --every-subset-up-to "${opt_subsets}" --sample "${opt_sample}" \
      --fsck /bin/e2fsck --seed "${opt_seed}" "${log}" /tmp/base.img "${scratch}" /mnt/state \
      ${scenarios}
    say "CRASH-STATUS $?"
    ;;
  *) fail "unknown cpld.fs=${opt_fs}" ;;
esac
say "DONE"
finish
