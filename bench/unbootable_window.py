#!/usr/bin/env python3
"""How long an update leaves a recorder unable to boot, measured on the simulated recorder.

Usage: unbootable_window.py [BUILD_DIR]   (default: build)

Runs `all` updates of profile 0 on fresh recorders that hold an old kernel, program and web image,
and reads the simulator's record of every block erase and page write (DIR/sim/flash.log). The
recorder cannot boot while its kernel or program partition is erased or partly written: from the
first erase of that partition to the last write of its image. The window is given as a share of
the update's flash work, counted in operations and in nominal NAND time (2 ms per 128 KiB block
erase, 0.25 ms per 2 KiB page program; the read-back of the written images is not counted as work).
Then the runs that fail: for each, whether the recorder can still boot when the run has ended.
"""
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile

TOP = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests" / "e2e"))

BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else TOP / "build").resolve()
os.environ["UPDATE_BUILD_DIR"] = str(BUILD)
import pkgtool  # noqa: E402

UPDSIM = BUILD / "sim" / "updsim"
DEV = {"kernel": "/dev/mtd4", "program": "/dev/mtd5", "web": "/dev/mtd6"}
ERASE_MS, PAGE_MS, PAGE = 2.0, 0.25, 2048


def data(n, seed):
    return random.Random(seed).randbytes(n)


def recorder(work, name, extra=()):
    root = work / name
    subprocess.run([str(UPDSIM), "create", str(root), "--profile", "0", *extra], check=True,
                   capture_output=True)
    return root


def put_old(root, old):
    for role, image in old.items():
        with open(root / DEV[role].lstrip("/"), "r+b") as f:
            f.write(image)


def run(root, *words, extra=()):
    res = subprocess.run([str(UPDSIM), "run", str(root), "--timeout", "600", *extra, "--",
                          "update", *words], capture_output=True, text=True, errors="replace")
    return res.returncode, res.stdout


def flash_ops(root):
    ops = []
    for line in (root / "sim" / "flash.log").read_text().splitlines():
        kind, dev, offset, length = line.split()
        ops.append((kind, dev, int(offset, 16), int(length, 16)))
    return ops


def cost(op):
    kind, _, _, length = op
    return ERASE_MS * length / 0x20000 if kind == "E" else PAGE_MS * -(-length // PAGE)


def window(ops):
    """(share of operations, share of nominal time, nominal ms) in which kernel or program is
    erased or partly written."""
    inside = [False] * len(ops)
    for dev in (DEV["kernel"], DEV["program"]):
        idx = [i for i, op in enumerate(ops) if op[1] == dev]
        erases = [i for i in idx if ops[i][0] == "E"]
        writes = [i for i in idx if ops[i][0] == "W"]
        if erases:
            last = writes[-1] if writes else len(ops) - 1
            for i in range(erases[0], last + 1):
                inside[i] = True
    total = sum(cost(op) for op in ops)
    win = sum(cost(op) for op, w in zip(ops, inside) if w)
    return sum(inside) / len(ops), win / total, win, total


def bootable(root, images):
    for role in ("kernel", "program"):
        flash = (root / DEV[role].lstrip("/")).read_bytes()
        if not any(flash[:len(img)] == img for img in images[role]):
            return False
    return True


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="unbootable-"))
    try:
        old = {"kernel": data(2_800_000, 1), "program": data(40_000_000, 2), "web": data(3_000_000, 3)}
        sizes = {"e2e-sized (0.3 / 0.7 / 0.2 MB)": (300_000, 700_000, 200_000),
                 "recorder-sized (3 / 48 / 4 MB)": (3_000_000, 48_000_000, 4_000_000)}
        print(f"build: {BUILD}")
        for label, (k, p, w) in sizes.items():
            new = {"kernel": data(k, 4), "program": data(p, 5), "web": data(w, 6)}
            root = recorder(work, "ok")
            put_old(root, old)
            (root / "data").mkdir()
            (root / "data" / "Program.bin").write_bytes(pkgtool.build(new))
            status, _ = run(root, "-local", "/data", "all", "-w", extra=["--sleep-scale", "0.1"])
            ops = flash_ops(root)
            share_ops, share_time, win, total = window(ops)
            print(f"success, {label}: status {status}, {len(ops)} flash operations, unbootable "
                  f"during {share_ops:.1%} of them and {share_time:.1%} of the flash time "
                  f"({win:.0f} of {total:.0f} ms)")
            shutil.rmtree(root)

        new = {"kernel": data(300_000, 4), "program": data(700_000, 5), "web": data(200_000, 6)}
        images = {r: (old[r], new[r]) for r in ("kernel", "program")}

        def failing(label, pkg, extra_create=(), folder="/data", words=("all", "-w")):
            root = recorder(work, "fail", extra_create)
            put_old(root, old)
            (root / folder.lstrip("/")).mkdir(parents=True)
            (root / folder.lstrip("/") / "Program.bin").write_bytes(pkg)
            status, out = run(root, "-local", folder, *words)
            ops = flash_ops(root)
            erased = sorted({op[1] for op in ops if op[0] == "E"})
            print(f"{label}: status {status}, partitions erased {erased or 'none'}, bootable "
                  f"afterwards: {'yes' if bootable(root, images) else 'NO'}")
            shutil.rmtree(root)

        big = dict(new, kernel=data(63 * 0x20000 + 1, 7))
        failing("kernel one byte over the good blocks", pkgtool.build(big),
                ["--badblock", "mtd4:0x300000"])
        pkg = bytearray(pkgtool.build(new))
        at = 2052 + 4 * 144 + 128
        offset = struct.unpack_from("<I", pkg, at + 4)[0]
        struct.pack_into("<I", pkg, at, len(pkg) - offset + 1)
        failing("program entry one byte past the end of the file", bytes(pkg))
        failing("NAND tool that exits 0 without writing", pkgtool.build(new),
                ["--tool-exit", "nandwrite=0"])
        folder = "/data/" + "p" * (100 - len("/data//Program.bin"))
        failing("package path of 100 characters", pkgtool.build(new), folder=folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
