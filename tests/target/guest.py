#!/usr/bin/env python3
"""Target test: the armhf updater on Debian's 32-bit ARM kernel with nandsim.

Fetches Debian's armmp kernel and busybox-static (armhf) into a cache, assembles an initramfs
with the cross-built updater, the stand-in NAND tools, the armhf shared libraries, nandsim.ko
and the guest scripts, boots it in qemu-system-arm -M virt, and judges the serial console:
every check prints "TARGET PASS name" or "TARGET FAIL name: why" (a check that would skip fails
instead); the guest ends with "TARGET DONE". The console log is kept in the work folder and shown on failure.
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import time

TRIPLET = "arm-linux-gnueabihf"
LIB_DIRS = [f"/lib/{TRIPLET}", f"/usr/lib/{TRIPLET}", f"/usr/{TRIPLET}/lib"]
HERE = os.path.dirname(os.path.abspath(__file__))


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


def assemble(args, debs, work):
    img = os.path.join(work, "initramfs")
    shutil.rmtree(img, ignore_errors=True)
    for d in ["bin", "sbin", "proc", "sys", "dev", "tmp", "opt/update", "opt/tools", "opt/data",
              "lib/modules"]:
        os.makedirs(os.path.join(img, d), exist_ok=True)
    shutil.copy(os.path.join(debs, "bin", "busybox"), os.path.join(img, "bin", "busybox"))
    os.symlink("busybox", os.path.join(img, "bin", "sh"))
    nandsim = find_one(os.path.join(debs, "lib", "modules"), r"nandsim\.ko")
    shutil.copy(nandsim, os.path.join(img, "lib", "modules", "nandsim.ko"))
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
    if args.data and os.path.isdir(args.data):
        shutil.copytree(args.data, os.path.join(img, "opt", "data"), dirs_exist_ok=True)
    copy_libs(elves, img)
    out = os.path.join(work, "initramfs.cpio.gz")
    make_cpio(img, out)
    return out


def boot(kernel, initrd, console_path, timeout):
    argv = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "512", "-smp", "1",
            "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio", "-net", "none",
            "-kernel", kernel, "-initrd", initrd,
            "-append", "console=ttyAMA0 rdinit=/sbin/updsim-init panic=-1 loglevel=4"]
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


def judge(console_path, expected, rc, elapsed):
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
    # A skipped check shows nothing about the code: it counts as a failure.
    for name, why in skipped:
        problems.append(f"check {name} skipped: {why}")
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
    ap.add_argument("--timeout", type=float, default=300)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    cache = os.path.abspath(args.cache or os.path.join(args.build, "target-cache"))
    work = os.path.join(args.build, "target-guest")
    os.makedirs(work, exist_ok=True)
    debs = fetch_debs(cache)
    kernel = find_one(os.path.join(debs, "boot"), r"vmlinuz-.*-armmp")
    initrd = assemble(args, debs, work)
    console = os.path.join(work, "console.log")
    rc, elapsed = boot(kernel, initrd, console, args.timeout)
    log(f"guest ran {elapsed:.1f} s, console in {console}")
    return 0 if judge(console, args.expect, rc, elapsed) else 1


if __name__ == "__main__":
    sys.exit(main())
