#!/usr/bin/env python3
"""Host-made data for the target guest, in OUT (the guest's /opt/data):

- root/: the vendor files of a recorder made by the host simulator (updsim create);
- full/Program.bin: a package of kernel, program and web images with the armhf updater as its
  packaged updater; full/*.img: the sub-images, to compare the partitions with;
- bad/Program.bin: the same package with one byte of the program image changed;
- env/Program.bin, env/mtd2.img, env/mtd7.img, env/mtd2.want, env/mtd7.want: a boot-loader
  package and environment copies before and after their rewrite over 128 KiB (the backup
  restored from the main copy);
- admit/Program.bin: a package without a packaged updater whose kernel is one byte larger than
  the good blocks of the guest's kernel partition (63 of its 64 blocks).
- size16/Program.bin, size256/Program.bin: the update of full/ in packages of 16 and 256 MiB,
  filled up with a sub-image of zero bytes in slot 9, a slot no role installs (the whole package
  is still read and checked; zeros keep the compressed initramfs small).
The guest also downloads full/Program.bin from the host's HTTPS servers (tests/target/guest.py).
With a fourth argument NET: NET/net64/Program.bin and NET/big/Program.bin, an update of the
images NET/img/*.img in packages of 64 and 112 MiB (filled up like size16/), which the host
serves to the small recorder (128 MiB of RAM).
The host build must hold the simulator and the package tool (a missing one is an error).
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

BLK = 128 * 1024
MIB = 1 << 20
BOARD = "BRD-A100"
FILL_SLOT = 9


def rnd(path, size, seed):
    r = random.Random(seed)
    with open(path, "wb") as f:
        f.write(r.randbytes(size))


def main():
    host_build, armhf_build, out = sys.argv[1:4]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    updsim = os.path.join(host_build, "sim", "updsim")
    updpkg = os.path.join(host_build, "tools", "updpkg")
    for program in (updsim, updpkg):
        if not os.access(program, os.X_OK):
            sys.exit(f"make_data: {program} is not built")
    with tempfile.TemporaryDirectory() as tmp:
        rec = os.path.join(tmp, "rec")
        subprocess.run([updsim, "create", rec, "--no-exe", "--board-type", BOARD], check=True,
                       stdout=subprocess.DEVNULL)
        root = os.path.join(out, "root")
        for rel in ["proc/board_type", "proc/uboot_rev", "proc/cmdline", "proc/nvram", ".version",
                    "var/devcap/devcap.xml"]:
            src = os.path.join(rec, rel)
            if os.path.exists(src):
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                shutil.copy(src, os.path.join(root, rel))
    # The packaged updater: the armhf build, without debug information.
    updater = os.path.join(out, "update.armhf")
    subprocess.run(["arm-linux-gnueabihf-strip", "-o", updater, os.path.join(armhf_build, "update")],
                   check=True)

    full = os.path.join(out, "full")
    os.makedirs(full)
    # Sizes that cross the bad blocks of the kernel (block 5) and program (block 61) partitions
    # and end inside a page.
    rnd(os.path.join(full, "kernel.img"), 7 * BLK + 3000, 1)
    rnd(os.path.join(full, "program.img"), 62 * BLK + 777, 2)
    rnd(os.path.join(full, "web.img"), 3 * BLK + 1, 3)
    pkg = os.path.join(full, "Program.bin")
    roles = ["--role", f"kernel={full}/kernel.img", "--role", f"program={full}/program.img",
             "--role", f"web={full}/web.img", "--role", f"updater={updater}"]
    build_full = [updpkg, "build", "--inner", "IN1.0.0.2", "--skip", "x", "--pub", "R1010P02",
                  "--compat", f"{BOARD}$BRD-B200"] + roles
    subprocess.run(build_full + ["-o", pkg], check=True, stdout=subprocess.DEVNULL)
    # The same update in a package of 16 and of 256 MiB: what grows is a sub-image that no role
    # installs. 64 KiB are left for the head, the table and the padding.
    for mib in (16, 256):
        d = os.path.join(out, f"size{mib}")
        os.makedirs(d)
        fill = os.path.join(d, "fill.img")
        with open(fill, "wb") as f:
            f.truncate(mib * MIB - os.path.getsize(pkg) - 64 * 1024)
        subprocess.run(build_full + ["--slot", f"{FILL_SLOT}={fill}", "-o",
                                     os.path.join(d, "Program.bin")],
                       check=True, stdout=subprocess.DEVNULL)
        os.unlink(fill)

    # The small recorder's network packages (a fourth argument NET: served by the host, never
    # in the guest's RAM file system): the update of full/ in a 64 MiB package, which a recorder
    # with 128 MiB of RAM installs, and in one of 112 MiB, which does not fit its /tmp.
    # NET/img/*.img are its images (a program image smaller than full/'s, so that the images to
    # compare with take little of the small recorder's RAM).
    if len(sys.argv) > 4:
        net = sys.argv[4]
        shutil.rmtree(net, ignore_errors=True)
        img = os.path.join(net, "img")
        os.makedirs(img)
        shutil.copy(os.path.join(full, "kernel.img"), img)
        shutil.copy(os.path.join(full, "web.img"), img)
        rnd(os.path.join(img, "program.img"), 8 * BLK + 777, 9)
        build_net = [updpkg, "build", "--inner", "IN1.0.0.2", "--skip", "x", "--pub", "R1010P02",
                     "--compat", f"{BOARD}$BRD-B200", "--role", f"kernel={img}/kernel.img",
                     "--role", f"program={img}/program.img", "--role", f"web={img}/web.img",
                     "--role", f"updater={updater}"]
        for name, mib in (("net64", 64), ("big", 112)):
            d = os.path.join(net, name)
            os.makedirs(d)
            fill = os.path.join(d, "fill.img")
            with open(fill, "wb") as f:
                f.truncate(mib * MIB - 64 * 1024 - sum(
                    os.path.getsize(os.path.join(img, x)) for x in os.listdir(img)) -
                    os.path.getsize(updater))
            subprocess.run(build_net + ["--slot", f"{FILL_SLOT}={fill}", "-o",
                                        os.path.join(d, "Program.bin")],
                           check=True, stdout=subprocess.DEVNULL)
            os.unlink(fill)

    bad = os.path.join(out, "bad")
    os.makedirs(bad)
    data = bytearray(open(pkg, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(os.path.join(bad, "Program.bin"), "wb").write(data)

    env = os.path.join(out, "env")
    os.makedirs(env)
    rnd(os.path.join(env, "u-boot.bin"), 2 * BLK + 100, 4)
    subprocess.run([updpkg, "build", "-o", os.path.join(env, "Program.bin"),
                    "--inner", "QMXTK518L204D07.1", "--skip", "x", "--pub", "B3122P15",
                    "--compat", BOARD, "--role", f"uboot={env}/u-boot.bin"],
                   check=True, stdout=subprocess.DEVNULL)
    # The main copy valid over 512 KiB (the boot loader installed), the backup with a stale
    # checksum. The rewrite restores the backup from the main copy's first 128 KiB with the CRC-32
    # of bytes 4 to 128 KiB - 1 in the first word, then puts that checksum into the main copy and
    # changes nothing else there.
    main = bytearray(random.Random(5).randbytes(4 * BLK))
    main[0:4] = struct.pack("<I", zlib.crc32(bytes(main[4:4 * BLK])))
    open(os.path.join(env, "mtd2.img"), "wb").write(main)
    open(os.path.join(env, "mtd7.img"), "wb").write(random.Random(6).randbytes(BLK))
    main[0:4] = struct.pack("<I", zlib.crc32(bytes(main[4:BLK])))
    open(os.path.join(env, "mtd2.want"), "wb").write(main)
    open(os.path.join(env, "mtd7.want"), "wb").write(main[:BLK])

    # The kernel partition has 64 blocks, one of them bad: the image needs one byte more than the
    # good ones hold. A constant pattern keeps the initramfs small.
    admit = os.path.join(out, "admit")
    os.makedirs(admit)
    with open(os.path.join(admit, "kernel.img"), "wb") as f:
        f.write(b"K" * (63 * BLK + 1))
    rnd(os.path.join(admit, "program.img"), 5000, 7)
    rnd(os.path.join(admit, "web.img"), 3000, 8)
    subprocess.run([updpkg, "build", "-o", os.path.join(admit, "Program.bin"), "--inner", "IN1.0.0.2",
                    "--skip", "x", "--pub", "R1010P02", "--compat", f"{BOARD}$BRD-B200",
                    "--role", f"kernel={admit}/kernel.img", "--role", f"program={admit}/program.img",
                    "--role", f"web={admit}/web.img"], check=True, stdout=subprocess.DEVNULL)
    os.remove(os.path.join(admit, "kernel.img"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
