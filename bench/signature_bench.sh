#!/usr/bin/env bash
# Package signatures: what checking the signature costs an update, side by side in one run.
#
# One signed 64 MiB package ("all": kernel 7 MiB, program 52 MiB, web 5 MiB) is installed on
# simulated recorders of profile 0, once on a recorder without a key (the checksum only) and once
# on a recorder with the signing key in /etc/update/keys (checksum and signature), for each way
# the package arrives:
#   local   "update -local /data all -w" (the package read in place: the worst case for the
#           ratio, nothing but the check itself is slow before the first erase)
#   tftp    "update -tftp 127.0.0.1 all -w" from Debian's tftpd-hpa
#   ftp     "update -ftp 127.0.0.1 -u anonymous -p x all -w" from Debian's vsftpd
#   cloud   "update -mycloud http://127.0.0.1/Program.bin all -w" from Debian's nginx
# The servers run inside a network namespace of this script whose loopback is shaped to
# 100 Mbit/s by a token bucket (tc tbf), the Fast Ethernet port of a recorder: the download takes
# the time it takes in the field.
#
# Measured without a tracer: the simulator's time record (DIR/sim/times.log, see
# docs/simulator.md) gives the moment the updater is started and the moment of every flash
# operation on the system's monotonic clock; the figure is the time from the start to the first
# erase. Each pair runs UPDATE_BENCH_ROUNDS times (default 5), the order of the two alternating;
# the medians and their ratio are printed, the least times and their ratio (other work on a
# shared machine only adds time), and the SHA-256 path of this CPU.
#
# Needs root (namespaces), tftpd-hpa, vsftpd, nginx, tc of iproute2 with the tbf queue
# (scripts/deps). Every server runs under `timeout` and is stopped at exit, also when the
# benchmark fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# shellcheck source=bench/lib/signed_bench.sh
source "$top/bench/lib/signed_bench.sh"
[[ -x build/update && -x build/sim/updsim && -x build/tools/updpkg && -x build/unit_tests ]] ||
  bash scripts/build.sh build
for tool in in.tftpd vsftpd nginx tc; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/deps)"; exit 1; }
done
work=$(mktemp -d /tmp/signature-bench.XXXXXX)
ns="sigbench-$$"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  [[ -n "${UPDATE_BENCH_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" tc qdisc replace dev lo root tbf rate 100mbit burst 128kb latency 100ms

mkdir -p "$work/srv" "$work/nginx" "$work/vsftpd/empty"
signed_bench_package
rm -rf "$work/img"
cp "$work/Program.bin" "$work/srv/Program.bin"
chmod 755 "$work/srv" "$work/vsftpd/empty"

ip netns exec "$ns" timeout 3600 in.tftpd -4 -L -s -u root -a :69 "$work/srv" &
pids+=($!)
cat >"$work/vsftpd/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
background=NO
anonymous_enable=YES
anon_root=$work/srv
no_anon_password=YES
local_enable=NO
write_enable=NO
seccomp_sandbox=NO
secure_chroot_dir=$work/vsftpd/empty
pasv_min_port=30000
pasv_max_port=30100
CONF
ip netns exec "$ns" timeout 3600 vsftpd "$work/vsftpd/vsftpd.conf" >"$work/vsftpd/out" 2>&1 &
pids+=($!)
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:80; root $work/srv; }
}
CONF
ip netns exec "$ns" timeout 3600 nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)
for port in 21 80; do
  for _ in $(seq 100); do
    ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break
    sleep 0.05
  done
done

WORK="$work" NS="$ns" ROUNDS="${UPDATE_BENCH_ROUNDS:-5}" python3 - <<'PY'
import os, shutil, statistics, subprocess, sys
sys.path.insert(0, "bench/lib")
from signed_bench import make_recorder
work, ns, rounds = os.environ["WORK"], os.environ["NS"], int(os.environ["ROUNDS"])
size = os.path.getsize(os.path.join(work, "Program.bin"))
ways = {
    "local": ["-local", "/data", "all", "-w"],
    "tftp": ["-tftp", "127.0.0.1", "all", "-w"],
    "ftp": ["-ftp", "127.0.0.1", "-u", "anonymous", "-p", "x", "all", "-w"],
    "cloud": ["-mycloud", "http://127.0.0.1/Program.bin", "all", "-w"],
}

def run_once(way, keyed, n):
    rec = make_recorder(work, way, keyed, n)
    net = []
    if way == "local":
        os.makedirs(os.path.join(rec, "data"))
        shutil.copy(os.path.join(work, "Program.bin"), os.path.join(rec, "data/Program.bin"))
    else:
        net = ["--netns", ns]
    times = os.path.join(rec, "sim", "times.log")
    open(times, "w").close()
    res = subprocess.run(["build/sim/updsim", "run", rec, *net, "--sleep-scale", "0.1",
                          "--timeout", "600", "--", "update", *ways[way]],
                         capture_output=True, text=True, errors="replace")
    out = res.stdout + res.stderr
    if res.returncode != 0 or "done!" not in out:
        raise SystemExit(f"{way} {'key' if keyed else 'no key'}: the update failed:\n{out[-2000:]}")
    log = open(os.path.join(rec, "var/log/update.log"), errors="replace").read()
    if keyed != ("package signature good" in log):
        raise SystemExit(f"{way}: the run did not check the signature as expected")
    # Whole reads of the package file before the first erase, from the log: each check logs its
    # checksum line ("Read head crc: "), also one that took the follower's or the feed's result
    # and read nothing ("found while it was downloaded; the file is unchanged"); the follower of
    # a TFTP or FTP download reads the file once while it is written ("package signature good
    # while it was downloaded"); the cloud download's feed reads nothing (it hashes the bytes the
    # download writes). Every check comes before the first erase.
    reads = log.count("Read head crc: ") - log.count("found while it was downloaded; the file is unchanged")
    if way in ("tftp", "ftp") and "package signature good while it was downloaded" in log:
        reads += 1
    results.setdefault((way, keyed, "reads"), []).append(reads)
    start = erase = None
    for line in open(times):
        words = line.split()
        if words[1] == "start" and start is None:
            start = float(words[0])
        elif words[1] == "E" and erase is None:
            erase = float(words[0])
    if start is None or erase is None:
        raise SystemExit(f"{way}: no start or no erase in the time record")
    shutil.rmtree(rec)
    return erase - start

results = {}
for way in ways:
    for n in range(rounds):
        for keyed in ((False, True) if n % 2 == 0 else (True, False)):
            results.setdefault((way, keyed), []).append(run_once(way, keyed, n))

path = subprocess.run(["build/unit_tests", "--gtest_filter=Sha256.ChosenPathIsTheFastestThisCpuRuns"],
                      capture_output=True, text=True).stdout
sha = next((l.split(": ", 1)[1] for l in path.splitlines() if l.startswith("SHA-256 path")), "?")
print(f"package {size} bytes ({size / 2**20:.1f} MiB), {rounds} rounds, network ways at 100 Mbit/s; "
      f"time from the updater's start to its first erase, seconds; SHA-256 path on this CPU: {sha}")
# The least of the rounds beside the median: on a shared machine other work only adds time.
print(f"{'way':6} {'no key: median (runs)':52} {'key: median (runs)':52} {'ratio':>6} {'added':>8} "
      f"{'min ratio':>9} {'min added':>9} {'reads (no key, key)':>20}")
for way in ways:
    a, b = results[(way, False)], results[(way, True)]
    ma, mb = statistics.median(a), statistics.median(b)
    fmt = lambda v: f"{statistics.median(v):.3f} (" + " ".join(f"{x:.3f}" for x in v) + ")"
    print(f"{way:6} {fmt(a):52} {fmt(b):52} {mb / ma:6.3f} {(mb - ma) * 1000:6.1f}ms "
          f"{min(b) / min(a):9.3f} {(min(b) - min(a)) * 1000:7.1f}ms "
          f"{max(results[(way, False, 'reads')]):>10} {max(results[(way, True, 'reads')]):>2}")
PY
