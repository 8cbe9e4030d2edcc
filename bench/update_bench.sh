#!/usr/bin/env bash
# Whole-run benchmark on the simulated recorder: an in-process "all" update ("-local /data all
# -w") from a local 16 MiB and a 256 MiB package, side by side in one run. For each: wall time;
# the time spent in the flash tools (the updater's own flash_eraseall / flashcp children and the
# stand-in NAND tools, each timed from its execve to its exit by strace); the pauses and polls
# (the sleep calls of the worker thread and of the watch, timed by strace, and the pauses the
# updater asked for in sim/sleeps.log at the run's sleep scale); and the peak resident memory
# (VmHWM) of the updater process and of its applet children. Packages are made by updpkg.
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
command -v strace >/dev/null || { echo "strace is needed (Debian package strace)"; exit 1; }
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
  REC="$rec" SCALE="$scale" NAME="$name" python3 - <<'PY'
import os, re, subprocess, threading, time
rec, scale, name = os.environ["REC"], float(os.environ["SCALE"]), os.environ["NAME"]
trace = os.path.join(rec, "..", f"strace-{name}.log")
argv = ["strace", "-f", "-q", "-ttt", "-T", "--seccomp-bpf", "-e",
        "trace=execve,nanosleep,clock_nanosleep", "-o", trace,
        "build/sim/updsim", "run", rec, "--sleep-scale", str(scale), "--timeout", "600", "--",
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

# strace: "PID SECONDS syscall(...) = R <DURATION>" and "PID SECONDS +++ exited with N +++".
started, tools, sleeps_by_pid = {}, 0.0, {}
tool_count = 0
pids_of_updater = set()
for line in open(trace, errors="replace"):
    m = re.match(r"(\d+) (\d+\.\d+) (.*)", line)
    if not m:
        continue
    pid, ts, rest = int(m.group(1)), float(m.group(2)), m.group(3)
    if rest.startswith("execve(") and rest.rstrip().endswith(">") and " = 0 " in rest:
        args = re.findall(r'"((?:[^"\\]|\\.)*)"', rest.split("], ", 1)[0])
        path = args[0] if args else ""
        words = args[1:]
        is_tool = path.endswith(("/usr/sbin/nandwrite", "/usr/sbin/nandwrite_mboot",
                                 "/usr/sbin/ubiupdatevol")) or \
            (len(words) > 1 and words[1] in ("flash_eraseall", "flashcp"))
        if is_tool:
            started[pid] = ts
        if path.endswith("/tmp/memupdate"):
            pids_of_updater.add(pid)
    elif rest.startswith("+++ exited") or rest.startswith("+++ killed"):
        if pid in started:
            tools += ts - started.pop(pid)
            tool_count += 1
    elif "nanosleep(" in rest:
        d = re.search(r"<(\d+\.\d+)>\s*$", rest)
        if d:
            sleeps_by_pid[pid] = sleeps_by_pid.get(pid, 0.0) + float(d.group(1))
# The updater's main thread (the watch) has the process's pid; every other sleep (the worker
# thread's pauses, any tool's) is counted apart, since the watch's polls run beside the work.
watch = sum(v for p, v in sleeps_by_pid.items() if p in pids_of_updater)
requested = [float(x) for x in open(os.path.join(rec, "sim", "sleeps.log")).read().split()]
other = sum(v for p, v in sleeps_by_pid.items() if p not in pids_of_updater)
print(f"{name} {wall:.3f} {tools:.3f} {tool_count} {watch:.3f} {other:.3f} "
      f"{sum(requested) * scale:.3f} {len(requested)} {peak['updater']} {peak['applets']} "
      f"{'ok' if ok else 'FAILED'}")
PY
}

r16=$(run_one 16)
r256=$(run_one 256)
python3 - "$r16" "$r256" <<'PY'
import sys
rows = [l.split() for l in sys.argv[1:]]
print(f"{'package':8} {'wall s':>7} {'flash tools s (n)':>18} {'tools %':>7} {'watch polls s':>13} "
      f"{'other pauses s':>14} {'asked x scale s':>15} {'peak RSS KiB':>12} {'applet RSS KiB':>14} result")
for r in rows:
    name, wall, tools, n, watch, other, asked, nasked, rss, arss, ok = r
    print(f"{name + 'MiB':8} {float(wall):7.2f} {float(tools):12.2f} ({n:>3}) "
          f"{100 * float(tools) / float(wall):6.1f}% {float(watch):13.2f} {float(other):14.2f} "
          f"{float(asked):15.2f} {rss:>12} {arss:>14} {ok}")
a, b = rows
print(f"ratio 256/16: wall {float(b[1]) / float(a[1]):.2f}, flash tools {float(b[2]) / float(a[2]):.2f}")
print(f"peak RSS difference 256 - 16: updater {int(b[8]) - int(a[8])} KiB, "
      f"applets {int(b[9]) - int(a[9])} KiB")
PY
