#!/bin/sh
# Checks of the target guest, run by its init. Each check prints one line
# "TARGET PASS name" or "TARGET FAIL name: reason"; details go to the console before it.
#
# The device root /r is the recorder as the updater sees it: /r/proc holds plain vendor files,
# /r/dev/mtdN are device nodes of the kernel's own nandsim partitions, the userland is the real
# busybox. UPDATE_DEVICE_ROOT=/r makes the updater resolve every device path there.
R=/r
BLK=131072           # erase block of the simulated chip
BAD_MTD=3            # nandsim badblocks=20: block 9 of /dev/mtd3
BAD_OFF=$((9 * BLK))

pass() { echo "TARGET PASS $1"; }
fail() { echo "TARGET FAIL $1: $2"; }

# Runs the updater (or one of its applets) on the device root.
upd() { UPDATE_DEVICE_ROOT=$R PATH=$R/bin:$R/sbin:$R/usr/bin:$R/usr/sbin $R/bin/update "$@"; }

# ff FILE BYTES: a file of erased flash (0xFF bytes).
ff() { dd if=/dev/zero bs=$BLK count=$(($2 / BLK)) 2>/dev/null | tr '\000' '\377' >"$1"; }

# blk DEV N FILE: erase block N of DEV into FILE.
blk() { dd if="$1" of="$3" bs=$BLK skip="$2" count=1 2>/dev/null; }

mtd_size() { cat /sys/class/mtd/mtd$1/size; }

# ---- nandsim: layout 0 on the kernel's MTD layer ----------------------------------------------
check_nandsim() {
  if ! insmod /lib/modules/nandsim.ko first_id_byte=0x20 second_id_byte=0xa1 third_id_byte=0x00 \
      fourth_id_byte=0x15 parts=1,6,4,64,64,836,40,1 badblocks=20; then
    fail nandsim "insmod failed"; return 1
  fi
  cat /proc/mtd
  # Sizes in erase blocks of /dev/mtd1 to /dev/mtd7 (boot loader, environment, configuration,
  # kernel, program, web, backup environment).
  want="1:6 2:4 3:64 4:64 5:836 6:40 7:1"
  for pair in $want; do
    n=${pair%%:*}; blocks=${pair#*:}
    [ -c /dev/mtd$n ] || { fail nandsim "/dev/mtd$n missing"; return 1; }
    size=$(mtd_size $n)
    [ "$size" = $((blocks * BLK)) ] || { fail nandsim "mtd$n is $size bytes, not $((blocks * BLK))"; return 1; }
    [ "$(cat /sys/class/mtd/mtd$n/erasesize)" = $BLK ] || { fail nandsim "mtd$n erase size"; return 1; }
    [ "$(cat /sys/class/mtd/mtd$n/type)" = nand ] || { fail nandsim "mtd$n is not NAND"; return 1; }
  done
  [ "$(cat /sys/class/mtd/mtd$BAD_MTD/bad_blocks)" = 1 ] || { fail nandsim "mtd$BAD_MTD has no bad block"; return 1; }
  pass nandsim
}

# ---- the device root --------------------------------------------------------------------------
check_devroot() {
  mkdir -p $R/proc/rmc $R/dev $R/tmp $R/bin $R/sbin $R/usr/bin $R/usr/sbin $R/var/log \
    $R/var/runtime/log $R/var/devcap $R/sim || { fail devroot "mkdir"; return 1; }
  # Vendor files as plain files; a host-made recorder (opt/data/root) supplies its own.
  if [ -d /opt/data/root ]; then
    cp -a /opt/data/root/. $R/ || { fail devroot "copy of the host-made recorder"; return 1; }
  fi
  [ -f $R/proc/board_type ] || echo "NVR-TEST" >$R/proc/board_type
  [ -f $R/proc/uboot_rev ] || echo "U-Boot 2010.06" >$R/proc/uboot_rev
  [ -f $R/proc/cmdline ] || echo "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=cramfs" >$R/proc/cmdline
  [ -f $R/proc/nvram ] || : >$R/proc/nvram
  : >$R/proc/rmc/test
  cp /proc/mtd $R/proc/mtd
  # The partitions are the kernel's own devices: same major and minor numbers.
  for d in /sys/class/mtd/mtd[0-9]*; do
    name=${d##*/}
    case $name in *ro) continue ;; esac
    rm -f $R/dev/$name $R/dev/.$name.flash
    mknod $R/dev/$name c $(sed 's/:/ /' $d/dev) || { fail devroot "mknod $name"; return 1; }
  done
  for n in null zero urandom; do
    rm -f $R/dev/$n; mknod $R/dev/$n c $(sed 's/:/ /' /sys/class/mem/$n/dev)
  done
  # The real busybox as the userland, without the tools the recorder does not let it run
  # (reboot, poweroff, halt: a stand-in records the call instead).
  cp /bin/busybox $R/bin/busybox.real
  for a in $(busybox --list); do
    case $a in busybox|reboot|poweroff|halt|init|linuxrc) continue ;; esac
    [ -e $R/bin/$a ] || ln -s busybox.real $R/bin/$a
  done
  cat >$R/bin/reboot <<'EOF'
#!/bin/sh
echo "reboot $*" >>/r/sim/journal.log
EOF
  # The system tool host: the flash applets are the updater's own, the rest is busybox.
  cat >$R/bin/busybox <<'EOF'
#!/bin/sh
case "$1" in
  flashcp|flash_eraseall) exec /r/bin/update "$@" ;;
  *) exec /r/bin/busybox.real "$@" ;;
esac
EOF
  chmod 755 $R/bin/reboot $R/bin/busybox
  cp /opt/update/update $R/bin/update || { fail devroot "no updater"; return 1; }
  for t in /opt/tools/*; do
    [ -f "$t" ] && cp "$t" $R/usr/sbin/
  done
  ls -l $R/dev
  pass devroot
}

# ---- the updater starts on the target ---------------------------------------------------------
check_version() {
  out=$(upd -v 2>&1); rc=$?
  echo "$out"
  # The skeleton's entry answers "not yet" until the run control lands.
  [ "$out" = "not yet" ] && { echo "TARGET SKIP version: the updater's entry is not built yet"; return 0; }
  [ $rc = 0 ] || { fail version "update -v exited $rc"; return 1; }
  [ -n "$out" ] || { fail version "update -v printed nothing"; return 1; }
  pass version
}

check_nandsim && check_devroot || exit 1
check_version
