"""The flash tools and the single-image writer on simulated recorders.

The applets run as ``update flashcp ...`` / ``update flash_eraseall ...`` inside the recorder; the
debug mode writes one image through the recorder's busybox (with the flash applets) and NAND
stand-in; the partitions are read back and compared.
"""

import os
import random

import pytest

NAND_PROFILE = 0   # mtd4: 8 MiB, 128 KiB blocks, 2 KiB pages
NOR_PROFILE = 4    # mtd4: 64 KiB blocks
PLAIN = "console=ttyS0,115200 root=/dev/mtdblock5"


def data(n, seed=1):
    return random.Random(seed).randbytes(n)


def progress(label, counts, total):
    pct = lambda c: c * 100 // total if total else c * 100
    return "".join(f"\r{label}: {c}/{total} ({pct(c)}%) " for c in counts) + "\n"


def poke(rec, dev, offset, raw):
    """Changes bytes of an emulated partition behind the emulation (old data, worn cells)."""
    with open(rec.path(dev), "r+b") as f:
        f.seek(offset)
        f.write(raw)


@pytest.fixture(scope="module")
def busybox_with_flash(build_dir):
    return build_dir / "sim" / "updsim-busybox"


# ---- flashcp --------------------------------------------------------------------------------

def test_flashcp_two_and_a_half_chunks_on_nor(recorder):
    rec = recorder(profile=NOR_PROFILE)
    image = data(20480)
    rec.write("/tmp/img.bin", image)
    status, out, err = rec.run("flashcp", "-l", "20480", "/tmp/img.bin", "/dev/mtd4")
    assert (status, err) == (0, "")
    assert out == ("\rErasing block: 1/1 (100%) \n"
                   + progress("Writing kb", [0, 8, 16], 20)
                   + progress("Verifying kb", [0, 8, 16], 20))
    flash = rec.readback("mtd4")
    assert flash[:20480] == image
    assert flash[20480:] == b"\xff" * (len(flash) - 20480)
    assert rec.sidecar("mtd4")["erase_count"] == "1"


@pytest.mark.parametrize("value", ["0x1000", "4096", "010000"])
def test_flashcp_number_forms_name_the_same_range(recorder, value):
    rec = recorder(profile=NAND_PROFILE)
    package = data(0x30000, seed=2)
    rec.write("/tmp/Program.bin", package)
    status, _, err = rec.run("flashcp", "-g", value, "-l", "0x20000", "-o", "0x20000",
                             "/tmp/Program.bin", "/dev/mtd4")
    assert (status, err) == (0, "")
    flash = rec.readback("mtd4")
    assert flash[0x20000:0x40000] == package[4096:4096 + 0x20000]
    # Nothing outside the named range changed.
    assert flash[:0x20000] == b"\xff" * 0x20000
    assert flash[0x40000:] == b"\xff" * (len(flash) - 0x40000)


def test_flashcp_failures(recorder):
    rec = recorder(profile=NOR_PROFILE)
    image = data(0x3000)
    rec.write("/tmp/img.bin", image)
    rec.write("/tmp/plain", b"\xff" * 0x20000)
    size = len(rec.readback("mtd4"))
    usage = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"
    cases = [
        (["-v", "/tmp/img.bin", "/dev/mtd4"], usage),
        (["-g"], usage),
        (["-o", "0x1000", "/tmp/img.bin", "/dev/mtd4"],
         "update: erase error at 0x1000 on /dev/mtd4 (error Invalid argument)\n"),
        # A range running past the device: the erase stops at the device's end.
        (["-o", hex(size - 0x10000), "-l", "0x20000", "/tmp/img.bin", "/dev/mtd4"],
         f"update: erase error at {hex(size)} on /dev/mtd4 (error Invalid argument)\n"),
        (["-g", "0x1000", "/tmp/img.bin", "/dev/mtd4"], "update: short read\n"),
        (["/tmp/missing", "/dev/mtd4"],
         "update: can't open '/tmp/missing' (error No such file or directory)\n"),
        (["/tmp/img.bin", "/tmp/plain"], "update: /tmp/plain is not a MTD flash device\n"),
    ]
    for words, message in cases:
        status, _, err = rec.run("flashcp", *words)
        assert (status, err) == (1, message), words
    assert rec.read("/tmp/plain") == b"\xff" * 0x20000
    # The flash is left as far as the copies got: the short read came after one whole chunk.
    flash = rec.readback("mtd4")
    assert flash[:0x2000] == image[0x1000:0x3000]
    assert flash[0x2000:] == b"\xff" * (size - 0x2000)


def test_flashcp_verify_catches_programming_over_unerased_cells(recorder):
    # Worn cells in the second chunk keep cleared bits through the erase.
    rec = recorder(profile=NOR_PROFILE, sidecar={"mtd4": {"stuck": "0x2064+4"}})
    poke(rec, "/dev/mtd4", 0x2064, b"\x00" * 4)
    rec.write("/tmp/img.bin", bytes([0x5A]) * 0x5000)
    status, out, err = rec.run("flashcp", "/tmp/img.bin", "/dev/mtd4")
    assert (status, err) == (1, "update: verification mismatch at 0x2000\n")
    assert progress("Writing kb", [0, 8, 16], 20) in out


def test_flashcp_over_a_locked_range_and_a_failing_write(recorder):
    rec = recorder(profile=NOR_PROFILE, locks={"mtd5": [(0, 0x10000)]}, fail_write={"mtd4": 2})
    rec.write("/tmp/img.bin", data(0x5000))
    status, _, err = rec.run("flashcp", "/tmp/img.bin", "/dev/mtd5")
    assert (status, err) == (1, "update: erase error at 0x0 on /dev/mtd5 (error Read-only file system)\n")
    status, _, err = rec.run("flashcp", "/tmp/img.bin", "/dev/mtd4")
    assert status == 1
    assert err == "update: write error at 0x2000 on /dev/mtd4, write returned -1 (error Input/output error)\n"


# ---- flash_eraseall -------------------------------------------------------------------------

def test_flash_eraseall_skips_nand_bad_blocks(recorder):
    rec = recorder(profile=NAND_PROFILE, badblocks={"mtd4": [0x120000]})
    size = len(rec.readback("mtd4"))
    poke(rec, "/dev/mtd4", 0, b"\x00" * size)
    status, out, err = rec.run("flash_eraseall", "/dev/mtd4")
    assert (status, err) == (0, "")
    assert ("\rErasing 128 Kibyte @ 100000 - 12% complete.update: \n"
            "Skipping bad block at 0x00120000\n\rErasing 128 Kibyte @ 140000 - 15% complete.") in out
    assert "@ 120000 " not in out
    assert out.endswith(f"\rErasing 128 Kibyte @ {size:x} - 100% complete.\n")
    flash = rec.readback("mtd4")
    assert flash[:0x120000] == b"\xff" * 0x120000
    assert flash[0x120000:0x140000] == b"\x00" * 0x20000
    assert flash[0x140000:] == b"\xff" * (size - 0x140000)
    assert rec.readback("mtd4", skip_bad=True) == b"\xff" * (size - 0x20000)


def test_flash_eraseall_without_bad_block_support(recorder):
    rec = recorder(profile=NOR_PROFILE)
    size = len(rec.readback("mtd4"))
    poke(rec, "/dev/mtd4", 0, b"\x00" * size)
    status, out, err = rec.run("flash_eraseall", "/dev/mtd4")
    assert (status, err) == (0, "")
    assert rec.readback("mtd4") == b"\xff" * size
    assert rec.sidecar("mtd4")["erase_count"] == str(size // 0x10000)
    assert out.endswith(f"\rErasing 64 Kibyte @ {size:x} - 100% complete.\n")

    nand = recorder(profile=NAND_PROFILE, sidecar={"mtd4": {"bbt": "none"}})
    poke(nand, "/dev/mtd4", 0, b"\x00" * 16)
    status, _, err = nand.run("flash_eraseall", "/dev/mtd4")
    assert (status, err) == (1, "update: bad block check not available\n")
    assert nand.readback("mtd4")[:16] == b"\x00" * 16


def test_flash_eraseall_refuses_what_is_no_flash(recorder):
    rec = recorder(profile=NAND_PROFILE)
    rec.write("/tmp/plain", b"keep")
    for words, message in [
        (["/tmp/plain"], "update: /tmp/plain: not a char device\n"),
        ([], "update: can't open '' (error No such file or directory)\n"),
    ]:
        status, _, err = rec.run("flash_eraseall", *words)
        assert (status, err) == (1, message)
    assert rec.read("/tmp/plain") == b"keep"


# ---- debug mode -------------------------------------------------------------------------------

def test_debug_mode_writes_one_local_image(recorder, busybox_with_flash):
    rec = recorder(profile=NAND_PROFILE, cmdline=PLAIN, tools={"/bin/busybox": busybox_with_flash})
    image = data(0x30123, seed=5)
    rec.write("/data/imgs/uImage", image)
    poke(rec, "/dev/mtd4", 0, b"\x00" * 0x40000)   # the old kernel
    program_before = rec.readback("mtd5")[:0x1000]
    status, out, _ = rec.run("-local", "/data/imgs", "all", "-debug", "-w", timeout=120)
    assert status == 0, out
    journal = [w for w in rec.journal_words() if w[0] == "/usr/sbin/nandwrite"]
    assert journal == [["/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l", str(len(image)),
                        "-m", "/data/imgs/uImage"]]
    flash = rec.readback("mtd4")
    assert flash[:len(image)] == image
    assert flash[len(image):0x40000] == b"\xff" * (0x40000 - len(image))
    # "all" writes the kernel only.
    assert rec.readback("mtd5")[:0x1000] == program_before
    assert "/bin/busybox flash_eraseall /dev/mtd4" in rec.log()


def test_debug_mode_refusals(recorder):
    rec = recorder(profile=NAND_PROFILE, cmdline=PLAIN)
    status, out, _ = rec.run("-local", "/data/imgs", "config", "-debug", "-w")
    assert status != 0
    assert "not support this type, please check you param!" in out
    status, out, _ = rec.run("-local", "/data/none", "uImage", "-debug", "-w")
    assert status != 0
    assert "can not get the size of image file /data/none/uImage" in out
    assert [w for w in rec.journal_words() if w[0].startswith("/usr/sbin/")] == []
    assert rec.readback("mtd4") == b"\xff" * len(rec.readback("mtd4"))
