#!/usr/bin/env bash
# Package signatures: what checking the signature costs an update, side by side in one run.
#
# One signed 64 MiB package ("all": kernel 7 MiB, program 52 MiB, web 5 MiB) is installed on
# simulated recorders of profile 0, once on a recorder without a key (the checksum only) and once
# on a recorder with the signing key in /etc/update/keys (checksum and signature, from the same
# one read), for two ways the package arrives:
#   local  "update -local /data all -w" (the package read in place: the worst case for the ratio,
#          nothing but the check itself is slow before the first erase)
#   tftp   "update -tftp 127.0.0.1 all -w" from tftpd-hpa inside a network namespace of its own,
#          over its bare loopback (hundreds of MB/s: no recorder's link is that fast)
#   tftp100 the same over a loopback shaped to 100 Mbit/s by a token bucket (tc tbf), the Fast
#          Ethernet port of a recorder: the download takes the time it takes in the field
# Measured: the time from the start of the updater (its execve) to the first erase (the execve of
# its flash_eraseall applet), from strace's timestamps of execve only. Each pair runs
# UPDATE_BENCH_ROUNDS times (default 5), the order of the two alternating; the medians and their
# ratio are printed, and the SHA-256 path the updater takes on this CPU (package/sha256.h).
#
# Needs root (namespaces), strace, tftpd-hpa, tc of iproute2 with the tbf queue (scripts/deps).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[[ -x build/update && -x build/sim/updsim && -x build/tools/updpkg && -x build/unit_tests ]] ||
  bash scripts/build.sh build
command -v strace >/dev/null || { echo "strace is needed (Debian package strace)"; exit 1; }
command -v in.tftpd >/dev/null || { echo "in.tftpd is needed (Debian package tftpd-hpa)"; exit 1; }
work=$(mktemp -d /tmp/signature-bench.XXXXXX)
ns="sigbench-$$"
ns100="sigbench100-$$"
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$ns100" 2>/dev/null || true
  [[ -n "${UPDATE_BENCH_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns add "$ns100"
ip -n "$ns100" link set lo up
ip netns exec "$ns100" tc qdisc replace dev lo root tbf rate 100mbit burst 128kb latency 100ms

mkdir -p "$work/img" "$work/tftp"
head -c $((7 << 20)) /dev/urandom >"$work/img/uImage"
head -c $((52 << 20)) /dev/urandom >"$work/img/program"
head -c $((5 << 20)) /dev/urandom >"$work/img/web"
build/tools/updpkg keygen "$work/bench.pem" "$work/bench.pub" >/dev/null
build/tools/updpkg build -o "$work/Program.bin" --profile 0 --inner IN2.0.0.1 --skip x \
  --pub R1010P02 --compat BRD-A100 --role kernel="$work/img/uImage" --role program="$work/img/program" \
  --role web="$work/img/web" --key "$work/bench.pem" >/dev/null
cp "$work/Program.bin" "$work/tftp/Program.bin"
chmod 755 "$work/tftp"
ip netns exec "$ns" timeout 3600 in.tftpd -4 -L -s -u root -a :69 "$work/tftp" &
tftpd=$!
ip netns exec "$ns100" timeout 3600 in.tftpd -4 -L -s -u root -a :69 "$work/tftp" &
tftpd100=$!
sleep 0.3

WORK="$work" NS="$ns" NS100="$ns100" ROUNDS="${UPDATE_BENCH_ROUNDS:-5}" python3 - <<'PY'
import os, re, shutil, statistics, subprocess
work, rounds = os.environ["WORK"], int(os.environ["ROUNDS"])
netns = {"tftp": os.environ["NS"], "tftp100": os.environ["NS100"]}
size = os.path.getsize(os.path.join(work, "Program.bin"))

def run_once(way, keyed, n):
    rec = os.path.join(work, f"rec-{way}-{'key' if keyed else 'nokey'}-{n}")
    subprocess.run(["build/sim/updsim", "create", rec, "--profile", "0", "--exe", "build/update"], check=True,
                   stdout=subprocess.DEVNULL)
    if keyed:
        os.makedirs(os.path.join(rec, "etc/update/keys"))
        shutil.copy(os.path.join(work, "bench.pub"), os.path.join(rec, "etc/update/keys/bench.pem"))
    if way == "local":
        os.makedirs(os.path.join(rec, "data"))
        shutil.copy(os.path.join(work, "Program.bin"), os.path.join(rec, "data/Program.bin"))
        words = ["update", "-local", "/data", "all", "-w"]
        net = []
    else:
        words = ["update", "-tftp", "127.0.0.1", "all", "-w"]
        net = ["--netns", netns[way]]
    trace = rec + ".strace"
    res = subprocess.run(["strace", "-f", "-q", "-ttt", "--seccomp-bpf", "-e", "trace=execve", "-o", trace,
                          "build/sim/updsim", "run", rec, *net, "--sleep-scale", "0.1", "--timeout", "600",
                          "--", *words], capture_output=True, text=True, errors="replace")
    out = res.stdout + res.stderr
    if res.returncode != 0 or "done!" not in out:
        raise SystemExit(f"{way} {'key' if keyed else 'no key'}: the update failed:\n{out[-2000:]}")
    if keyed and "update check signature failed" in out:
        raise SystemExit("the signature was refused")
    start = erase = None
    for line in open(trace, errors="replace"):
        m = re.match(r"\d+ (\d+\.\d+) execve\(\"([^\"]*)\", \[(.*?)\]", line)
        if not m or " = 0" not in line:
            continue
        ts, path, args = float(m.group(1)), m.group(2), re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(3))
        if start is None and path.endswith("/bin/update"):
            start = ts
        if erase is None and len(args) > 1 and args[1] == "flash_eraseall":
            erase = ts
    log = open(os.path.join(rec, "var/log/update.log"), errors="replace").read()
    if keyed != ("package signature good" in log):
        raise SystemExit("the run did not check the signature as expected")
    shutil.rmtree(rec)
    os.remove(trace)
    return erase - start

results = {}
ways = ("local", "tftp", "tftp100")
for way in ways:
    for n in range(rounds):
        for keyed in ((False, True) if n % 2 == 0 else (True, False)):
            results.setdefault((way, keyed), []).append(run_once(way, keyed, n))

flags = open("/proc/cpuinfo").read()
sha_path = "SHA extensions" if " sha_ni" in flags and " sse4_1" in flags else "portable (mbedTLS)"
print(f"package {size} bytes ({size / 2**20:.1f} MiB), {rounds} rounds; time from the updater's start "
      f"to its first erase, seconds; SHA-256 path on this CPU: {sha_path}")
print(f"{'way':7} {'no key: median (runs)':44} {'key: median (runs)':44} {'ratio':>6} {'added':>8}")
for way in ways:
    a, b = results[(way, False)], results[(way, True)]
    ma, mb = statistics.median(a), statistics.median(b)
    fmt = lambda v: f"{statistics.median(v):.3f} (" + " ".join(f"{x:.3f}" for x in v) + ")"
    print(f"{way:7} {fmt(a):44} {fmt(b):44} {mb / ma:6.3f} {(mb - ma) * 1000:6.1f}ms")
PY
kill "$tftpd" "$tftpd100" 2>/dev/null || true
wait "$tftpd" "$tftpd100" 2>/dev/null || true
