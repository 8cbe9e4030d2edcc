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
