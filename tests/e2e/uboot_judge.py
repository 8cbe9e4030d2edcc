"""A real boot loader judges what a cut left on the simulated recorder (profile 0): Debian's
U-Boot for QEMU's virt machine (qemu_arm), whose environment lives in the virt machine's second
CFI flash bank, starts the main or the rescue kernel from the partitions laid into that bank.

The bank (64 MiB at 0x04000000) is laid out as:

    0x0000000  U-Boot's own environment (256 KiB, mkenvimage -s 0x40000): the judging script
    0x0100000  the main environment copy, /dev/mtd2 (512 KiB)
    0x0180000  the backup environment copy, /dev/mtd7 (128 KiB)
    0x0200000  the kernel partition, /dev/mtd4 (8 MiB); the rescue image at its 0x500000
    0x0A00000  the first 16 MiB of the program partition, /dev/mtd5

Profile 0's flash is NAND, which the virt machine lacks, and Debian's armmp kernel has no CFI
driver for the updater to run on; so the updater runs on the simulated recorder and the bank only
carries the bytes the cut left, each partition at an address of its own. The script reads the
updater's environment copies with `env import -c` (so U-Boot checks their checksums itself: the
main copy over 128 or 512 KiB, else the backup copy), checks the boot images with `iminfo` and
boots with `bootm`. The kernels are tiny ARM programs in uImages made by mkimage that print
"KERNEL NAME" on the virt machine's UART, their first console line.
"""
import pathlib
import random
import subprocess
import time

UBOOT = pathlib.Path("/usr/lib/u-boot/qemu_arm/u-boot.bin")
BANK = 0x04000000
MAIN, BACKUP, KERNEL, RESCUE_AT, PROGRAM = 0x100000, 0x180000, 0x200000, 0x500000, 0xA00000
PROGRAM_LAID = 0x1000000
LOAD = 0x40400000

SCRIPT = (
    "setenv upd_state; "
    f"if env import -c {BANK + MAIN:#x} 0x20000 upd_state; then echo JUDGE env main; "
    f"elif env import -c {BANK + MAIN:#x} 0x80000 upd_state; then echo JUDGE env main; "
    f"elif env import -c {BANK + BACKUP:#x} 0x20000 upd_state; then echo JUDGE env backup; "
    "else echo JUDGE env built-in; fi; "
    f"if test \"${{upd_state}}\" = \"progress\" && iminfo {BANK + KERNEL + RESCUE_AT:#x}; "
    f"then echo JUDGE boot rescue; bootm {BANK + KERNEL + RESCUE_AT:#x} - ${{fdtcontroladdr}}; fi; "
    f"if iminfo {BANK + KERNEL:#x} && iminfo {BANK + PROGRAM:#x}; then echo JUDGE boot kernel; "
    f"bootm {BANK + KERNEL:#x} - ${{fdtcontroladdr}}; fi; "
    "echo JUDGE boot none")

ASM = """
.global _start
.arm
_start:
  ldr r1, =0x09000000
  adr r2, msg
1: ldrb r0, [r2], #1
  cmp r0, #0
  beq 2f
  str r0, [r1]
  b 1b
2: b 2b
msg: .asciz "KERNEL {name}\\r\\n"
.ltorg
"""


def kernel(work, name, pad):
    """A uImage (mkimage) of a tiny ARM program printing "KERNEL name", padded to pad bytes."""
    work = pathlib.Path(work)
    src, obj, elf, raw, img = (work / f"{name}.{ext}" for ext in ("S", "o", "elf", "bin", "uimg"))
    src.write_text(ASM.format(name=name))
    subprocess.run(["arm-linux-gnueabihf-as", str(src), "-o", str(obj)], check=True)
    subprocess.run(["arm-linux-gnueabihf-ld", f"-Ttext={LOAD:#x}", str(obj), "-o", str(elf)],
                   check=True)
    subprocess.run(["arm-linux-gnueabihf-objcopy", "-O", "binary", str(elf), str(raw)], check=True)
    code = raw.read_bytes()
    raw.write_bytes(code + random.Random(name).randbytes(max(0, pad - len(code))))
    subprocess.run(["mkimage", "-A", "arm", "-O", "linux", "-T", "kernel", "-C", "none", "-a",
                    f"{LOAD:#x}", "-e", f"{LOAD:#x}", "-n", name, "-d", str(raw), str(img)],
                   check=True, capture_output=True)
    return img.read_bytes()


def kernels(work):
    return {"old": kernel(work, "main-old", 280000), "new": kernel(work, "main-new", 300000),
            "rescue": kernel(work, "rescue", 600000)}


def bank(root, out, work):
    """Lays the recorder's partitions into a bank file, U-Boot's environment first."""
    work = pathlib.Path(work)
    (work / "script.txt").write_text(f"bootdelay=0\njudge={SCRIPT}\nbootcmd=run judge\n")
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", str(work / "uenv.bin"),
                    str(work / "script.txt")], check=True)
    image = bytearray(b"\xff" * 0x4000000)

    def lay(at, data):
        image[at:at + len(data)] = data
    lay(0, (work / "uenv.bin").read_bytes())
    dev = pathlib.Path(root) / "dev"
    lay(MAIN, (dev / "mtd2").read_bytes()[:0x80000])
    lay(BACKUP, (dev / "mtd7").read_bytes()[:0x20000])
    lay(KERNEL, (dev / "mtd4").read_bytes()[:0x800000])
    lay(PROGRAM, (dev / "mtd5").read_bytes()[:PROGRAM_LAID])
    pathlib.Path(out).write_bytes(image)


def judge(bank_file, timeout=60):
    """Boots U-Boot on the bank; returns {"env": main|backup|built-in, "boot": rescue|kernel|none,
    "kernel": the name the started kernel printed, or None, "console": the console text}."""
    proc = subprocess.Popen(
        ["qemu-system-arm", "-M", "virt", "-m", "256", "-nographic", "-nic", "none", "-no-reboot",
         "-bios", str(UBOOT), "-drive", f"if=pflash,unit=1,format=raw,file={bank_file}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    result = {"env": None, "boot": None, "kernel": None}
    lines = []
    deadline = time.monotonic() + timeout
    try:
        for raw in proc.stdout:
            line = raw.decode(errors="replace").strip()
            lines.append(line)
            if line.startswith("JUDGE env "):
                result["env"] = line.split()[-1]
            elif line.startswith("JUDGE boot "):
                result["boot"] = line.split()[-1]
                if result["boot"] == "none":
                    break
            elif line.startswith("KERNEL "):
                result["kernel"] = line.split()[1]
                break
            if time.monotonic() > deadline:
                break
    finally:
        proc.kill()
        proc.wait(timeout=10)
    result["console"] = "\n".join(lines)
    return result
