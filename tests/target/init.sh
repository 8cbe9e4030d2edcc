#!/bin/sh
# PID 1 of the target guest. Mounts the kernel file systems, loads nandsim with the geometry of
# layout 0, runs /opt/checks.sh and powers the guest off. The updater may signal this process
# (on a recorder it stops init before the reboot): every signal is recorded in
# /tmp/init-signals.log and otherwise ignored, so the guest lives on to report.
export PATH=/bin:/sbin
/bin/busybox mkdir -p /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /tmp

for sig in TERM HUP INT QUIT USR1 USR2; do
  trap "echo SIG$sig >>/tmp/init-signals.log" $sig
done

echo "TARGET BOOTED $(uname -r) $(cat /proc/uptime)"
sh /opt/checks.sh </dev/null &
checks=$!
# A trapped signal interrupts wait; go on waiting until the checks have ended.
while kill -0 "$checks" 2>/dev/null; do
  wait "$checks"
done
echo "TARGET DONE"
sync
poweroff -f
