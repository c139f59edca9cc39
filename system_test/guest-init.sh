#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the ARM test guest: busybox, the C library, the device build of
# cpld_setup and cpld_show, and the kernel modules for /param on ext4 (a
# virtio disk) or on UBIFS (a simulated NAND). The host's kernel command line
# says what to do:
#   cpld.fs=ext4   cpld.check=STATE cpld.next=STATE cpld.at=PERMILLE
#       one boot of a campaign: classify what the previous boot's cut left
#       over STATE; a clean run; then set up STATE, run the tool and cut the
#       power (sysrq b) at PERMILLE thousandths of 1.2 times the clean run's
#       time after it starts
#   cpld.fs=ubifs  cpld.cuts=N cpld.seed=S
#       a clean run, then N runs under UBIFS's own power-cut emulation, run i
#       cut at a random moment of the i-th of N equal slices of 1.2 times the
#       clean run's time, with an unmount and a mount (UBIFS's recovery) after
#       each
# STATE is the profile /param holds before a run: none, shorter, same, longer.
# Lines for the host start with "cpld:"; a run that can be cut reports its
# exit status through the kernel log, which reaches the console at once.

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

# Runs the tool on the example answers; its stdout goes to $1.
run_tool() { cpld_setup < /data/answers > "$1" 2>/tmp/stderr; }

clean_run() {
  rm -f "${profile}" "${profile}.new"
  start=$(cut -d' ' -f1 /proc/uptime)
  run_tool /tmp/stdout; status=$?
  took=$(awk -v s="${start}" '{ printf "%d", ($1 - s) * 1000000 }' /proc/uptime)
  say "TIMING $1 run took ${took}us"
  result=ok
  [ "${status}" = 0 ] || result="status ${status}: $(cat /tmp/stderr)"
  cmp -s /tmp/stdout /data/golden_stdout || result="${result}, stdout differs"
  cmp -s "${profile}" /data/new.conf || result="${result}, profile differs"
  cpld_show > /dev/null 2>&1 || result="${result}, cpld_show does not pass it"
  say "CLEAN $1 ${result}"
}

put_state() {
  rm -f "${profile}" "${profile}.new"
  [ "$1" = none ] || cp "/data/old-$1.conf" "${profile}"
  sync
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

case "${opt_fs}" in
  ext4)
    for m in virtio_mmio virtio_blk mbcache jbd2 crc32c_generic libcrc32c ext4; do
      load "${m}"
    done
    # sync: each write reaches the disk while the tool runs, so a cut can
    # land between any two of them.
    mount -t ext4 -o sync /dev/vda /param || fail "mount ext4"
    [ -n "${opt_check}" ] && say "OUTCOME ext4 ${opt_check} $(classify "${opt_check}")"
    clean_run ext4
    if [ -n "${opt_next}" ]; then
      put_state "${opt_next}"
      delay=$(( took * opt_at * 12 / 10000 ))
      say "CUT ext4 ${opt_next} after ${delay}us"
      (usleep "${delay}"; echo b > /proc/sysrq-trigger) &
      run_tool /dev/null
      echo "<2>cpld: TOOL-EXIT $?" > /dev/kmsg
      sleep 30
      fail "no power cut"
    fi
    umount /param
    ;;
  ubifs)
    load nandsim id_bytes=0xec,0xa1,0x00,0x15
    load ubi mtd=0
    load ubifs
    ubi=/sys/class/ubi/ubi0
    bytes=$(( $(cat ${ubi}/avail_eraseblocks) * $(cat ${ubi}/eraseblock_size) ))
    ubi_mkvol /dev/ubi0 param "${bytes}" || fail "ubi_mkvol"
    mount -t ubifs -o sync ubi0:param /param || fail "mount ubifs"
    debug=/sys/kernel/debug/ubifs/ubi0_0
    clean_run ubifs
    states="none shorter same longer"
    awk -v seed="${opt_seed}" -v n="${opt_cuts}" -v w="$(( took * 12 / 10 ))" \
      'BEGIN { srand(seed); for (i = 0; i < n; i++) print int((i + rand()) / n * w) }' > /tmp/delays
    i=0
    while read -r delay; do
      set -- ${states}
      shift $(( i % 4 ))
      state=$1
      i=$((i + 1))
      put_state "${state}"
      say "CUT ubifs ${state} after ${delay}us"
      # UBIFS's power-cut emulation may cut any flash write from here on
      # (mostly those of a commit); at the chosen moment the volume is frozen
      # as an error does it: nothing more reaches the flash, and the unmount
      # writes nothing either, so what the write-buffers held is lost.
      echo 1 > "${debug}/tst_recovery"
      (usleep "${delay}"; echo 1 > "${debug}/ro_error") &
      run_tool /dev/null
      say "TOOL-EXIT $? $(cat /tmp/stderr)"
      wait
      umount /param || fail "umount ubifs"
      mount -t ubifs -o sync ubi0:param /param || fail "mount ubifs after a cut"
      say "OUTCOME ubifs ${state} $(classify "${state}")"
    done < /tmp/delays
    umount /param
    ;;
  *) fail "unknown cpld.fs=${opt_fs}" ;;
esac
say "DONE"
finish
