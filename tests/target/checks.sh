#!/bin/sh
# Checks of the target guest, run by its init. Each check prints one line
# "TARGET PASS name" or "TARGET FAIL name: reason"; details go to the console before it. A piece
# a check needs and does not find (a stand-in tool, the host-made data) fails the check.
#
# The device root /r is the recorder as the updater sees it: /r/proc holds plain vendor files,
# /r/dev/mtdN are device nodes of the kernel's own nandsim partitions, the userland is the real
# busybox. UPDATE_DEVICE_ROOT=/r makes the updater resolve every device path there.
R=/r
BLK=131072           # erase block of the simulated chip
PAGE=2048
# Bad erase blocks as "mtdN:block" (nandsim badblocks=20,80,200 counts blocks of the whole chip):
# one each in the configuration, kernel and program partitions.
BAD="3:9 4:5 5:61"

up() { cut -d' ' -f1 /proc/uptime; }
pass() { echo "TARGET PASS $1 (at $(up) s)"; }
fail() { echo "TARGET FAIL $1: $2 (at $(up) s)"; }

# Runs the updater (or one of its applets) on the device root.
upd() { UPDATE_DEVICE_ROOT=$R PATH=$R/bin:$R/sbin:$R/usr/bin:$R/usr/sbin $R/bin/update "$@"; }

# ffs BYTES: erased flash (0xFF bytes) on standard output; ff FILE BYTES: into a file.
ffs() { dd if=/dev/zero bs=$BLK count=$(( ($1 + BLK - 1) / BLK )) 2>/dev/null | tr '\000' '\377' | head -c $1; }
ff() { ffs $2 >"$1"; }

# blk DEV N FILE: erase block N of DEV into FILE.
blk() { dd if="$1" of="$3" bs=$BLK skip="$2" count=1 2>/dev/null; }

mtd_size() { cat /sys/class/mtd/mtd$1/size; }

# bad_of N: the bad block numbers of mtdN.
bad_of() { for e in $BAD; do [ "${e%%:*}" = "$1" ] && echo "${e#*:}"; done; }

# good_blocks N OUT [LIMIT]: the good erase blocks of /dev/mtdN (the first LIMIT of them), in
# order, concatenated into OUT.
good_blocks() {
  : >"$2"
  total=$(( $(mtd_size $1) / BLK )); from=0; left=${3:-$total}
  for b in $(bad_of $1) $total; do
    run=$((b - from)); [ $run -gt $left ] && run=$left
    [ $run -gt 0 ] && dd if=/dev/mtd$1 bs=$BLK skip=$from count=$run 2>/dev/null >>"$2"
    left=$((left - run)); from=$((b + 1))
  done
}

# written_as N FILE: /dev/mtdN holds FILE from its start with the bad blocks skipped, and erased
# flash (0xFF) in the rest of the blocks it reaches and the good block after them. Prints the
# reason when not.
written_as() {
  good_blocks $1 /tmp/actual $(( $(stat -c %s "$2") / BLK + 2 ))
  gsize=$(stat -c %s /tmp/actual); fsize=$(stat -c %s "$2")
  [ $fsize -le $gsize ] || { echo "image of $fsize bytes does not fit into mtd$1"; return 1; }
  { cat "$2"; ffs $((gsize - fsize)); } >/tmp/expected
  cmp /tmp/actual /tmp/expected >/tmp/cmp.out 2>&1 || { echo "mtd$1: $(cat /tmp/cmp.out)"; return 1; }
  rm -f /tmp/actual /tmp/expected
}

# mark_partitions NAME: a marker page at the start of the kernel, program and web partitions
# (erased first), so that any erase or write of an update changes their first block; then their
# first blocks are recorded for partitions_unchanged.
mark_partitions() {
  head -c $PAGE /dev/urandom >/tmp/marker
  for n in 4 5 6; do
    upd flash_eraseall /dev/mtd$n >/dev/null 2>&1 || { fail $1 "erase of mtd$n"; return 1; }
    dd if=/tmp/marker of=/dev/mtd$n bs=$PAGE 2>/dev/null
  done
  first_blocks >/tmp/before
}
# first_blocks: the checksums of the first blocks of the kernel, program and web partitions.
first_blocks() { for n in 4 5 6; do blk /dev/mtd$n 0 /dev/stdout | md5sum; done; }
# partitions_unchanged NAME: the first blocks are as first_blocks recorded them in /tmp/before.
partitions_unchanged() {
  first_blocks >/tmp/after
  cmp -s /tmp/before /tmp/after || { fail $1 "a partition changed"; return 1; }
}

# ---- nandsim: layout 0 on the kernel's MTD layer ----------------------------------------------
load_nandsim() {
  insmod /lib/modules/nandsim.ko first_id_byte=0x20 second_id_byte=0xa1 third_id_byte=0x00 \
    fourth_id_byte=0x15 parts=1,6,4,64,64,836,40,1 badblocks=20,80,200 "$@"
}
check_nandsim() {
  if ! load_nandsim $NANDSIM_OPTS; then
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
  for n in 3 4 5; do
    [ "$(cat /sys/class/mtd/mtd$n/bad_blocks)" = "$(bad_of $n | wc -w)" ] ||
      { fail nandsim "mtd$n has $(cat /sys/class/mtd/mtd$n/bad_blocks) bad blocks"; return 1; }
  done
  pass nandsim
}

# ---- no program of the guest needs a shared library -------------------------------------------
# elf_num FILE OFFSET SIZE: the little-endian unsigned number of SIZE (1, 2 or 4) bytes at OFFSET.
elf_num() { od -An -t u$3 -j $2 -N $3 "$1" | tr -d ' '; }

# elf_kind FILE: "none" (not ELF), "module" (relocatable object: a kernel module), "static"
# (an ARM executable that names no program interpreter and has no dynamic section), or the
# reason it is neither: the kind of program that needs the dynamic loader and shared libraries.
elf_kind() {
  [ "$(head -c 4 "$1" | od -An -t x1 | tr -d ' ')" = 7f454c46 ] || { echo none; return; }
  [ "$(elf_num "$1" 4 1)" = 1 ] && [ "$(elf_num "$1" 18 2)" = 40 ] || { echo "not 32-bit ARM"; return; }
  case $(elf_num "$1" 16 2) in
    1) echo module; return ;;
    2) ;;
    3) echo "shared object or position-independent program"; return ;;
    *) echo "ELF type $(elf_num "$1" 16 2)"; return ;;
  esac
  phoff=$(elf_num "$1" 28 4); phentsize=$(elf_num "$1" 42 2); phnum=$(elf_num "$1" 44 2)
  i=0
  while [ $i -lt $phnum ]; do
    case $(elf_num "$1" $((phoff + i * phentsize)) 4) in
      3) echo "names a program interpreter"; return ;;
      2) echo "has a dynamic section"; return ;;
    esac
    i=$((i + 1))
  done
  echo static
}

check_static() {
  # The detector itself: a copy of busybox's headers with its first program header turned into
  # an interpreter request must be caught.
  head -c 65536 /bin/busybox >/tmp/fake.elf
  printf '\003\000\000\000' | dd of=/tmp/fake.elf bs=1 seek=$(elf_num /bin/busybox 28 4) conv=notrunc 2>/dev/null
  [ "$(elf_kind /tmp/fake.elf)" = "names a program interpreter" ] ||
    { fail static "the ELF reader misses an interpreter request ($(elf_kind /tmp/fake.elf))"; return 1; }
  rm -f /tmp/fake.elf
  # Every file of the initramfs as it was unpacked (the root file system only: -xdev).
  programs=0; modules=0; bad=""
  for f in $(find / -xdev -type f); do
    kind=$(elf_kind "$f")
    case $kind in
      none) ;;
      module) modules=$((modules + 1)) ;;
      static) programs=$((programs + 1)); echo "static program: $f" ;;
      *) echo "needs shared libraries: $f: $kind"; bad="$bad $f" ;;
    esac
  done
  [ -z "$bad" ] || { fail static "programs that need shared libraries:$bad"; return 1; }
  for f in /bin/busybox /opt/update/update /opt/tools/updsim-tool /opt/tools/updsim-peak \
      /opt/data/update.armhf; do
    [ "$(elf_kind $f)" = static ] || { fail static "$f is not a static program"; return 1; }
  done
  [ $modules -ge 5 ] || { fail static "only $modules kernel modules seen"; return 1; }
  echo "TARGET FIGURE static: $programs static programs, $modules kernel modules, no shared library"
  pass static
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
    case $a in busybox|reboot|poweroff|halt|init|linuxrc|kill) continue ;; esac
    [ -e $R/bin/$a ] || ln -s busybox.real $R/bin/$a
  done
  # The system tool host: the flash applets are the updater's own, the rest is busybox.
  cat >$R/bin/busybox <<'EOF'
#!/bin/sh
case "$1" in
  flashcp|flash_eraseall) exec /r/bin/update "$@" ;;
  *) exec /r/bin/busybox.real "$@" ;;
esac
EOF
  chmod 755 $R/bin/busybox
  cp /opt/update/update $R/bin/update || { fail devroot "no updater"; return 1; }
  # The updater signals process 1 on a device root only when it is the stand-in init.
  [ "$(cat /proc/1/comm)" = updsim-init ] || { fail devroot "process 1 is $(cat /proc/1/comm)"; return 1; }
  # Stand-ins of the cross build (updsim-tool): the NAND tools, reboot, mount, the vendor tools.
  # killall stays busybox's: in the guest it can only reach the guest's own processes.
  [ -x /opt/tools/updsim-tool ] || { fail devroot "no stand-in tools (/opt/tools/updsim-tool)"; return 1; }
  mkdir -p $R/usr/libexec && cp /opt/tools/updsim-tool $R/usr/libexec/
  /opt/tools/updsim-tool --list | while read -r name devpath; do
    case $name in killall|sim-kill-init) continue ;; esac
    case $devpath in /*) ;; *) continue ;; esac
    rm -f $R$devpath; mkdir -p $R${devpath%/*}
    ln -s /r/usr/libexec/updsim-tool $R$devpath
  done
  ls -l $R/dev
  pass devroot
}

# ---- the updater starts on the target ---------------------------------------------------------
check_version() {
  out=$(upd -v 2>&1); rc=$?
  echo "$out"
  [ $rc = 0 ] || { fail version "update -v exited $rc"; return 1; }
  [ -n "$out" ] || { fail version "update -v printed nothing"; return 1; }
  pass version
}

# ---- flash_eraseall over a partition with a bad block ---------------------------------------
check_eraseall() {
  # Fill the whole configuration partition, the bad block included, with data, so that the erase
  # shows both what it erased and what it left alone.
  n=3; bad=$(bad_of $n)
  dd if=/dev/urandom of=/tmp/fill bs=$BLK count=$(( $(mtd_size $n) / BLK )) 2>/dev/null
  dd if=/tmp/fill of=/dev/mtd$n bs=$PAGE 2>/dev/null
  blk /dev/mtd$n $bad /tmp/bad.before
  blk /tmp/fill $bad /tmp/bad.fill
  cmp -s /tmp/bad.before /tmp/bad.fill && echo "bad block $bad of mtd$n holds data before the erase"
  out=$(upd flash_eraseall /dev/mtd$n 2>&1); rc=$?
  echo "$out" | tr '\r' '\n' | tail -4
  [ $rc = 0 ] || { fail eraseall "exit status $rc"; return 1; }
  want=$(printf 'Skipping bad block at 0x%08x' $((bad * BLK)))
  [ "$(echo "$out" | grep -c "$want")" = 1 ] || { fail eraseall "no single \"$want\""; return 1; }
  echo "$out" | grep -q "update: \$" || { fail eraseall "skip notice not after \"update: \""; return 1; }
  # Every good block erased, the bad one as it was.
  ff /tmp/ffs $(( $(mtd_size $n) - $(bad_of $n | wc -w) * BLK ))
  good_blocks $n /tmp/actual
  cmp /tmp/actual /tmp/ffs || { fail eraseall "a good block is not erased"; return 1; }
  blk /dev/mtd$n $bad /tmp/bad.after
  cmp /tmp/bad.before /tmp/bad.after || { fail eraseall "the bad block was touched"; return 1; }
  rm -f /tmp/fill /tmp/actual /tmp/ffs
  pass eraseall
}

# ---- flashcp of a file range into a partition, with verify -----------------------------------
check_flashcp() {
  n=4; goff=4096; len=$((300 * 1024)); foff=$((2 * BLK))
  dd if=/dev/urandom of=$R/tmp/src bs=1024 count=400 2>/dev/null
  out=$(upd flashcp -g $goff -l $len -o $foff /tmp/src /dev/mtd$n 2>&1); rc=$?
  echo "$out" | tr '\r' '\n' | grep -v '^$' | tail -3
  [ $rc = 0 ] || { fail flashcp "exit status $rc"; return 1; }
  echo "$out" | grep -q "Verifying kb" || { fail flashcp "no verify pass"; return 1; }
  # The range lands at the flash offset; the rest of the erased blocks reads 0xFF.
  blocks=$(( (len + BLK - 1) / BLK ))
  dd if=/dev/mtd$n of=/tmp/actual bs=$BLK skip=$((foff / BLK)) count=$blocks 2>/dev/null
  { dd if=$R/tmp/src bs=1024 skip=$((goff / 1024)) count=$((len / 1024)) 2>/dev/null
    ffs $((blocks * BLK - len)); } >/tmp/expected
  cmp /tmp/actual /tmp/expected || { fail flashcp "read back differs"; return 1; }
  # A range over the bad block of /dev/mtd3: the kernel refuses to erase it and flashcp says so.
  bad=$(bad_of 3)
  out=$(upd flashcp -l $((2 * BLK)) -o $(((bad - 1) * BLK)) /tmp/src /dev/mtd3 2>&1); rc=$?
  echo "$out" | tr '\r' '\n' | grep -v '^$' | tail -2
  want=$(printf 'update: erase error at 0x%x on /dev/mtd3' $((bad * BLK)))
  [ $rc = 1 ] && echo "$out" | grep -q "$want" || { fail flashcp "no \"$want\" (status $rc)"; return 1; }
  rm -f /tmp/actual /tmp/expected
  pass flashcp
}

# ---- the stand-in nandwrite on the kernel's NAND ----------------------------------------------
check_nandwrite() {
  [ -x $R/usr/sbin/nandwrite ] || { fail nandwrite "no stand-in nandwrite"; return 1; }
  n=4; goff=8192; len=$((9 * BLK + 5000))   # crosses the bad block 5 of the kernel partition
  dd if=/dev/urandom of=$R/tmp/pkg bs=$BLK count=11 2>/dev/null
  upd flash_eraseall /dev/mtd$n >/dev/null 2>&1 || { fail nandwrite "erase failed"; return 1; }
  UPDATE_DEVICE_ROOT=$R $R/usr/sbin/nandwrite -p /dev/mtd$n -g $goff -l $len -m /tmp/pkg; rc=$?
  [ $rc = 0 ] || { fail nandwrite "exit status $rc"; return 1; }
  tail -c +$((goff + 1)) $R/tmp/pkg | head -c $len >/tmp/range
  why=$(written_as $n /tmp/range) || { fail nandwrite "$why"; return 1; }
  rm -f /tmp/range $R/tmp/pkg
  pass nandwrite
}

# ---- the debug mode writes one raw image through the flash writer's NAND path -----------------
check_debug() {
  [ -x $R/usr/sbin/nandwrite ] || { fail debug "no stand-in nandwrite"; return 1; }
  mkdir -p $R/data/dbg
  # A kernel image over the bad block of the kernel partition, not a whole number of pages.
  dd if=/dev/urandom of=$R/data/dbg/uImage bs=1000 count=1000 2>/dev/null
  : >$R/sim/journal.log
  out=$(upd -local /data/dbg -d uImage -w 2>&1); rc=$?
  echo "$out" | tr '\r' '\n' | grep -v '^$' | tail -8
  [ $rc = 0 ] || { fail debug "exit status $rc"; return 1; }
  echo "$out" | grep -q "Write flash over." || { fail debug "no \"Write flash over.\""; return 1; }
  why=$(written_as 4 $R/data/dbg/uImage) || { fail debug "$why"; return 1; }
  grep -q "^reboot" $R/sim/journal.log && { fail debug "rebooted despite -w"; return 1; }
  pass debug
}

# ---- whole updates from a local package --------------------------------------------------------
# A deliberately corrupted package is refused and no partition changes.
check_badpkg() {
  [ -f /opt/data/bad/Program.bin ] || { fail badpkg "no host-made package /opt/data/bad/Program.bin"; return 1; }
  mkdir -p $R/data/bad && cp /opt/data/bad/Program.bin $R/data/bad/
  mark_partitions badpkg || return 1
  : >$R/sim/journal.log
  out=$(upd -local /data/bad all -w 2>&1); rc=$?
  echo "$out" | tail -6
  [ $rc != 0 ] || { fail badpkg "a corrupted package was accepted"; return 1; }
  partitions_unchanged badpkg || return 1
  grep -q nandwrite $R/sim/journal.log && { fail badpkg "a NAND tool ran"; return 1; }
  pass badpkg
}

# "all" from a local package: handed over to the packaged (armhf) updater, kernel, program and web
# written with the bad blocks skipped, then the reboot sequence (init records the signals).
check_full() {
  [ -f /opt/data/full/Program.bin ] || { fail full "no host-made package /opt/data/full/Program.bin"; return 1; }
  mkdir -p $R/data/full && cp /opt/data/full/Program.bin $R/data/full/
  : >$R/sim/journal.log; : >/tmp/init-signals.log; : >$R/proc/rmc/test
  out=$(upd -local /data/full all 2>&1); rc=$?
  echo "$out" | tail -15
  cat $R/sim/journal.log
  [ $rc = 0 ] || { fail full "exit status $rc"; return 1; }
  echo "$out" | grep -q "update all success!" || { fail full "no \"update all success!\" of the packaged updater"; return 1; }
  cmp -s $R/tmp/busybox /opt/data/update.armhf || { fail full "/tmp/busybox is not the packaged updater"; return 1; }
  for pair in 4:kernel 5:program 6:web; do
    why=$(written_as ${pair%%:*} /opt/data/full/${pair#*:}.img) || { fail full "${pair#*:}: $why"; return 1; }
  done
  # The reboot sequence: SIGTERM to init three times, then "r" into the reset node.
  [ "$(grep -c SIGTERM /tmp/init-signals.log)" -ge 3 ] || { fail full "init got no SIGTERM sequence"; return 1; }
  grep -q r $R/proc/rmc/test || { fail full "the reset node was not written"; return 1; }
  pass full
}

# The boot-loader update of a product line whose environment checksums follow the image: the
# backup copy, whose checksum is stale, restored from the main copy, both stamped over 128 KiB,
# nothing else changed.
check_env() {
  [ -f /opt/data/env/Program.bin ] || { fail env "no host-made package /opt/data/env/Program.bin"; return 1; }
  mkdir -p $R/data/env && cp /opt/data/env/Program.bin $R/data/env/
  for n in 2 7; do
    upd flash_eraseall /dev/mtd$n >/dev/null 2>&1 || { fail env "erase of mtd$n"; return 1; }
    dd if=/opt/data/env/mtd$n.img of=/dev/mtd$n bs=$PAGE 2>/dev/null || { fail env "fill of mtd$n"; return 1; }
  done
  cp $R/.version /tmp/version.saved; cp $R/proc/uboot_rev /tmp/uboot_rev.saved
  printf 'PUB:B3122P14\nINN:QMXTK518L204D07.0\nBUILD:2024-01-01 12:00:00\n' >$R/.version
  echo "V1.57" >$R/proc/uboot_rev
  out=$(upd -local /data/env uboot -w 2>&1); rc=$?
  cp /tmp/version.saved $R/.version; cp /tmp/uboot_rev.saved $R/proc/uboot_rev
  echo "$out" | tail -10
  echo "$out" | grep -q "Local need to update env" || { fail env "no \"Local need to update env\""; return 1; }
  echo "$out" | grep -q "/dev/mtd7 holds no valid environment: restoring it from /dev/mtd2" || { fail env "no restore of the backup reported"; return 1; }
  echo "$out" | grep -q "success to update envcrc bakenvcrc." || { fail env "no rewrite reported"; return 1; }
  for n in 2 7; do
    cmp /dev/mtd$n /opt/data/env/mtd$n.want || { fail env "mtd$n differs from its rewritten copy"; return 1; }
  done
  pass env
}

# ---- HTTPS downloads by host name --------------------------------------------------------------
# The host serves packages over HTTPS (tests/target/guest.py): NET_HOST resolves through
# /etc/hosts to NET_ADDR, whose forwarded ports reach the host's test servers. The certificate of
# PORT_TRUSTED is signed by the CA in /etc/ssl/certs/ca-certificates.crt (the bundle the updater's
# libcurl was built to trust), that of PORT_UNTRUSTED by a CA the guest does not know.
NET_WHY="not set up"
net_up() {
  [ -f /opt/net.env ] || { NET_WHY="no /opt/net.env: the host serves no packages"; return 1; }
  . /opt/net.env
  for m in virtio_mmio failover net_failover virtio_net; do
    [ -d /sys/module/$m ] || insmod /lib/modules/$m.ko || { NET_WHY="insmod $m failed"; return 1; }
  done
  n=0
  while [ ! -d /sys/class/net/eth0 ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
  ip link set lo up && ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0 ||
    { NET_WHY="eth0 cannot be configured"; return 1; }
  cat /etc/hosts
  NET_WHY=""
}

# need_net NAME: fails check NAME when the network is not up.
need_net() { [ -z "$NET_WHY" ] || { fail $1 "no network: $NET_WHY"; return 1; }; }

# logged TEXT: the updater's log file has a line with TEXT.
logged() { grep -qF "$1" $R/var/log/update.log; }

# A whole update from the cloud: downloaded over HTTPS, handed over to the packaged (static)
# updater, kernel, program and web written, then the reboot sequence. Its peak memory is one of
# the figures of budget-update (/tmp/rss.https).
check_https_trusted() {
  need_net https-trusted || return 1
  for n in 4 5 6; do
    upd flash_eraseall /dev/mtd$n >/dev/null 2>&1 || { fail https-trusted "erase of mtd$n"; return 1; }
  done
  rm -f $R/tmp/Program.bin $R/tmp/busybox $R/var/log/update.log /tmp/rss.https /tmp/rss.https.tree
  : >$R/sim/journal.log; : >/tmp/init-signals.log; : >$R/proc/rmc/test
  peak /tmp/rss.https -mycloud https://$NET_HOST/Program.bin all; rc=$?
  tail -12 /tmp/peak.out; echo
  [ $rc = 0 ] || { fail https-trusted "exit status $rc"; return 1; }
  grep -q "update all success!" /tmp/peak.out || { fail https-trusted "no \"update all success!\" of the packaged updater"; return 1; }
  logged "Update success. System reboot now..." || { fail https-trusted "no \"Update success. System reboot now...\" logged"; return 1; }
  cmp -s $R/tmp/busybox /opt/data/update.armhf || { fail https-trusted "/tmp/busybox is not the packaged updater"; return 1; }
  for pair in 4:kernel 5:program 6:web; do
    why=$(written_as ${pair%%:*} /opt/data/full/${pair#*:}.img) || { fail https-trusted "${pair#*:}: $why"; return 1; }
  done
  [ "$(grep -c SIGTERM /tmp/init-signals.log)" -ge 3 ] || { fail https-trusted "init got no SIGTERM sequence"; return 1; }
  grep -q r $R/proc/rmc/test || { fail https-trusted "the reset node was not written"; return 1; }
  rm -f $R/tmp/Program.bin $R/tmp/busybox
  pass https-trusted
}

# https_refused NAME URL CURL_CODE [LOGGED [PATTERN]]: a check run whose download fails ends with
# the download's failure code 4, logs the library's code (and LOGGED, when not empty), keeps no
# package and writes nothing; PATTERN, when given, matches a line of the log and one of standard
# output.
https_refused() {
  need_net $1 || return 1
  rm -f $R/tmp/Program.bin $R/var/log/update.log
  first_blocks >/tmp/before
  : >$R/sim/journal.log
  out=$(upd -mycloud "$2" all -check 2>&1); rc=$?
  echo "$out" | tail -4
  [ $rc = 4 ] || { fail $1 "exit status $rc, not 4"; return 1; }
  logged "Fail to call curl_easy_perform, err:$3" || { fail $1 "no \"Fail to call curl_easy_perform, err:$3\" logged"; return 1; }
  [ -z "${4:-}" ] || logged "$4" || { fail $1 "no \"$4\" logged"; return 1; }
  echo "$out" | grep -q "load or update failed!err:4" || { fail $1 "no \"load or update failed!err:4\""; return 1; }
  [ -z "${5:-}" ] || { grep -q "$5" $R/var/log/update.log && echo "$out" | grep -q "$5"; } ||
    { fail $1 "no \"$5\" in the log and on standard output"; return 1; }
  [ ! -e $R/tmp/Program.bin ] && [ ! -e $R/tmp/download_stat.log ] || { fail $1 "a package or status file is left"; return 1; }
  partitions_unchanged $1 || return 1
  pass $1
}

# A recorder whose clock was reset (no RTC battery): at 1970-01-02 the trusted certificate is not
# yet valid; the run fails as a failed download and says why. The clock is set back at once, and
# https-trusted (next) installs the same download with it.
check_https_clock() {
  now=$(date +%s)
  # A day after the epoch: the kernel refuses a wall clock before its own boot.
  date -s "1970-01-02 00:00:00" >/dev/null 2>&1 && [ "$(date +%Y)" = 1970 ] ||
    { date -s "@$now" >/dev/null 2>&1; fail https-clock "the clock could not be set to 1970"; return 1; }
  https_refused https-clock https://$NET_HOST/Program.bin 60 "" \
    "the recorder's clock reads 1970-01-02 00:00:[0-9][0-9] UTC, before this updater was built: certificates cannot be checked until the time is set"
  rc=$?
  date -s "@$now" >/dev/null 2>&1
  return $rc
}

# A certificate whose CA the guest does not trust: the peer's verification fails (60).
check_https_untrusted() { https_refused https-untrusted https://$NET_HOST:$PORT_UNTRUSTED/Program.bin 60; }
# A host name that /etc/hosts does not know and no name server answers: no address (6). A name
# that does not resolve may be a network not up yet: it is tried again until the time for
# waiting is spent, shortened here to 3 s.
check_https_unknown_name() {
  export UPDATE_SIM_DOWNLOAD_WAIT=3
  https_refused https-unknown-name https://nowhere.recorder.test/Program.bin 6 "Download given up after "; rc=$?
  unset UPDATE_SIM_DOWNLOAD_WAIT
  return $rc
}

# A transfer that stalls after 1,000,000 bytes is resumed from there after the low-speed time
# (30 s), and the package is whole, byte for byte.
check_https_resumed() {
  need_net https-resumed || return 1
  rm -f $R/tmp/Program.bin $R/var/log/update.log
  out=$(upd -mycloud https://$NET_HOST/stall/Program.bin all -check 2>&1); rc=$?
  echo "$out" | tail -4
  [ $rc = 0 ] || { fail https-resumed "exit status $rc"; return 1; }
  logged "Http breakpoint transmission fails. err is 28/200" || { fail https-resumed "no stall (28/200) logged"; return 1; }
  logged "Http breakpoint transmission fails. err is 0/206" || { fail https-resumed "no resumed attempt (0/206) logged"; return 1; }
  cmp $R/tmp/Program.bin /opt/data/full/Program.bin || { fail https-resumed "the resumed package differs"; return 1; }
  rm -f $R/tmp/Program.bin
  pass https-resumed
}

# ---- memory budgets -------------------------------------------------------------------------
KIB_APPLET=2560      # 2.5 MiB, peak resident memory of a flash-applet child
KIB_UPDATE=4096      # 4 MiB, of a whole update
KIB_SPREAD=512       # 16 vs 256 MiB package

# peak OUT ARGS...: runs the updater with ARGS on the device root; OUT gets the peak resident
# memory in KiB (the kernel's maximum resident set of the process and of every child it waited
# for, measured by the stand-in updsim-peak) and OUT.tree the whole process tree's (the largest
# sum of the processes alive at once, sampled); the output goes to /tmp/peak.out; returns the
# exit status.
peak() {
  f=$1; shift
  [ -x /opt/tools/updsim-peak ] || { echo "no /opt/tools/updsim-peak" >/tmp/peak.out; return 1; }
  (export UPDATE_DEVICE_ROOT=$R PATH=$R/bin:$R/sbin:$R/usr/bin:$R/usr/sbin
   exec /opt/tools/updsim-peak "$f" $R/bin/update "$@") >/tmp/peak.out 2>&1
}

check_budget_applets() {
  # 7 MiB: the first 56 blocks of the program partition, short of its bad block 61.
  dd if=/dev/urandom of=$R/tmp/src bs=$BLK count=56 2>/dev/null
  peak /tmp/rss.erase flash_eraseall /dev/mtd5 || { fail budget-applets "flash_eraseall: $(tail -2 /tmp/peak.out)"; return 1; }
  peak /tmp/rss.cp flashcp /tmp/src /dev/mtd5 || { fail budget-applets "flashcp: $(tail -2 /tmp/peak.out)"; return 1; }
  rm -f $R/tmp/src
  erase=$(cat /tmp/rss.erase); cp=$(cat /tmp/rss.cp)
  echo "TARGET FIGURE peak RSS flash_eraseall /dev/mtd5: $erase KiB"
  echo "TARGET FIGURE peak RSS flashcp of 7 MiB: $cp KiB"
  [ "$erase" -le $KIB_APPLET ] || { fail budget-applets "flash_eraseall peaks at $erase KiB, over $KIB_APPLET"; return 1; }
  [ "$cp" -le $KIB_APPLET ] || { fail budget-applets "flashcp peaks at $cp KiB, over $KIB_APPLET"; return 1; }
  pass budget-applets
}

# The same whole update ("all", no reboot) from a local package of 16 and of 256 MiB, and the
# whole update by HTTPS of check https-trusted.
check_budget_update() {
  for size in 16 256; do
    [ -f /opt/data/size$size/Program.bin ] || { fail budget-update "no $size MiB package (package tool on the host?)"; return 1; }
    # A hard link: the same file system, no second copy in RAM.
    mkdir -p $R/data/size$size && ln -f /opt/data/size$size/Program.bin $R/data/size$size/
    rm -f $R/tmp/busybox
    peak /tmp/rss.$size -local /data/size$size all -w ||
      { tail -8 /tmp/peak.out; echo; fail budget-update "the $size MiB update failed"; return 1; }
    grep -q "update all success!" /tmp/peak.out || { tail -8 /tmp/peak.out; echo; fail budget-update "no \"update all success!\" for $size MiB"; return 1; }
    rm -rf $R/data/size$size $R/tmp/busybox
    echo "TARGET FIGURE peak RSS whole update, local $size MiB package: $(cat /tmp/rss.$size) KiB"
    echo "TARGET FIGURE whole-tree peak RSS, local $size MiB package: $(cat /tmp/rss.$size.tree) KiB"
  done
  [ -s /tmp/rss.https ] || { fail budget-update "no figure of the HTTPS update (check https-trusted)"; return 1; }
  echo "TARGET FIGURE peak RSS whole update by HTTPS, $(( $(stat -c %s /opt/data/full/Program.bin) >> 20 )) MiB package: $(cat /tmp/rss.https) KiB"
  echo "TARGET FIGURE whole-tree peak RSS by HTTPS: $(cat /tmp/rss.https.tree) KiB"
  # The processes alive at once hold at least as much as the largest of them.
  for f in /tmp/rss.16 /tmp/rss.256 /tmp/rss.https; do
    [ "$(cat $f.tree)" -ge "$(cat $f)" ] || { fail budget-update "$f: the tree's peak is below the largest process's"; return 1; }
  done
  a=$(cat /tmp/rss.16); b=$(cat /tmp/rss.256)
  for v in $a $b $(cat /tmp/rss.https); do
    [ "$v" -le $KIB_UPDATE ] || { fail budget-update "a whole update peaks at $v KiB, over $KIB_UPDATE"; return 1; }
  done
  d=$((b - a)); [ $d -lt 0 ] && d=$((-d))
  [ $d -le $KIB_SPREAD ] || { fail budget-update "16 and 256 MiB packages differ by $d KiB"; return 1; }
  pass budget-update
}

# A kernel one byte larger than the kernel partition's good blocks (the kernel's own bad-block
# query over the whole partition finds block 5): refused before anything is erased, 101 in the
# rate file, a non-zero status.
check_admit() {
  [ -f /opt/data/admit/Program.bin ] || { echo "TARGET SKIP admit: no package tool on the host"; return 0; }
  mkdir -p $R/data/admit && cp /opt/data/admit/Program.bin $R/data/admit/
  mark_partitions admit || return 1
  : >$R/sim/journal.log; rm -f $R/tmp/update_rate.log
  out=$(upd -local /data/admit all -w 2>&1); rc=$?
  echo "$out" | tail -6
  want="image uImage.bin: 8257537 bytes (8259584 with the last page filled) do not fit into /dev/mtd4, which has 8257536 bytes in 63 good blocks (1 bad); nothing erased."
  echo "$out" | grep -qF "$want" || { fail admit "no \"$want\""; return 1; }
  [ $rc != 0 ] || { fail admit "exit status 0"; return 1; }
  [ "$(cat $R/tmp/update_rate.log 2>/dev/null)" = 101 ] || { fail admit "the rate file does not hold 101"; return 1; }
  partitions_unchanged admit || return 1
  grep -q nandwrite $R/sim/journal.log && { fail admit "a NAND tool ran"; return 1; }
  pass admit
}

# A worn page on the kernel's nandsim (weakpages: every write of page 3 of the kernel partition's
# block 1 fails): the kernel update fails twice in that block, the writer tests the block, the
# kernel's MEMSETBADBLOCK marks it, and the next attempt writes the kernel around it and its
# bad block 5; read back over the good blocks. The chip is loaded afresh for this (last) check.
check_worn() {
  [ -f /opt/data/full/kernel.img ] || { fail worn "no package (package tool on the host?)"; return 1; }
  rmmod nandsim || { fail worn "rmmod nandsim"; return 1; }
  load_nandsim weakpages=$(( (1 + 6 + 4 + 64 + 1) * BLK / PAGE + 3 )):0 || { fail worn "insmod"; return 1; }
  mkdir -p $R/data/worn && ln -f /opt/data/full/Program.bin $R/data/worn/
  rm -f $R/tmp/busybox $R/tmp/Program.bin
  out=$(upd -local /data/worn uImage -w 2>&1); rc=$?
  echo "$out" | grep -E "^Block |NAND flash write|Verify flash failed" | tail -8
  rm -rf $R/data/worn
  [ $rc = 0 ] || { fail worn "exit status $rc"; return 1; }
  echo "$out" | grep -qF "Block 0x20000 of /dev/mtd4 failed its test (write 0x00): marked bad." ||
    { fail worn "block 0x20000 of mtd4 was not tested and marked"; return 1; }
  [ "$(cat /sys/class/mtd/mtd4/bad_blocks)" = 2 ] || { fail worn "mtd4 has $(cat /sys/class/mtd/mtd4/bad_blocks) bad blocks, not 2"; return 1; }
  why=$(BAD="4:1 4:5" written_as 4 /opt/data/full/kernel.img) || { fail worn "$why"; return 1; }
  pass worn
}

# ---- the small recorder (target.mode=small: 128 MiB of RAM) -----------------------------------
# A 64 MiB package from the network: downloaded into /tmp (RAM), handed over to the packaged
# updater, kernel, program and web written and read back. Figures: the guest's memory, the
# largest process's peak and the whole tree's.
check_small_install() {
  need_net small-install || return 1
  grep -E "MemTotal|MemFree" /proc/meminfo
  rm -f $R/tmp/Program.bin $R/tmp/busybox $R/var/log/update.log
  # The least free memory while the update runs, sampled every second.
  (least=999999999; while :; do f=$(sed -n 's/^MemFree: *\([0-9]*\) kB/\1/p' /proc/meminfo)
     [ "$f" -lt "$least" ] && least=$f && echo $least >/tmp/memfree.least; sleep 1; done) & watch=$!
  peak /tmp/rss.small -mycloud https://$NET_HOST/Program.bin all -w; rc=$?
  kill $watch
  grep -E "Download|success|fail|refused" /tmp/peak.out | tail -6
  [ $rc = 0 ] || { tail -12 /tmp/peak.out; fail small-install "exit status $rc"; return 1; }
  grep -q "update all success!" /tmp/peak.out || { fail small-install "no \"update all success!\""; return 1; }
  for pair in 4:kernel 5:program 6:web; do
    why=$(written_as ${pair%%:*} /opt/data/full/${pair#*:}.img) || { fail small-install "${pair#*:}: $why"; return 1; }
  done
  echo "TARGET FIGURE small recorder: $(grep MemTotal /proc/meminfo | tr -s ' '), 64 MiB package by HTTPS"
  echo "TARGET FIGURE small recorder: peak RSS $(cat /tmp/rss.small) KiB, whole tree $(cat /tmp/rss.small.tree) KiB, least free memory $(cat /tmp/memfree.least) KiB"
  rm -f $R/tmp/Program.bin $R/tmp/busybox $R/tmp/memupdate
  pass small-install
}

# A 112 MiB package does not fit the small recorder's /tmp: refused once its length is announced,
# with the room named, before its body is taken; nothing kept, nothing written.
check_small_noroom() {
  need_net small-noroom || return 1
  rm -f $R/tmp/Program.bin $R/var/log/update.log
  first_blocks >/tmp/before
  out=$(upd -mycloud https://$NET_HOST:$PORT_BIG/Program.bin all -check 2>&1); rc=$?
  echo "$out" | grep -E "Download refused|err:" | tail -4
  [ $rc != 0 ] || { fail small-noroom "exit status 0"; return 1; }
  want="Download refused: the package does not fit in /tmp ([0-9]* bytes announced, room for [0-9]* bytes)."
  echo "$out" | grep -q "$want" || { fail small-noroom "no \"$want\""; return 1; }
  [ ! -e $R/tmp/Program.bin ] || { fail small-noroom "a package is left in /tmp"; return 1; }
  partitions_unchanged small-noroom || return 1
  pass small-noroom
}

if grep -q "target.mode=small" /proc/cmdline; then
  # nandsim keeps its pages on the guest's disk (/dev/vda), not in the small RAM: in RAM every
  # written page is a kernel allocation of its own, which a recorder's NAND never costs.
  insmod /lib/modules/virtio_mmio.ko && insmod /lib/modules/virtio_blk.ko ||
    { fail nandsim "no virtio disk"; exit 1; }
  n=0; while [ ! -b /dev/vda ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
  NANDSIM_OPTS=cache_file=/dev/vda
  check_nandsim || exit 1
  check_devroot || exit 1
  # The recorder's /tmp is a RAM file system without a size of its own (ramfs): what fits is
  # what the memory has free, which the updater's room check reads.
  mount -t ramfs ramfs $R/tmp || echo "TARGET FAIL small-tmp: ramfs on $R/tmp"
  net_up || echo "network: $NET_WHY"
  check_small_install
  check_small_noroom
  exit 0
fi

check_nandsim || exit 1
check_static
check_devroot || exit 1
check_version
check_eraseall
check_flashcp
check_nandwrite
check_debug
check_badpkg
check_full
check_env
check_admit
net_up || echo "network: $NET_WHY"
check_https_clock
check_https_trusted
check_https_untrusted
check_https_unknown_name
check_https_resumed
check_budget_applets
check_budget_update
check_worn
