#!/usr/bin/env bash
# The end-to-end update on a simulated recorder: builds a package (kernel, program and web
# images, this updater at slot W+3, an OEM archive at W+5), serves it by TFTP on 127.0.0.1 inside
# a network namespace, runs "update -tftp 127.0.0.1 all" and shows what happens.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh build

work=$(mktemp -d /tmp/update-demo.XXXXXX)
ns="upd-demo-$$"
cleanup() {
  [[ -n "${srv:-}" ]] && kill "$srv" 2>/dev/null || true
  [[ -n "${tailer:-}" ]] && kill "$tailer" 2>/dev/null || true
  ip netns delete "$ns" 2>/dev/null || true
}
trap cleanup EXIT

rec="$work/recorder"
build/sim/updsim create "$rec" --profile 0 --exe build/update >/dev/null
mkdir -p "$work/srv"
UPDATE_EXE=build/update OUT="$work/srv/Program.bin" IMG="$work/img" python3 - <<'PY'
import io, os, random, sys, zipfile
sys.path.insert(0, "tests/e2e")
import pkgbuild
rnd = random.Random(7)
imgs = {3: rnd.randbytes(400000), 4: rnd.randbytes(900000), 5: rnd.randbytes(250000)}
imgs[8] = open(os.environ["UPDATE_EXE"], "rb").read()
z = io.BytesIO()
with zipfile.ZipFile(z, "w") as f:
    f.writestr("custom/readme.txt", "demo OEM\n")
imgs[10] = z.getvalue()
os.makedirs(os.environ["IMG"], exist_ok=True)
for slot, name in ((3, "uImage"), (4, "program"), (5, "web")):
    open(os.path.join(os.environ["IMG"], name), "wb").write(imgs[slot])
open(os.environ["OUT"], "wb").write(pkgbuild.build(imgs))
print("package: kernel 400000, program 900000, web 250000 bytes, updater at slot 8, OEM archive at slot 10")
PY

ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" python3 tests/e2e/tftp_server.py "$work/srv" --idle 120 --ready "$work/ready" &
srv=$!
for _ in $(seq 100); do [[ -e "$work/ready" ]] && break; sleep 0.05; done

echo "=== update -tftp 127.0.0.1 all (progress and log as they happen)"
touch "$rec/var/log/update.log"
( last=""; while sleep 0.2; do
    r=$(cat "$rec/tmp/update_rate.log" 2>/dev/null || true)
    [[ -n "$r" && "$r" != "$last" ]] && echo "    [progress] $r" && last=$r
  done ) &
tailer=$!
set +e
build/sim/updsim run "$rec" --netns "$ns" -- update -tftp 127.0.0.1 all
status=$?
set -e
kill "$tailer" 2>/dev/null || true; tailer=""
echo "=== exit status $status"
echo "=== log file /var/log/update.log (hand-over and result)"
grep -E 'Launch update cmd|hard link|update all success|Update success|relocate|after encode' "$rec/var/log/update.log" || true
echo "=== update record"
cat "$rec/var/runtime/log/update_record.log" || true
echo "=== reboot sequence seen by the stand-in init"
build/sim/updsim signals "$rec" || cat "$rec/sim/init.log"
echo "reset node: $(cat "$rec/proc/rmc/test" 2>/dev/null)"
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
