#!/usr/bin/env python3
"""The reference rescue image, booted by a real boot loader.

Usage: rescue_image.py --build BUILD_ARMHF [--cache DIR] [--work DIR] [--timeout S]

Builds the rescue system of the rescue scheme (docs/flash.md, "The rescue scheme") for the guest:
Debian's armmp kernel, an initramfs with busybox-static, the self-contained (static) updater of
the armhf build and the rescue set-up, whose /init runs `update -resume`; and the virt machine's
device tree. The three go into one uImage (mkimage -T multi, one data checksum over all of them,
as the updater's check of a rescue image wants). Debian's U-Boot for QEMU's virt machine
(qemu_arm) then checks it with `iminfo` from the second CFI flash bank and starts it with `bootm`.
The virt machine has no recorder flash: the rescue system's updater finds no environment copy
and says so, which shows the rescue mode running in the rescue system. Prints the sizes beside
the room on layout 0 (the kernel partition's tail) and fails when a step is missing on the
console.
"""
import argparse
import gzip
import importlib.util
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parents[1]
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
BANK_AT = 0x200000  # the rescue image's offset in the bank (mapped at 0x04000000)
LAYOUT0_TAIL = 0x500000  # layout 0: an 8 MiB kernel partition beside a 3 MB kernel

INIT = """#!/bin/sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
echo "rescue system: running update -resume"
/bin/update -resume
echo "rescue system: update -resume ended with $?"
/bin/busybox poweroff -f
"""
CONF = "device=/dev/mtd4\noffset=0x500000\nsize=0x300000\nvariable=upd_state\nvalue=progress\n"
EXPECT = ["Verifying Checksum ... OK", "Starting kernel ...", "rescue system: running update -resume",
          "update -resume: no valid environment copy to read upd_state from.",
          "rescue system: update -resume ended with 255"]


def compact_dtb(data):
    """The device tree without the fill QEMU leaves after its blocks (its total size cut)."""
    (magic, _, off_struct, off_strings, _, _, _, _, size_strings,
     size_struct) = struct.unpack_from(">10I", data)
    assert magic == 0xD00DFEED, "not a device tree"
    end = max(off_struct + size_struct, off_strings + size_strings)
    out = bytearray(data[:end])
    struct.pack_into(">I", out, 4, end)
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--cache")
    ap.add_argument("--work")
    ap.add_argument("--timeout", type=float, default=120)
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    work = pathlib.Path(args.work or build / "rescue-image").resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    spec = importlib.util.spec_from_file_location("guest", HERE / "guest.py")
    guest = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(guest)
    debs = guest.fetch_debs(args.cache or str(build / "target-cache"))
    kernel = pathlib.Path(guest.find_one(os.path.join(debs, "boot"), r"vmlinuz-.*-armmp"))

    img = work / "initramfs"
    for d in ("bin", "proc", "sys", "dev", "tmp", "etc/update"):
        (img / d).mkdir(parents=True)
    shutil.copy(os.path.join(debs, "bin", "busybox"), img / "bin" / "busybox")
    os.symlink("busybox", img / "bin" / "sh")
    subprocess.run(["arm-linux-gnueabihf-strip", "-o", str(img / "bin" / "update"),
                    str(build / "update")], check=True)
    (img / "init").write_text(INIT)
    (img / "init").chmod(0o755)
    (img / "etc" / "update" / "rescue.conf").write_text(CONF)
    names = subprocess.run(["find", "."], cwd=img, check=True, capture_output=True).stdout
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=img,
                          input=names, check=True, capture_output=True).stdout
    (work / "initrd.gz").write_bytes(gzip.compress(cpio, compresslevel=9))

    subprocess.run(["qemu-system-arm", "-M", f"virt,dumpdtb={work / 'virt-full.dtb'}", "-m", "512",
                    "-nographic", "-nic", "none"], check=True, capture_output=True)
    (work / "virt.dtb").write_bytes(compact_dtb((work / "virt-full.dtb").read_bytes()))
    rescue = work / "rescue.uimg"
    subprocess.run(["mkimage", "-A", "arm", "-O", "linux", "-T", "multi", "-C", "none", "-a",
                    "0x40008000", "-e", "0x40008000", "-n", "rescue",
                    "-d", f"{kernel}:{work / 'initrd.gz'}:{work / 'virt.dtb'}", str(rescue)],
                   check=True, capture_output=True)

    at = 0x04000000 + BANK_AT
    (work / "uenv.txt").write_text(
        "bootdelay=0\nbootargs=console=ttyAMA0 rdinit=/init panic=-1 loglevel=3\n"
        f"bootcmd=iminfo {at:#x} && bootm {at:#x}; echo rescue image refused\n")
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", str(work / "uenv.bin"),
                    str(work / "uenv.txt")], check=True)
    bank = bytearray(b"\xff" * 0x4000000)
    uenv = (work / "uenv.bin").read_bytes()
    bank[:len(uenv)] = uenv
    image = rescue.read_bytes()
    bank[BANK_AT:BANK_AT + len(image)] = image
    (work / "bank.bin").write_bytes(bank)

    start = time.monotonic()
    try:
        res = subprocess.run(["qemu-system-arm", "-M", "virt", "-m", "512", "-nographic", "-nic",
                              "none", "-no-reboot", "-bios", UBOOT, "-drive",
                              f"if=pflash,unit=1,format=raw,file={work / 'bank.bin'}"],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
        console = res.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as exc:
        console = (exc.stdout or b"").decode(errors="replace")
    elapsed = time.monotonic() - start
    (work / "console.log").write_text(console)

    sizes = {"kernel": kernel.stat().st_size, "initramfs": (work / "initrd.gz").stat().st_size,
             "device tree": (work / "virt.dtb").stat().st_size, "rescue image": len(image)}
    for name, size in sizes.items():
        print(f"rescue image: {name} {size} bytes ({size / 1048576:.2f} MiB)")
    fits = len(image) <= LAYOUT0_TAIL
    print(f"rescue image: layout 0's kernel partition tail beside a 3 MB kernel holds "
          f"{LAYOUT0_TAIL} bytes: {'fits' if fits else 'does not fit'}")
    print(f"rescue image: booted by U-Boot in {elapsed:.1f} s")
    missing = [line for line in EXPECT if line not in console]
    for line in missing:
        print(f"rescue image: MISSING on the console: {line}")
    if missing:
        print(console[-3000:])
        return 1
    print("rescue image: U-Boot checked and started it; its /init ran update -resume")
    return 0


if __name__ == "__main__":
    sys.exit(main())
