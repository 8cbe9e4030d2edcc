"""What an update checks before it erases anything, how it checks what it wrote, and what it says
when an image was not written, on the simulated recorder: packages that do not fit are refused
with nothing erased; the checksum is never skipped; the boot-loader environment is left alone
until the package is admitted; a write is read back and every retry starts from an erase; every
requested image that was not written is named; a failure before the worker starts still shows
101 in the rate file."""
import random
import re
import struct

import pytest

BLOCK = 0x20000
PAGE = 2048
# Profile 0's kernel partition (mtd4) has 64 blocks, the web partition (mtd6) 40.
KERNEL_BLOCKS = 64
WEB_SIZE = 0x500000
# /.version of a recorder whose boot-loader environment checksums are rewritten by a boot-loader
# update (the inner version of that family, a boot-loader revision below 58).
def data(n, seed):
    return random.Random(seed).randbytes(n)


def entry_field(pkg, slot, field):
    """Offset in the package of a table entry's length (field 0) or file offset (field 1)."""
    return 2052 + slot * 144 + 128 + 4 * field


def assert_nothing_erased(rec, before):
    """No erase and no write reached the emulated flash, and every partition is as it was."""
    assert rec.flash_ops() == []
    assert rec.flash_state() == before
    assert not any("nandwrite" in line for line in rec.journal())
    assert "flash_eraseall" not in (rec.log() or "")


def kernel_over_good_blocks(pkgtool, images, profile0):
    imgs = images(seed=21)
    imgs["kernel"] = data((KERNEL_BLOCKS - 1) * BLOCK + 1, seed=22)
    return pkgtool.build(imgs), (
        "image uImage.bin: 8257537 bytes (8259584 with the last page filled) do not fit into "
        "/dev/mtd4, which has 8257536 bytes in 63 good blocks (1 bad); nothing erased.\n")


def entry_past_the_end(pkgtool, images, profile0):
    # A package without a digest block (as earlier tools made it): only the range check sees the
    # entry (with a digest block the digest refuses it first, test_signing.py).
    pkg = bytearray(pkgtool.build(images(seed=23), digest=False))
    offset = struct.unpack_from("<I", pkg, entry_field(pkg, profile0.SLOT["program"], 1))[0]
    # One byte more than the file holds from the entry's offset on. The table lies before the
    # checksummed area: the checksum still matches.
    room = len(pkg) - offset
    struct.pack_into("<I", pkg, entry_field(pkg, profile0.SLOT["program"], 0), room + 1)
    return bytes(pkg), (f"image Program.bin: {room + 1} bytes at offset {offset}, but the package "
                        f"has only {room} bytes from there; nothing erased.\n")


def web_too_big(pkgtool, images, profile0):
    imgs = images(seed=24)
    imgs["web"] = data(WEB_SIZE + 1, seed=25)
    return pkgtool.build(imgs), (
        "image Activex.bin: 5242881 bytes (5244928 with the last page filled) do not fit into "
        "/dev/mtd6, which has 5242880 bytes in 40 good blocks (0 bad); nothing erased.\n")


# id, recorder options, package and its refusal
REFUSALS = [
    ("kernel-one-byte-over-the-good-blocks", {"badblocks": {"mtd4": [0x300000]}},
     kernel_over_good_blocks),
    ("entry-past-the-end-of-the-file", {}, entry_past_the_end),
    ("web-image-does-not-fit", {}, web_too_big),
]


@pytest.mark.parametrize("rid,opts,make", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_package_that_does_not_fit_is_refused_before_any_erase(
        recorder, pkgtool, images, profile0, rid, opts, make):
    rec = recorder(profile=0, **opts)
    pkg, message = make(pkgtool, images, profile0)
    rec.write("/data/Program.bin", pkg)
    before = rec.flash_state()
    rates = rec.record_rates()
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    published = rates.values()
    assert message in out, out + err
    assert status == 255, out + err
    assert published == [101], published
    assert_nothing_erased(rec, before)
    # Refused before the recorder's applications were stopped, and reported as a failed update.
    assert "/usr/bin/killall daemon core" not in rec.journal()
    assert "Update failed. System reboot soon..." in out and "success" not in out


@pytest.mark.parametrize("length", [(KERNEL_BLOCKS - 1) * BLOCK, (KERNEL_BLOCKS - 1) * BLOCK - PAGE + 1],
                         ids=["fills-the-good-blocks", "last-page-filled-up-to-them"])
def test_a_kernel_that_just_fits_the_good_blocks_is_written_around_the_bad_one(
        recorder, length, pkgtool, images):
    bad = 0x300000
    rec = recorder(profile=0, badblocks={"mtd4": [bad]})
    imgs = images(seed=26)
    imgs["kernel"] = data(length, seed=27)
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    flash = rec.readback("mtd4")
    assert flash[:bad] + flash[bad + BLOCK:][:length - bad] == imgs["kernel"]
    rec.assert_partition("program", imgs["program"])
    rec.assert_partition("web", imgs["web"])


def test_force_never_skips_the_checksum(recorder, pkgtool, images):
    rec = recorder(profile=0)
    pkg = bytearray(pkgtool.build(images(seed=28)))
    pkg[5000] ^= 0x01  # a byte of the kernel's data
    rec.write("/data/Program.bin", bytes(pkg))
    before = rec.flash_state()
    status, out, err = rec.run("update", "-local", "/data", "all", "-f", "-w", timeout=120)
    assert "update check crc failed.\n" in out, out + err
    assert status == 252  # -4
    assert rec.rate() == "101"
    assert_nothing_erased(rec, before)
    assert "success" not in out


def test_a_package_path_of_100_characters_installs(recorder, pkgtool, images):
    rec = recorder(profile=0)
    folder = "/data/" + "/".join(["d" * 19] * 4)
    folder += "x" * (100 - len(folder) - len("/Program.bin"))
    assert len(folder + "/Program.bin") == 100
    imgs = images(seed=29)
    rec.write(folder + "/Program.bin", pkgtool.build(imgs))
    status, out, err = rec.run("update", "-local", folder, "all", "-w", timeout=120)
    assert status == 0, out + err
    writes = [w for w in rec.journal_words() if w[0] == "/usr/sbin/nandwrite"]
    # The package was read at its long path once, and copied into the run's folder by that read:
    # the tools write from the copy.
    assert len({w[-1] for w in writes}) == 1 and len(writes) == 3, writes
    assert re.fullmatch(r"/tmp/update-run\.\w{6}/Program\.bin", writes[0][-1]), writes
    assert "Invalid argument" not in out
    for role in imgs:
        rec.assert_partition(role, imgs[role])


# ---- the boot-loader environment before the package is admitted -------------------------------

@pytest.mark.parametrize("case", ["wrong-checksum", "check-only"])
def test_the_environment_is_left_alone_until_the_package_is_admitted(env_recorder, case, pkgtool):
    rec = env_recorder()
    imgs = {"uboot": data(70000, seed=30)}
    rec.write("/data/Program.bin", pkgtool.build(imgs, bad_crc=case == "wrong-checksum"))
    before = {m: rec.readback(m) for m in ("mtd1", "mtd2", "mtd7")}
    words = ["uboot", "-w"] if case == "wrong-checksum" else ["uboot", "-c"]
    status, out, err = rec.run("update", "-local", "/data", *words, timeout=120)
    after = {m: rec.readback(m) for m in ("mtd1", "mtd2", "mtd7")}
    assert after == before
    assert rec.flash_ops() == []
    assert "envcrc" not in out
    if case == "wrong-checksum":
        assert "update check crc failed.\n" in out
        assert status == 252
    else:
        assert status == 0, out + err
        assert rec.signals() == []


def test_the_environment_is_rewritten_once_the_package_is_admitted(env_recorder, pkgtool):
    rec = env_recorder()
    imgs = {"uboot": data(70000, seed=31)}
    # A public version at the environment-size threshold: the 128 KiB environment of today's
    # boot loaders, which both copies hold.
    rec.write("/data/Program.bin", pkgtool.build(imgs, pub="R1022P15"))
    status, out, err = rec.run("update", "-local", "/data", "uboot", "-w", timeout=120)
    assert status == 0, out + err
    assert "success to update envcrc bakenvcrc." in out
    ops = rec.flash_ops()
    # The environment is rewritten before the boot loader's partition is erased.
    first_uboot = next(i for i, op in enumerate(ops) if op[1] == "/dev/mtd1")
    assert any(op[1] == "/dev/mtd2" for op in ops[:first_uboot])
    rec.assert_partition("uboot", imgs["uboot"])


# ---- verified writes ----------------------------------------------------------------------------

def programmed_twice(ops, erase_size=BLOCK, page=PAGE):
    """Pages programmed a second time without an erase of their block in between."""
    written = {}
    twice = []
    for kind, dev, offset, length in ops:
        if kind == "E":
            for p in range(offset, offset + length, page):
                written.pop((dev, p), None)
            continue
        for p in range(offset - offset % page, offset + length, page):
            if (dev, p) in written:
                twice.append((dev, p))
            written[(dev, p)] = True
    return twice


def test_a_nand_tool_that_writes_nothing_fails_the_run_naming_the_image(recorder, pkgtool, images):
    # Exit status 0 on every call, and nothing written.
    rec = recorder(profile=0, tool_exit={"nandwrite": 0})
    imgs = images(seed=32)
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    rates = rec.record_rates()
    status, out, err = rec.run("update", "-local", "/data", "uImage", "program", "-w", timeout=120)
    published = rates.values()
    assert status == 255, out + err
    assert out.count("Verify flash failed, mtd:/dev/mtd4") == 10
    assert "NAND flash write final failed." in out
    # The kernel's failure ends its pass and the installation: both images are named.
    assert "image uImage.bin not written.\n" in out and "image Program.bin not written.\n" in out
    assert "update uImage.bin failed! ulRet=-1" in out
    assert published[-1] == 101 and 100 not in published, published
    assert [w[2] for w in rec.journal_words() if w[0] == "/usr/sbin/nandwrite"] == ["/dev/mtd4"] * 10
    # What was erased stayed erased: the tool wrote nothing, and no page was programmed twice.
    # The only writes are the test of block 0, where two attempts in a row failed: its three
    # patterns, each after an erase; the block passed and is not marked bad.
    assert set(rec.readback("mtd4")) == {0xFF}
    assert [op for op in rec.flash_ops() if op[0] == "W"] == \
        [("W", "/dev/mtd4", page * PAGE, PAGE) for _ in range(3) for page in range(BLOCK // PAGE)]
    assert "Block 0x0 of /dev/mtd4 passed its test: not marked bad.\n" in out
    assert rec.sidecar("mtd4")["badblocks"] == ""
    assert programmed_twice(rec.flash_ops()) == []
    assert "success" not in out


def test_a_write_failing_at_page_700_is_retried_from_the_erase(recorder, pkgtool, images):
    rec = recorder(profile=0, fail_write={"mtd5": 700})
    imgs = images(seed=33, sizes=(300000, 800 * PAGE, 200000))
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    for role in imgs:
        rec.assert_partition(role, imgs[role])
    ops = rec.flash_ops()
    assert programmed_twice(ops) == []
    program = [op[0] for op in ops if op[1] == "/dev/mtd5"]
    blocks = 0x06880000 // BLOCK
    # Erase, 699 pages, the failure; erase again, all 800 pages.
    assert program == ["E"] * blocks + ["W"] * 699 + ["E"] * blocks + ["W"] * 800
    # The log shows an erase before each of the two attempts.
    lines = [line for line in out.splitlines()
             if "/dev/mtd5" in line and ("flash_eraseall" in line or "nandwrite" in line)
             or line.startswith("NAND flash write failed")]
    erase = "/tmp/busybox flash_eraseall /dev/mtd5"
    write = [line for line in lines if line.startswith("/usr/sbin/nandwrite")][0]
    assert lines == [erase, write, "NAND flash write failed[0].", erase], lines
    assert [w[2] for w in rec.journal_words() if w[0] == "/usr/sbin/nandwrite"] == \
        ["/dev/mtd4", "/dev/mtd5", "/dev/mtd5", "/dev/mtd6"]


# ---- a failure before the worker starts -------------------------------------------------------

@pytest.mark.parametrize("opts,run_opts", [
    ({"no_file": ["/bin/cp"]}, {}),
    ({"no_file": ["/bin/sh"]}, {}),
    ({}, {"file_size_limit": 64 * 1024}),
], ids=["no-cp", "no-sh", "no-room-in-tmp"])
def test_a_failure_before_the_worker_starts_publishes_101(
        recorder, opts, run_opts, pkgtool, images):
    rec = recorder(profile=0, **opts)
    rec.write("/data/Program.bin", pkgtool.build(images(seed=34)))
    before = rec.flash_state()
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120, **run_opts)
    assert status == 255, out + err
    assert rec.rate() == "101"
    assert rec.read("/tmp/Program.bin") is None
    assert_nothing_erased(rec, before)
    # The RAM copy could not be made: the recorder is rebooted.
    assert rec.signals() == ["SIGTERM"] * 3


# ---- the debug mode's single image ------------------------------------------------------------

def test_a_debug_image_over_the_good_blocks_is_refused_before_the_erase(recorder):
    rec = recorder(profile=0, badblocks={"mtd4": [0]})
    rec.write("/data/imgs/uImage", data((KERNEL_BLOCKS - 1) * BLOCK + 1, seed=35))
    before = rec.flash_state()
    status, out, err = rec.run("-local", "/data/imgs", "uImage", "-debug", "-w", timeout=120)
    assert status == 255, out + err
    assert ("image uImage: 8257537 bytes (8259584 with the last page filled) do not fit into "
            "/dev/mtd4, which has 8257536 bytes in 63 good blocks (1 bad); nothing erased.\n") in out
    assert "load or update failed!" in out
    assert rec.rate() == "101"
    assert_nothing_erased(rec, before)
