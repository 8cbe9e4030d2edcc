"""The updater built for a NOR platform (profile key 4) on a simulated NOR recorder.

Run by tests/stages/40-nor.sh with UPDATE_BUILD_DIR naming the NOR build (marker "nor"; the
whole-program stage leaves these tests out, and they fail without the NOR build).
"""

import re
import random

import pytest

pytestmark = pytest.mark.nor

NOR_PROFILE = 4
WHOLE_FLASH = 0x800000


def whole_flash(rec, locked=None):
    """The whole-flash device /dev/mtd0 (the recorder describes only the partitions)."""
    rec.write("/dev/mtd0", b"\xff" * WHOLE_FLASH)
    text = f"type=nor\nsize={WHOLE_FLASH:#x}\nerasesize=0x10000\nwritesize=1\n"
    if locked:
        text += "locked=" + ",".join(f"{o:#x}+{n:#x}" for o, n in locked) + "\n"
    rec.write("/dev/.mtd0.flash", text)


@pytest.fixture
def nor(recorder, build_dir):
    return recorder(profile=NOR_PROFILE, tools={"/bin/busybox": build_dir / "sim" / "updsim-busybox"})


def test_debug_image_is_copied_into_its_partition_and_the_flash_unlocked(nor):
    whole_flash(nor, locked=[(0, WHOLE_FLASH)])
    image = random.Random(4).randbytes(0x12345)
    nor.write("/data/imgs/uImage", image)
    status, out, _ = nor.run("-local", "/data/imgs", "uImage", "-debug", "-w", timeout=120)
    assert status == 0, out
    log = nor.log()
    assert f"/bin/busybox flashcp -g 0 -l {len(image)} -o 0 /data/imgs/uImage /dev/mtd4" in log
    flash = nor.readback("mtd4")
    assert flash[:len(image)] == image
    assert flash[len(image):] == b"\xff" * (len(flash) - len(image))
    # The unlock at the end of the run releases the whole device.
    assert "unlock flash success!\n" in out
    assert nor.sidecar("mtd0").get("locked", "") == ""
    # No NAND tool ran.
    assert [w for w in nor.journal_words() if w[0].startswith("/usr/sbin/")] == []


def test_unlock_reports_a_missing_flash_device(nor):
    nor.write("/data/imgs/uImage", b"K" * 1000)
    status, out, _ = nor.run("-local", "/data/imgs", "uImage", "-debug", "-w", timeout=120)
    assert status == 0, out
    assert "failed to open /dev/mtd0, error No such file or directory!\n" in out
    assert nor.readback("mtd4")[:1000] == b"K" * 1000


def test_a_failing_copy_is_retried_ten_times(recorder, build_dir):
    rec = recorder(profile=NOR_PROFILE, tools={"/bin/busybox": build_dir / "sim" / "updsim-busybox"},
                   locks={"mtd4": [(0, 0x10000)]})
    whole_flash(rec)
    rec.write("/data/imgs/uImage", b"K" * 1000)
    status, out, _ = rec.run("-local", "/data/imgs", "uImage", "-debug", "-w", timeout=120)
    assert status != 0
    # Each line follows the applet's unfinished progress line.
    fails = re.findall(r"NOR flash write failed\[\d+\] error \[\d+\]", out)
    assert fails == [f"NOR flash write failed[{i}] error [1]" for i in range(10)]
    assert "NOR flash write final failed.\n" in out
    assert "update uImage failed.\n" in out
    assert rec.sleeps().count(1.0) >= 9


# ---- a package's kernel into the whole flash ------------------------------------------------------

KERNEL_START, KERNEL_SIZE = 0xD0000, 0x200000  # profile 4's kernel record


@pytest.mark.parametrize("flash_offset,length,message", [
    (KERNEL_START, KERNEL_SIZE, None),
    (KERNEL_START, KERNEL_SIZE + 1,
     "image uImage.bin: 2097153 bytes at flash offset 0xd0000 do not fit into /dev/mtd4 (0xd0000 to "
     "0x2d0000, 2097152 bytes); nothing erased.\n"),
    (KERNEL_START + 0x1000, 0x1000,
     "image uImage.bin: flash offset 0xd1000 is not at the start of an erase block of 65536 bytes; "
     "nothing erased.\n"),
], ids=["fills-its-partition", "one-byte-over", "off-an-erase-block"])
def test_a_kernel_goes_into_its_partition_of_the_whole_flash_or_nowhere(
        nor, pkgtool, tmp_path, flash_offset, length, message):
    whole_flash(nor)
    image = random.Random(6).randbytes(length)
    (tmp_path / "k.bin").write_bytes(image)
    pkg = tmp_path / "Program.bin"
    pkgtool.build({"kernel": f"{tmp_path / 'k.bin'}@{flash_offset:#x}"}, profile=NOR_PROFILE, out=pkg)
    nor.write("/data/Program.bin", pkg.read_bytes())
    status, out, _ = nor.run("update", "-local", "/data", "uImage", "-w", timeout=120)
    flash = nor.readback("mtd0")
    if message is None:
        assert status == 0, out
        assert flash[flash_offset:flash_offset + length] == image
        assert flash[:flash_offset] == b"\xff" * flash_offset
    else:
        assert message in out, out
        assert status == 255
        assert nor.rate() == "101"
        assert flash == b"\xff" * WHOLE_FLASH
        assert nor.flash_ops() == []


# ---- a web image on profile 4, whose layout has no web partition -----------------------------------

UBOOT_SIZE = 0x40000  # profile 4's boot-loader record, at the start of the flash
PROGRAM_START = 0x2D0000  # profile 4's program record runs from here to the end of the flash


@pytest.mark.parametrize("words,flash_offset,over", [
    (["all"], 0, "uboot (0x0 to 0x40000)"),
    (["activex"], 0, "uboot (0x0 to 0x40000)"),
    (["activex"], UBOOT_SIZE, "env (0x40000 to 0x50000)"),
    (["activex"], WHOLE_FLASH - 0x10000, "program (0x2d0000 to 0x800000)"),
], ids=["all-at-0", "activex-at-0", "activex-over-env", "activex-in-program"])
def test_a_web_image_is_refused_where_profile_4_has_no_web_partition(
        nor, pkgtool, tmp_path, words, flash_offset, over):
    """Layout 4 gives the web role (/dev/mtd7) no partition, and its other partitions fill the
    8 MiB flash: wherever the package puts the web image, it would lie over one of them. The
    package is refused before the first erase, and the boot loader reads back as it was."""
    whole_flash(nor)
    boot_loader = random.Random(41).randbytes(UBOOT_SIZE)
    old_program = random.Random(42).randbytes(0x10000)
    with open(nor.path("/dev/mtd0"), "r+b") as f:
        f.write(boot_loader)
        f.seek(WHOLE_FLASH - len(old_program))
        f.write(old_program)
    before = nor.readback("mtd0")
    web = random.Random(43).randbytes(0x10000)
    (tmp_path / "w.bin").write_bytes(web)
    images = {"web": f"{tmp_path / 'w.bin'}@{flash_offset:#x}"}
    if words == ["all"]:
        for role, at, size in (("kernel", KERNEL_START, 0x20000), ("program", PROGRAM_START, 0x20000)):
            (tmp_path / f"{role}.bin").write_bytes(random.Random(at).randbytes(size))
            images[role] = f"{tmp_path / (role + '.bin')}@{at:#x}"
    pkg = tmp_path / "Program.bin"
    pkgtool.build(images, profile=NOR_PROFILE, out=pkg)
    nor.write("/data/Program.bin", pkg.read_bytes())
    status, out, _ = nor.run("update", "-local", "/data", *words, "-w", timeout=120)
    assert (f"image Activex.bin: 65536 bytes at flash offset {flash_offset:#x} would lie over {over}: /dev/mtd7 has "
            f"no partition of its own; nothing erased.\n") in out, out
    assert status == 255
    assert nor.rate() == "101"
    assert nor.flash_ops() == []
    after = nor.readback("mtd0")
    assert after[:UBOOT_SIZE] == boot_loader
    assert after == before
