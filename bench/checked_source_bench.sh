#!/usr/bin/env bash
# The checked source: how often a 64 MiB package is read before the first erase, how long the
# run takes to its first erase with and without a package key, and how much of /tmp it uses with
# and without room for a copy, side by side in one run. No tracer: the kernel's inotify events on
# the simulator's flash log and the process's own I/O counters (no process is stopped).
#
# One signed 64 MiB package ("all": kernel 7 MiB, program 52 MiB, web 5 MiB) is installed on
# simulated recorders of profile 0, with and without the signing key in /etc/update/keys:
#   local         "update -local /data all -w", a /tmp with room (256 MiB): copied by its check
#   local-noroom  the same with a /tmp without room for a copy (the RAM copy of the updater, its
#                 tool host, the reserve and 512 KiB): read where it lies, with digests
#   tftp          "update -tftp 127.0.0.1 all -w" from tftpd-hpa in a network namespace of its own
# Measured per run:
#   reads   whole reads of a package file by the updater before the first erase: descriptors it
#           held open for reading on a file named Program.bin (/proc/PID/fd, sampled every 2 ms)
#           whose position (/proc/PID/fdinfo) got past half the package; with a key, by TFTP, the
#           follower's read of the file while the tool writes it is one of them
#   bytes   bytes the updater's threads read up to the first erase (each thread's own
#           /proc/PID/task/TID/io rchar), in package lengths: what the updater read besides the
#           package shows here (the copy of its own executable it places as the tool host)
#   erase   seconds from the start of the simulated recorder to the first erase (the first change
#           of DIR/sim/flash.log)
#   tmp     peak bytes used in the recorder's /tmp (statvfs of its RAM file system, every 2 ms)
# Each configuration runs UPDATE_BENCH_ROUNDS times (default 3), key and no key alternating; the
# medians and the key/no-key ratio of the time to the first erase are printed.
#
# Needs root (namespaces), tftpd-hpa (scripts/deps).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# shellcheck source=bench/lib/signed_bench.sh
source "$top/bench/lib/signed_bench.sh"
[[ -x build/update && -x build/sim/updsim && -x build/tools/updpkg ]] || bash scripts/build.sh build
command -v in.tftpd >/dev/null || { echo "in.tftpd is needed (Debian package tftpd-hpa)"; exit 1; }
work=$(mktemp -d /tmp/checked-source-bench.XXXXXX)
ns="srcbench-$$"
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  [[ -n "${UPDATE_BENCH_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

mkdir -p "$work/tftp"
signed_bench_package
cp "$work/Program.bin" "$work/tftp/Program.bin"
chmod 755 "$work/tftp"
ip netns exec "$ns" timeout 3600 in.tftpd -4 -L -s -u root -a :69 "$work/tftp" &
tftpd=$!
sleep 0.3

WORK="$work" NS="$ns" ROUNDS="${UPDATE_BENCH_ROUNDS:-3}" python3 - <<'PY'
import ctypes, ctypes.util, os, select, shutil, statistics, struct, subprocess, sys, threading, time
sys.path.insert(0, "bench/lib")
from signed_bench import make_recorder
work, rounds, ns = os.environ["WORK"], int(os.environ["ROUNDS"]), os.environ["NS"]
size = os.path.getsize(os.path.join(work, "Program.bin"))
exe = os.path.getsize("build/update")
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
IN_MODIFY = 2


class FirstErase:
    """inotify on the simulator's flash log: the moment of the first flash operation."""
    def __init__(self, rec):
        self.fd = libc.inotify_init1(os.O_NONBLOCK)
        libc.inotify_add_watch(self.fd, os.path.join(rec, "sim").encode(), IN_MODIFY)
        self.at = None
        self.stop = False
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def loop(self):
        while not self.stop and self.at is None:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            buf = os.read(self.fd, 1 << 16)
            at = 0
            while at < len(buf):
                _, _, _, ln = struct.unpack_from("iIII", buf, at)
                name = buf[at + 16:at + 16 + ln].rstrip(b"\0").decode()
                at += 16 + ln
                if name == "flash.log" and self.at is None:
                    self.at = time.monotonic()

    def end(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)


def updater_pids(rec):
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/cwd") == rec and os.path.basename(
                    os.readlink(f"/proc/{pid}/exe")) in ("update", "memupdate"):
                pids.append(pid)
        except OSError:
            pass
    return pids


def updater_reads(rec, seen, opens):
    """Bytes read so far by the threads of the recorder's updater process (each thread's own
    /proc/PID/task/TID/io rchar: a process's total would add the children it reaped, the fetch
    tool among them; the largest value seen of each thread, so a thread that ended counts too),
    and in opens, each descriptor the updater holds open for reading on a file named Program.bin
    with the furthest position seen (/proc/PID/fdinfo): one that got past half the package is a
    whole read of it."""
    for pid in updater_pids(rec):
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                for line in open(f"/proc/{pid}/task/{tid}/io"):
                    if line.startswith("rchar:"):
                        seen[tid] = max(seen.get(tid, 0), int(line.split()[1]))
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if not target.endswith("/Program.bin"):
                    continue
                info = dict(l.split(":", 1) for l in open(f"/proc/{pid}/fdinfo/{fd}") if ":" in l)
                if int(info["flags"].strip(), 8) & 3 != os.O_RDONLY:
                    continue
                pos, ino = int(info["pos"]), int(info["ino"])
                key = (pid, fd, ino)
                runs = opens.setdefault(key, [0])
                if pos < runs[-1]:
                    runs.append(pos)  # the descriptor was opened anew
                runs[-1] = max(runs[-1], pos)
        except OSError:
            pass
    return sum(seen.values())


def recorder_tmp(rec):
    """The recorder's /tmp as its mount namespace sees it: through the root of the updater,
    whose working folder is the device root."""
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink(f"/proc/{pid}/cwd") == rec:
                path = f"/proc/{pid}/root{rec}/tmp"
                if os.path.ismount(path):
                    return path
        except OSError:
            pass
    return None


def run_once(way, keyed, n):
    rec = make_recorder(work, way, keyed, n)
    tmp_size = 256 << 20 if way != "local-noroom" else 2 * exe + (1 << 20) + (512 << 10)
    os.makedirs(os.path.join(rec, "data"), exist_ok=True)
    if way.startswith("local"):
        shutil.copy(os.path.join(work, "Program.bin"), os.path.join(rec, "data/Program.bin"))
        words, net = ["update", "-local", "/data", "all", "-w"], []
    else:
        words, net = ["update", "-tftp", "127.0.0.1", "all", "-w"], ["--netns", ns]
    watch = FirstErase(rec)
    start = time.monotonic()
    proc = subprocess.Popen(["build/sim/updsim", "run", rec, *net, "--sleep-scale", "0.1",
                             "--timeout", "600", "--tmp-size", str(tmp_size), "--", *words],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    peak, tmp, seen, read, opens = 0, None, {}, 0, {}
    while proc.poll() is None:
        if watch.at is None:
            read = updater_reads(rec, seen, opens)
        tmp = tmp or recorder_tmp(rec)
        if tmp:
            try:
                st = os.statvfs(tmp)
                peak = max(peak, (st.f_blocks - st.f_bfree) * st.f_frsize)
            except OSError:
                pass
        time.sleep(0.002)
    out = proc.stdout.read().decode(errors="replace")
    watch.end()
    if proc.returncode != 0 or "done!" not in out:
        raise SystemExit(f"{way} {'key' if keyed else 'no key'}: the update failed:\n{out[-2000:]}")
    log = open(os.path.join(rec, "var/log/update.log"), errors="replace").read()
    if keyed != ("package signature good" in log):
        raise SystemExit("the run did not check the signature as expected")
    shutil.rmtree(rec)
    whole = sum(1 for runs in opens.values() for pos in runs if pos >= size // 2)
    return whole, read / size, watch.at - start, peak


results = {}
ways = ("local", "local-noroom", "tftp")
for way in ways:
    for n in range(rounds):
        for keyed in ((False, True) if n % 2 == 0 else (True, False)):
            results.setdefault((way, keyed), []).append(run_once(way, keyed, n))

print(f"package {size} bytes ({size / 2**20:.1f} MiB), updater {exe} bytes, {rounds} rounds; medians")
print(f"{'way':13} {'key':4} {'reads':>5} {'bytes':>6} {'to first erase s (runs)':44} {'peak /tmp MiB':>13}")
for way in ways:
    for keyed in (False, True):
        v = results[(way, keyed)]
        whole = sorted({w for w, _, _, _ in v})
        t = [e for _, _, e, _ in v]
        runs = f"{statistics.median(t):.3f} (" + " ".join(f"{x:.3f}" for x in t) + ")"
        print(f"{way:13} {'yes' if keyed else 'no':4} {','.join(map(str, whole)):>5} "
              f"{statistics.median([r for _, r, _, _ in v]):6.2f} {runs:44} "
              f"{statistics.median([p for _, _, _, p in v]) / 2**20:13.1f}")
    a = statistics.median([e for _, _, e, _ in results[(way, False)]])
    b = statistics.median([e for _, _, e, _ in results[(way, True)]])
    print(f"{'':13} key/no key time to first erase: {b / a:.3f}")
PY
kill "$tftpd" 2>/dev/null || true
wait "$tftpd" 2>/dev/null || true
