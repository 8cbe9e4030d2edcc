#!/usr/bin/env bash
# The digest block: what checking it costs a recorder without a key, side by side in one run.
#
# One 64 MiB package ("all": kernel 7 MiB, program 52 MiB, web 5 MiB) is built twice, with the
# digest block a build without a key writes and without it (--no-digest), and checked on
# simulated recorders of profile 0 without a key by "update -local /data all -check": the run
# ends after the package is admitted, before the first erase, so its wall time is the time from
# the start to where the first erase would be (no tracer; the run is timed from outside, the
# simulator's process start included; pauses and polls scaled to 1/1000 so that the watch's poll
# does not round the end of the run to its period). For comparison the same package signed, on a recorder with
# its key. UPDATE_BENCH_ROUNDS rounds (default 7), the order alternating; medians and ratios.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[[ -x build/update && -x build/sim/updsim && -x build/tools/updpkg ]] || bash scripts/build.sh build
work=$(mktemp -d /tmp/digest-bench.XXXXXX)
trap '[[ -n "${UPDATE_BENCH_KEEP:-}" ]] || rm -rf "$work"' EXIT
mkdir -p "$work/img"
head -c $((7 << 20)) /dev/urandom >"$work/img/uImage"
head -c $((52 << 20)) /dev/urandom >"$work/img/program"
head -c $((5 << 20)) /dev/urandom >"$work/img/web"
build=(build/tools/updpkg build --profile 0 --inner IN2.0.0.1 --skip x --pub R1010P02 --compat BRD-A100
       --role kernel="$work/img/uImage" --role program="$work/img/program" --role web="$work/img/web")
"${build[@]}" -o "$work/digest.bin" >/dev/null
"${build[@]}" -o "$work/plain.bin" --no-digest >/dev/null
build/tools/updpkg keygen "$work/bench.pem" "$work/bench.pub" >/dev/null
"${build[@]}" -o "$work/signed.bin" --key "$work/bench.pem" >/dev/null

WORK="$work" ROUNDS="${UPDATE_BENCH_ROUNDS:-7}" python3 - <<'PY'
import os, shutil, statistics, subprocess, time
work, rounds = os.environ["WORK"], int(os.environ["ROUNDS"])
cases = {"no block, no key": ("plain.bin", False), "digest block, no key": ("digest.bin", False),
         "signed, key": ("signed.bin", True)}

def run_once(name, n):
    package, keyed = cases[name]
    rec = os.path.join(work, f"rec-{n}-{package}")
    subprocess.run(["build/sim/updsim", "create", rec, "--profile", "0", "--exe", "build/update"], check=True,
                   stdout=subprocess.DEVNULL)
    if keyed:
        os.makedirs(os.path.join(rec, "etc/update/keys"))
        shutil.copy(os.path.join(work, "bench.pub"), os.path.join(rec, "etc/update/keys/bench.pem"))
    os.makedirs(os.path.join(rec, "data"))
    shutil.copy(os.path.join(work, package), os.path.join(rec, "data/Program.bin"))
    # Read once, so that every case reads from the page cache.
    with open(os.path.join(rec, "data/Program.bin"), "rb") as f:
        while f.read(1 << 20):
            pass
    start = time.monotonic()
    res = subprocess.run(["build/sim/updsim", "run", rec, "--sleep-scale", "0.001", "--timeout", "600", "--",
                          "update", "-local", "/data", "all", "-check"], capture_output=True, text=True,
                         errors="replace")
    took = time.monotonic() - start
    log = open(os.path.join(rec, "var/log/update.log"), errors="replace").read()
    if res.returncode != 0 or "failed" in res.stdout:
        raise SystemExit(f"{name}: the check failed:\n{(res.stdout + res.stderr)[-2000:]}")
    if ("package digest good" in log) != (package == "digest.bin"):
        raise SystemExit(f"{name}: the digest was not checked as expected")
    if ("package signature good" in log) != keyed:
        raise SystemExit(f"{name}: the signature was not checked as expected")
    shutil.rmtree(rec)
    return took

results = {name: [] for name in cases}
for n in range(rounds):
    order = list(cases) if n % 2 == 0 else list(reversed(cases))
    for name in order:
        results[name].append(run_once(name, n))
base = statistics.median(results["no block, no key"])
size = os.path.getsize(os.path.join(work, "plain.bin"))
print(f"package {size / 2**20:.1f} MiB, {rounds} rounds; 'update -local /data all -check', seconds")
print(f"{'case':22} {'median':>7} {'ratio':>6}  runs")
for name, runs in results.items():
    m = statistics.median(runs)
    print(f"{name:22} {m:7.3f} {m / base:6.2f}  " + " ".join(f"{x:.3f}" for x in runs))
PY
