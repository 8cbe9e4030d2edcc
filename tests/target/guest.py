#!/usr/bin/env python3
"""Target test: the self-contained armhf updater on Debian's 32-bit ARM kernel with nandsim.

Fetches Debian's armmp kernel and busybox-static (armhf) into a cache, assembles an initramfs
with busybox, the statically linked updater and stand-in tools, nandsim.ko, the network driver
modules and the guest scripts, boots it in qemu-system-arm -M virt, and judges the serial
console: every check prints "TARGET PASS name" or "TARGET FAIL name: why" (a check that does
not find a piece it needs fails); the guest ends with "TARGET DONE". A "TARGET SKIP name: why" of
an expected check fails the run like a failure. The console log is kept in the work folder and
shown on failure.

The guest's network is qemu's user networking, restricted: the guest reaches nothing but the
forwarded ports of one address (GUEST_ADDR), each relayed to an HTTPS test server of this
program on the host's loopback (tests/e2e/acquire_servers.py, stopped with the guest and after
its lifetime in any case). The guest resolves the servers' host name through its /etc/hosts.
"""
import argparse
import gzip
import os
import re
import shutil
import socket
import subprocess
import sys
import time

TRIPLET = "arm-linux-gnueabihf"
LIB_DIRS = [f"/lib/{TRIPLET}", f"/usr/lib/{TRIPLET}", f"/usr/{TRIPLET}/lib"]
HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS_PY = os.path.join(HERE, "..", "e2e", "acquire_servers.py")

# Kernel modules of the guest (checks.sh loads them): the NAND simulator, the virtio-mmio
# transport and the network driver with the modules it needs.
MODULES = ["nandsim", "virtio_mmio", "failover", "net_failover", "virtio_net", "virtio_blk"]

# The update server as the guest knows it: a host name in its /etc/hosts and an address that
# exists only inside qemu's user network.
HOST_NAME = "updates.recorder.test"
GUEST_ADDR = "10.0.2.100"
# The package the HTTPS servers serve, relative to --data.
SERVED = "full/Program.bin"
# The HTTPS servers: name, port in the guest, whether the guest trusts its certificate, and the
# requests the checks make of it, in order (the server logs "PATH RANGE"). Each download first
# asks for the package head alone, so the gate can refuse the package before it is fetched whole.
SERVERS = [
    ("trusted", 443, True,
     ["/Program.bin bytes=0-2047", "/Program.bin ", "/stall/Program.bin bytes=0-2047",
      "/stall/Program.bin ", "/stall/Program.bin bytes=1000000-"]),
    # The certificate's CA is not in the guest's bundle: the handshake fails, no request is made.
    ("untrusted", 8443, False, []),
]
# The small recorder (--mode small, 128 MiB of RAM): a 64 MiB package installed, and one larger
# than /tmp's room refused after its head, before the download. Packages relative to --net.
SMALL_SERVED = {"trusted": "net64/Program.bin", "big": "big/Program.bin"}
SMALL_SERVERS = [
    ("trusted", 443, True, ["/Program.bin bytes=0-2047", "/Program.bin "]),
    ("big", 8443, True, ["/Program.bin bytes=0-2047", "/Program.bin "]),
]


def log(msg):
    print(f"target: {msg}", flush=True)


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def fetch_debs(cache):
    """The kernel and busybox-static packages, unpacked once into cache/root."""
    root = os.path.join(cache, "root")
    stamp = os.path.join(cache, "unpacked.stamp")
    if os.path.exists(stamp):
        return root
    os.makedirs(cache, exist_ok=True)
    dep = subprocess.run(["apt-cache", "depends", "linux-image-armmp:armhf"], check=True,
                         capture_output=True, text=True).stdout
    m = re.search(r"Depends: (linux-image-[0-9][^\s:]*-armmp)", dep)
    if not m:
        raise SystemExit("target: no linux-image-*-armmp found (apt-get update with armhf enabled?)")
    kernel_pkg = m.group(1) + ":armhf"
    for old in os.listdir(cache):
        if old.endswith(".deb"):
            os.unlink(os.path.join(cache, old))
    log(f"downloading {kernel_pkg} busybox-static:armhf")
    run(["apt-get", "download", "-q", kernel_pkg, "busybox-static:armhf"], cwd=cache,
        stdout=subprocess.DEVNULL)
    shutil.rmtree(root, ignore_errors=True)
    for deb in sorted(os.listdir(cache)):
        if deb.endswith(".deb"):
            run(["dpkg-deb", "-x", os.path.join(cache, deb), root])
    open(stamp, "w").close()
    return root


def find_one(root, pattern):
    for dirpath, _, files in os.walk(root):
        for f in files:
            if re.fullmatch(pattern, f):
                return os.path.join(dirpath, f)
    raise SystemExit(f"target: {pattern} not found under {root}")


def needed(path):
    out = subprocess.run([f"{TRIPLET}-readelf", "-d", path], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def interp(path):
    out = subprocess.run([f"{TRIPLET}-readelf", "-l", path], check=True, capture_output=True,
                         text=True).stdout
    m = re.search(r"Requesting program interpreter: ([^\]]+)\]", out)
    return m.group(1) if m else None


def copy_libs(binaries, dest_root):
    """Copies the loader and the shared-library closure of the binaries into dest_root."""
    todo, seen = [], set()
    for b in binaries:
        todo.extend(needed(b))
        loader = interp(b)
        if loader and loader not in seen:
            seen.add(loader)
            target = os.path.join(dest_root, loader.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(os.path.realpath(loader), target)
    while todo:
        lib = todo.pop()
        if lib in seen:
            continue
        seen.add(lib)
        for d in LIB_DIRS:
            src = os.path.join(d, lib)
            if os.path.exists(src):
                break
        else:
            raise SystemExit(f"target: armhf library {lib} not found")
        target = os.path.join(dest_root, "lib", TRIPLET, lib)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(os.path.realpath(src), target)
        todo.extend(needed(src))


def make_cpio(src_dir, out_path):
    names = subprocess.run(["find", "."], cwd=src_dir, check=True, capture_output=True).stdout
    data = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=src_dir,
                          input=names, check=True, capture_output=True).stdout
    with gzip.open(out_path, "wb", compresslevel=1) as f:
        f.write(data)


def make_certs(work):
    """Two CAs of the run's own, each with an ECDSA P-256 certificate for HOST_NAME: the guest's
    bundle holds the first CA only. Returns {trusted: (cert, key)} and the bundle."""
    d = os.path.join(work, "certs")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)

    def ssl(*argv):
        subprocess.run(["openssl", *argv], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{HOST_NAME}\n")
    pairs = {}
    for trusted in (True, False):
        n = "trusted" if trusted else "untrusted"
        ca, ca_key = os.path.join(d, f"{n}-ca.pem"), os.path.join(d, f"{n}-ca.key")
        cert, key, csr = (os.path.join(d, f"{n}-srv.{x}") for x in ("pem", "key", "csr"))
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        ssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", f"/CN=recorder test CA ({n})")
        ssl("req", *ec, "-keyout", key, "-out", csr, "-subj", f"/CN={HOST_NAME}")
        ssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
        pairs[trusted] = (cert, key, ca)
    return pairs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_servers(pkgs, table, work, certs, life):
    """The HTTPS servers of the table on host loopback ports, each serving its package of pkgs
    (by server name); returns [(name, guest port, host port, process, folder, expected
    requests)]."""
    started = []
    for name, guest_port, trusted, want in table:
        d = os.path.join(work, f"www-{name}")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        os.link(pkgs[name], os.path.join(d, "Program.bin"))
        port = free_port()
        cert, key, _ = certs[trusted]
        err = open(os.path.join(d, "server.err"), "w")
        proc = subprocess.Popen([sys.executable, SERVERS_PY, "http", d, "--port", str(port),
                                 "--tls", cert, key, "--life", str(int(life))],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                text=True)
        if proc.stdout.readline().strip() != "ready":
            raise SystemExit(f"target: the {name} server did not start: "
                             + open(os.path.join(d, "server.err")).read())
        started.append((name, guest_port, port, proc, d, want))
    return started


def stop_servers(started):
    for _, _, _, proc, _, _ in started:
        if proc.poll() is None:
            proc.terminate()
        proc.wait(timeout=10)


def assemble(args, debs, work, ca_bundle, served, table):
    img = os.path.join(work, "initramfs")
    shutil.rmtree(img, ignore_errors=True)
    for d in ["bin", "sbin", "proc", "sys", "dev", "tmp", "opt/update", "opt/tools", "opt/data",
              "lib/modules", "etc/ssl/certs"]:
        os.makedirs(os.path.join(img, d), exist_ok=True)
    shutil.copy(os.path.join(debs, "bin", "busybox"), os.path.join(img, "bin", "busybox"))
    os.symlink("busybox", os.path.join(img, "bin", "sh"))
    for mod in MODULES:
        path = find_one(os.path.join(debs, "lib", "modules"), re.escape(mod) + r"\.ko")
        shutil.copy(path, os.path.join(img, "lib", "modules", mod + ".ko"))
    # Name resolution and trust of the updater's HTTPS downloads: the host name of the test
    # servers, and the test CA as the bundle the updater's libcurl was built to trust.
    with open(os.path.join(img, "etc", "hosts"), "w") as f:
        f.write(f"127.0.0.1 localhost\n{GUEST_ADDR} {HOST_NAME}\n")
    if ca_bundle:
        shutil.copy(ca_bundle, os.path.join(img, "etc", "ssl", "certs", "ca-certificates.crt"))
    # The servers the checks download from, when this run serves a package.
    if served:
        with open(os.path.join(img, "opt", "net.env"), "w") as f:
            f.write(f"NET_ADDR={GUEST_ADDR}\nNET_HOST={HOST_NAME}\n")
            for name, guest_port, _, _ in table:
                f.write(f"PORT_{name.upper()}={guest_port}\n")
    # PID 1 carries the stand-in init's name: the updater only signals an init of that name
    # when it runs on a device root.
    shutil.copy(os.path.join(HERE, "init.sh"), os.path.join(img, "sbin", "updsim-init"))
    shutil.copy(os.path.join(HERE, "checks.sh"), os.path.join(img, "opt", "checks.sh"))
    os.chmod(os.path.join(img, "sbin", "updsim-init"), 0o755)

    elves = []
    exe = os.path.join(args.build, "update")
    shutil.copy(exe, os.path.join(img, "opt", "update", "update"))
    elves.append(exe)
    # Stand-in device tools of the cross build (NAND tools, nvram driver...), when built.
    for name in args.tools:
        for sub in ["sim", "."]:
            p = os.path.join(args.build, sub, name)
            if os.path.isfile(p) and os.access(p, os.X_OK):
                shutil.copy(p, os.path.join(img, "opt", "tools", name))
                elves.append(p)
                break
    # Test data made on the host (packages, images): copied as they are.
    if args.data and os.path.isdir(args.data) and args.mode == "small":
        # The small recorder's RAM holds the vendor files and the images to compare with only,
        # and the programs stripped.
        shutil.copytree(os.path.join(args.data, "root"), os.path.join(img, "opt", "data", "root"))
        shutil.copytree(os.path.join(args.net, "img"), os.path.join(img, "opt", "data", "full"))
        for rel in ["opt/update/update"] + [f"opt/tools/{t}" for t in args.tools]:
            path = os.path.join(img, rel)
            if os.path.isfile(path):
                run([f"{TRIPLET}-strip", path])
    elif args.data and os.path.isdir(args.data):
        shutil.copytree(args.data, os.path.join(img, "opt", "data"), dirs_exist_ok=True)
    # A dynamically linked build (for comparing figures) brings its loader and libraries; the
    # guest's check of shared libraries then fails, as it should.
    if args.shared_libs:
        copy_libs(elves, img)
    out = os.path.join(work, "initramfs.cpio.gz")
    make_cpio(img, out)
    return out


def boot(kernel, initrd, console_path, timeout, servers, memory, mode, work):
    # Restricted user networking: no route to the host or beyond, only GUEST_ADDR's forwarded
    # ports, each connection relayed to its server's loopback port by busybox nc.
    net = "user,id=net0,restrict=on,net=10.0.2.0/24"
    for _, guest_port, host_port, _, _, _ in servers:
        net += f",guestfwd=tcp:{GUEST_ADDR}:{guest_port}-cmd:busybox nc 127.0.0.1 {host_port}"
    # 1 GiB: nandsim's 128 MiB chip and a downloaded 256 MiB package live in the guest's RAM
    # (nandsim keeps the pages written, not the whole chip). The small recorder has 128 MiB.
    argv = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", str(memory), "-smp", "1",
            "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio",
            "-netdev", net, "-device", "virtio-net-device,netdev=net0",
            "-kernel", kernel, "-initrd", initrd,
            "-append", "console=ttyAMA0 rdinit=/sbin/updsim-init panic=-1 loglevel=4"
            + (" target.mode=small" if mode == "small" else "")]
    if mode == "small":
        # nandsim's pages on a disk of the guest (its cache_file), not in the small RAM: 65,536
        # pages of 2,112 bytes (data and spare area).
        disk = os.path.join(work, "nand.img")
        with open(disk, "wb") as f:
            f.truncate(65536 * 2112)
        argv += ["-drive", f"file={disk},if=none,format=raw,id=nand",
                 "-device", "virtio-blk-device,drive=nand"]
    log(" ".join(argv))
    start = time.monotonic()
    with open(console_path, "wb") as out:
        try:
            p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               timeout=timeout)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            rc = None
    return rc, time.monotonic() - start


def check_requests(servers):
    """The requests each server saw, against what the checks ask of it."""
    problems = []
    for name, _, _, _, d, want in servers:
        path = os.path.join(d, "requests.log")
        got = open(path).read().splitlines() if os.path.exists(path) else []
        if got != want:
            problems.append(f"the {name} server saw {got}, not {want}")
    return problems


def judge(console_path, expected, rc, elapsed, extra_problems=()):
    text = open(console_path, "rb").read().decode("utf-8", "replace").replace("\r\n", "\n")
    passed = re.findall(r"^TARGET PASS ([^\s:]+)", text, re.M)
    failed = re.findall(r"^TARGET FAIL ([^\s:]+):?\s*(.*)$", text, re.M)
    skipped = re.findall(r"^TARGET SKIP ([^\s:]+):?\s*(.*)$", text, re.M)
    done = re.search(r"^TARGET DONE$", text, re.M) is not None
    problems = []
    if rc is None:
        problems.append(f"guest did not power off within the timeout ({elapsed:.0f} s)")
    if not done:
        problems.append("guest never reached TARGET DONE")
    reported = set(passed) | {f[0] for f in failed} | {s[0] for s in skipped}
    for name in expected:
        if name not in reported:
            problems.append(f"check {name} did not report")
    for name, why in failed:
        problems.append(f"check {name} failed: {why}")
    # An expected check never skips: its piece is in the build, so a skip hides a failure.
    for name, why in skipped:
        if name in expected:
            problems.append(f"expected check {name} skipped: {why}")
    # A check that calls a function or program the guest does not have gets the shell's "not
    # found" and goes on as if the call had answered no: the check did not run as written.
    for line, name in re.findall(r"^\S*checks\.sh: line (\d+): (.+): not found$", text, re.M):
        problems.append(f"checks.sh line {line} calls {name}, which the guest does not have")
    problems.extend(extra_problems)
    for line in re.findall(r"^TARGET FIGURE (.*)$", text, re.M):
        log(f"figure {line}")
    for name in passed:
        log(f"PASS {name}")
    for p in problems:
        log(f"FAIL {p}")
    if problems:
        print("----- guest console -----")
        print(text)
        print("----- end of guest console -----")
    print(f"target: {len(passed)} passed, {len(problems)} failed, {len(skipped)} skipped", flush=True)
    return not problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the armhf build directory")
    ap.add_argument("--cache", help="download cache (default BUILD/target-cache)")
    ap.add_argument("--data", help="host-made test data for /opt/data in the guest")
    ap.add_argument("--tools", nargs="*", default=[], help="stand-in tools of the armhf build")
    ap.add_argument("--expect", nargs="*", default=[], help="checks that must report")
    ap.add_argument("--shared-libs", action="store_true",
                    help="copy the shared-library closure of a dynamically linked build")
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--mode", choices=["full", "small"], default="full",
                    help="small: the recorder with 128 MiB of RAM and the network packages of --net")
    ap.add_argument("--memory", type=int, help="guest RAM in MiB (default 1024, small: 128)")
    ap.add_argument("--net", help="small mode: the served packages (net64/, big/)")
    args = ap.parse_args()
    memory = args.memory or (128 if args.mode == "small" else 1024)
    args.build = os.path.abspath(args.build)
    cache = os.path.abspath(args.cache or os.path.join(args.build, "target-cache"))
    work = os.path.join(args.build, "target-guest" + ("-small" if args.mode == "small" else ""))
    os.makedirs(work, exist_ok=True)
    debs = fetch_debs(cache)
    kernel = find_one(os.path.join(debs, "boot"), r"vmlinuz-.*-armmp")
    certs = make_certs(work)
    # Without a package there is nothing to serve, and the checks that download say so.
    if args.mode == "small":
        table = SMALL_SERVERS
        pkgs = {name: os.path.join(os.path.abspath(args.net or ""), rel)
                for name, rel in SMALL_SERVED.items()}
    else:
        table = SERVERS
        pkgs = {name: os.path.join(os.path.abspath(args.data or ""), SERVED)
                for name, _, _, _ in SERVERS}
    served = args.data is not None and all(os.path.isfile(p) for p in pkgs.values())
    initrd = assemble(args, debs, work, certs[True][2], served, table)
    console = os.path.join(work, "console.log")
    servers = start_servers(pkgs, table, work, certs, args.timeout + 60) if served else []
    try:
        rc, elapsed = boot(kernel, initrd, console, args.timeout, servers, memory, args.mode, work)
    finally:
        stop_servers(servers)
    log(f"guest ran {elapsed:.1f} s, console in {console}")
    return 0 if judge(console, args.expect, rc, elapsed, check_requests(servers)) else 1


if __name__ == "__main__":
    sys.exit(main())
