#!/usr/bin/env bash
# The end-to-end update on a simulated recorder: builds a package (kernel, program and web
# images, this updater at slot W+3, an OEM archive at W+5), serves it by TFTP on 127.0.0.1 inside
# a network namespace, runs "update -tftp 127.0.0.1 all" and shows what happens.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# Only what the demo needs: the build essentials and its TFTP server; then only the programs it runs.
bash scripts/install-deps.sh base demo
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target update updsim updpkg

work=$(mktemp -d /tmp/update-demo.XXXXXX)
ns="upd-demo-$$"
# Stops what the demo started and removes its work folder (the recorder, the package, the
# read-back partitions), however the demo ends.
cleanup() {
  [[ -n "${srv:-}" ]] && kill "$srv" 2>/dev/null || true
  [[ -n "${tailer:-}" ]] && kill "$tailer" 2>/dev/null || true
  if [[ -n "${watcher:-}" ]]; then
    # The progress watch ends once it sees the done mark; give it a moment before the folder goes.
    touch "$work/done"
    for _ in $(seq 50); do kill -0 "$watcher" 2>/dev/null || break; sleep 0.1; done
  fi
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rec="$work/recorder"
build/sim/updsim create "$rec" --profile 0 --exe build/update >/dev/null
mkdir -p "$work/srv" "$work/img/custom"
head -c 400000 /dev/urandom >"$work/img/uImage"
head -c 900000 /dev/urandom >"$work/img/program"
head -c 250000 /dev/urandom >"$work/img/web"
echo "demo OEM" >"$work/img/custom/readme.txt"
(cd "$work/img" && python3 -m zipfile -c custom.zip custom)
build/tools/updpkg build -o "$work/srv/Program.bin" --profile 0 \
  --inner IN2.0.0.1 --skip x --pub R1010P02 --compat 'BRD-A100' \
  --role kernel="$work/img/uImage" --role program="$work/img/program" --role web="$work/img/web" \
  --role updater=build/update --role oem="$work/img/custom.zip"
chmod 755 "$work/srv"; chmod 644 "$work/srv/Program.bin"
echo "=== package"
build/tools/updpkg info "$work/srv/Program.bin" --profile 0 2>/dev/null | sed 's/^/    /'

# tftpd-hpa on the loopback of the demo's own network namespace; it stops by itself.
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" timeout 300 in.tftpd -4 -L -s -u root -a :69 "$work/srv" &
srv=$!
sleep 0.3

echo "=== update -tftp 127.0.0.1 all: the log file and the progress file as they happen"
# Every published progress value: each one replaces the rate file whole, and a watch on the
# recorder's /tmp reads every record as it is written.
timeout 600 python3 -u tests/e2e/progress_watch.py "$rec/tmp" update_rate.log "$work/done" "$work/ready" |
  sed -u 's/^/    [progress] /' &
watcher=$!
for _ in $(seq 100); do [[ -e "$work/ready" ]] && break; sleep 0.1; done
touch "$rec/var/log/update.log"
tail --pid=$$ -n +1 -f "$rec/var/log/update.log" | sed -u -E 's/Erasing [0-9]+ Kibyte @ [0-9a-f]+ - +[0-9]+% complete\.//g; /^$/d; s/^/    [log] /' &
tailer=$!
set +e
build/sim/updsim run "$rec" --netns "$ns" -- update -tftp 127.0.0.1 all >"$work/stdout" 2>&1
status=$?
set -e
sleep 0.3
touch "$work/done"
wait "$watcher" 2>/dev/null || true; watcher=""
kill "$tailer" 2>/dev/null || true; tailer=""
echo "=== exit status $status"
echo "=== hand-over to the packaged updater"
grep -E 'replace update|after encode|hard link|Launch update cmd|relocate' "$rec/var/log/update.log" | sed 's/^/    /' || true
echo "=== result report (standard output)"
grep -E 'success!|Update success|failed' "$work/stdout" | sed 's/^/    /' || true
echo "=== update record"
cat "$rec/var/runtime/log/update_record.log" || true
echo "=== reboot sequence seen by the stand-in init (time, signal, sender)"
sed 's/^/    /' "$rec/sim/init.log"
echo "    reset node /proc/rmc/test: $(cat "$rec/proc/rmc/test" 2>/dev/null)"
awk '{n++; t+=$1} END {printf "    pauses asked for: %d, %.0f s in all (run at a hundredth)\n", n, t}' "$rec/sim/sleeps.log"
echo "=== partitions against their sub-images"
for pair in mtd4:uImage mtd5:program mtd6:web; do
  mtd=${pair%%:*}; img=${pair#*:}
  build/sim/updsim readback "$rec" "$mtd" -o "$work/$mtd.bin"
  if cmp -s -n "$(stat -c %s "$work/img/$img")" "$work/$mtd.bin" "$work/img/$img"; then
    echo "/dev/$mtd equals $img"
  else
    echo "/dev/$mtd DIFFERS from $img"; status=1
  fi
done
exit "$status"
