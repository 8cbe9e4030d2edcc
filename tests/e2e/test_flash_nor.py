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
