#!/usr/bin/env bash
# Whole-run benchmark on the simulated recorder: an in-process "all" update ("-local /data all
# -w") from a local 16 MiB and a 256 MiB package, side by side in one run. For each: wall time;
# from the simulator's time record (DIR/sim/times.log: the updater's start and every flash
# operation on the system's monotonic clock, see docs/simulator.md), the time before the first
# erase (the package's admission: its read, checksum and signature) and the time from the first
# flash operation to the last (the flash tools, with the read-back); the pauses the updater asked
# for (sim/sleeps.log at the run's sleep scale); and the peak resident memory (VmHWM) of the
# updater process and of its applet children, sampled from /proc. Nothing traces the updater.
# Packages are made by updpkg.
#
# Profile 0's kernel, program and web partitions hold 117 MiB together, so the 256 MiB package
# carries a full set of images (about 111 MiB) and fills the rest with a sub-image in slot 9, a
# slot no role installs: the whole package is still fetched in place, read for its table and
# checked by its checksum.
#
# Sleep scale 0.1 (UPDATE_BENCH_SLEEP_SCALE): the watch declares a stall after 601 polls without a
# rise, and at the simulator's usual 0.01 that is 6 s, less than the stand-in nandwrite needs for
# the 100 MiB program image.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[[ -x build/update && -x build/sim/updsim && -x build/tools/updpkg ]] || bash scripts/build.sh build
work=$(mktemp -d /tmp/update-bench.XXXXXX)
trap '[[ -n "${UPDATE_BENCH_KEEP:-}" ]] || rm -rf "$work"' EXIT
scale=${UPDATE_BENCH_SLEEP_SCALE:-0.1}

make_package() {  # NAME KERNEL_MIB PROGRAM_MIB WEB_MIB FILL_MIB
  local d="$work/img-$1"
  mkdir -p "$d"
  head -c "$(( $2 << 20 ))" /dev/urandom >"$d/uImage"
  head -c "$(( $3 << 20 ))" /dev/urandom >"$d/program"
  head -c "$(( $4 << 20 ))" /dev/urandom >"$d/web"
  local fill=()
  if (( $5 > 0 )); then
    head -c "$(( $5 << 20 ))" /dev/urandom >"$d/fill"
    fill=(--slot 9="$d/fill")
  fi
  build/tools/updpkg build -o "$d/Program.bin" --profile 0 --inner IN2.0.0.1 --skip x \
    --pub R1010P02 --compat BRD-A100 --role kernel="$d/uImage" --role program="$d/program" \
    --role web="$d/web" "${fill[@]}" >/dev/null
}

make_package 16 2 12 1 0
make_package 256 7 100 4 145

run_one() {  # NAME
  local name=$1 rec="$work/rec$1"
  build/sim/updsim create "$rec" --profile 0 --exe build/update >/dev/null
  mkdir -p "$rec/data"
  mv "$work/img-$name/Program.bin" "$rec/data/Program.bin"
  rm -rf "$work/img-$name"
  : >"$rec/sim/times.log"
  REC="$rec" SCALE="$scale" NAME="$name" python3 - <<'PY'
import os, re, subprocess, threading, time
rec, scale, name = os.environ["REC"], float(os.environ["SCALE"]), os.environ["NAME"]
argv = ["build/sim/updsim", "run", rec, "--sleep-scale", str(scale), "--timeout", "600", "--",
        "update", "-local", "/data", "all", "-w"]
peak = {"updater": 0, "applets": 0}
stop = False
updater_exes = {os.path.join(rec, p) for p in ("tmp/memupdate", "tmp/update", "tmp/busybox",
                                               "bin/update")}

def sample():
    while not stop:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
                if exe not in updater_exes:
                    continue
                cmd = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
                hwm = int(re.search(r"VmHWM:\s+(\d+)", open(f"/proc/{pid}/status").read()).group(1))
            except (OSError, AttributeError):
                continue
            kind = "applets" if len(cmd) > 1 and cmd[1] in (b"flash_eraseall", b"flashcp") else "updater"
            peak[kind] = max(peak[kind], hwm)
        time.sleep(0.01)

t = threading.Thread(target=sample)
t.start()
start = time.monotonic()
res = subprocess.run(argv, capture_output=True, text=True, errors="replace")
wall = time.monotonic() - start
stop = True
t.join()
out = res.stdout + res.stderr
ok = res.returncode == 0 and "Update success" not in out and "done!" in out

# "SECONDS start" once, then "SECONDS E|W DEVICE OFFSET LENGTH" per flash operation.
began, ops = None, []
for line in open(os.path.join(rec, "sim", "times.log")):
    words = line.split()
    if words[1] == "start" and began is None:
        began = float(words[0])
    elif words[1] in ("E", "W"):
        ops.append(float(words[0]))
if began is None or not ops:
    ok = False
    before = flash = 0.0
else:
    before, flash = ops[0] - began, ops[-1] - ops[0]
requested = [float(x) for x in open(os.path.join(rec, "sim", "sleeps.log")).read().split()]
print(f"{name} {wall:.3f} {before:.3f} {flash:.3f} {len(ops)} "
      f"{sum(requested) * scale:.3f} {len(requested)} {peak['updater']} {peak['applets']} "
      f"{'ok' if ok else 'FAILED'}")
PY
}

r16=$(run_one 16)
r256=$(run_one 256)
python3 - "$r16" "$r256" <<'PY'
import sys
rows = [l.split() for l in sys.argv[1:]]
print(f"{'package':8} {'wall s':>7} {'before 1st erase s':>18} {'flash ops s (n)':>18} "
      f"{'asked x scale s':>15} {'peak RSS KiB':>12} {'applet RSS KiB':>14} result")
for r in rows:
    name, wall, before, flash, n, asked, nasked, rss, arss, ok = r
    print(f"{name + 'MiB':8} {float(wall):7.2f} {float(before):18.3f} {float(flash):10.2f} ({n:>5}) "
          f"{float(asked):15.2f} {rss:>12} {arss:>14} {ok}")
a, b = rows
print(f"ratio 256/16: wall {float(b[1]) / float(a[1]):.2f}, before the first erase "
      f"{float(b[2]) / float(a[2]):.2f}, flash operations {float(b[3]) / float(a[3]):.2f}")
print(f"peak RSS difference 256 - 16: updater {int(b[7]) - int(a[7])} KiB, "
      f"applets {int(b[8]) - int(a[8])} KiB")
PY
