"""Faults of recorders in the field, on the simulated recorder: a RAM file system (/tmp) too small
for the run, and worn NAND blocks that no longer hold what is written to them."""
import random

import pytest

MIB = 1 << 20
BLOCK = 0x20000
PAGE = 2048


def data(n, seed):
    return random.Random(seed).randbytes(n)


# ---- a full /tmp ------------------------------------------------------------------------------

# The RAM copy of the updater (/tmp/memupdate) and the packaged updater (/tmp/busybox) are each as
# large as this build's updater (about 8 MB), and a package from a disk is relocated into /tmp
# for the hand-over. With this build the run finds no room at the RAM copy (1 and 6 MiB), at the
# unpack of the packaged updater (12 MiB) or at the relocation of a package of 24 MiB and more
# (40 MiB).
SMALL_TMP = [(1, 2), (6, 2), (12, 6), (40, 24)]


@pytest.mark.parametrize("tmp_mib,pkg_mib", SMALL_TMP, ids=[f"{t}MiB" for t, _ in SMALL_TMP])
def test_a_tmp_too_small_for_the_run_publishes_101_and_leaves_nothing_partial(
        recorder, pkgtool, images, build_dir, tmp_mib, pkg_mib):
    rec = recorder(profile=0)
    imgs = images(seed=61, sizes=(300000, pkg_mib * MIB, 200000))
    imgs["updater"] = (build_dir / "update").read_bytes()
    pkg = pkgtool.build(imgs)
    rec.write("/data/Program.bin", pkg)
    before = rec.flash_state()
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120,
                               tmp_size=tmp_mib * MIB)
    assert status != 0, out + err
    assert rec.rate() == "101", (out, sorted(p.name for p in rec.path("/tmp").iterdir()))
    # Nothing partial is left in /tmp: besides the run's small records only whole copies (the
    # RAM copy the run went on from, the packaged updater, the relocated package).
    whole = {"memupdate": rec.read("/bin/update"), "busybox": imgs["updater"], "Program.bin": pkg}
    for entry in rec.path("/tmp").iterdir():
        if entry.stat().st_size >= 4096:
            assert entry.read_bytes() == whole.get(entry.name), f"/tmp/{entry.name} is partial"
    assert rec.read("/tmp/update_rate.101") is None
    # The old firmware is intact.
    assert rec.flash_state() == before
    assert "success" not in out
    # Where the room ran out follows from the sizes: the RAM copy, then the packaged updater
    # beside it, then the relocated package beside both (this build's updater: about 8 MB, a
    # sanitizer build's more).
    updater, room = len(imgs["updater"]), tmp_mib * MIB - 64 * 1024
    if updater > room:
        step = None
    elif 2 * updater > room:
        step = "unpack update to /tmp/busybox failed."
    else:
        assert 2 * updater + len(pkg) > room, "the case does not fill /tmp"
        step = "relocate cmd /bin/cp -f /data/Program.bin /tmp/Program.bin failed."
    if step is None:
        assert rec.log() is None  # the RAM copy failed before the log was opened
        assert rec.signals() == ["SIGTERM"] * 3
    else:
        assert step in rec.log()


# ---- worn NAND blocks -------------------------------------------------------------------------

DEV = {"kernel": "/dev/mtd4", "program": "/dev/mtd5", "web": "/dev/mtd6"}
SIZES = {"kernel": 300000, "program": 700000, "web": 200000}


def stuck(*blocks):
    """16 worn bytes in each erase block given: they keep what they hold through an erase."""
    return ",".join(f"{block * BLOCK + 0x1230}+16" for block in blocks)


# (id, worn blocks by role, tool statuses, kernel size, blocks to be marked by role, refused)
WORN = [
    ("kernel", {"kernel": (1,)}, None, None, {"kernel": [1]}, False),
    ("program", {"program": (3,)}, None, None, {"program": [3]}, False),
    ("web", {"web": (0,)}, None, None, {"web": [0]}, False),
    ("two-blocks", {"program": (1, 4)}, None, None, {"program": [1, 4]}, False),
    # A kernel that fills its 64 blocks: once one is marked it no longer fits.
    ("no-longer-fits", {"kernel": (5,)}, None, 64 * BLOCK, {"kernel": [5]}, True),
    # Two attempts that write nothing fail in block 0; the block passes its test, is not marked
    # and the third attempt succeeds.
    ("transient", {}, "1 1 n", None, {}, False),
]


@pytest.mark.parametrize("case", WORN, ids=[c[0] for c in WORN])
def test_a_worn_block_is_tested_marked_bad_and_written_around(recorder, pkgtool, case):
    _, worn, statuses, kernel_size, marked, refused = case
    opts = {"sidecar": {DEV[role][5:]: {"stuck": stuck(*blocks)} for role, blocks in worn.items()}}
    rec = recorder(profile=0, **opts)
    if statuses:
        (rec.path("/sim/status") / "nandwrite").write_text(statuses + "\n")
    sizes = dict(SIZES, kernel=kernel_size or SIZES["kernel"])
    imgs = {role: data(size, seed=70 + i) for i, (role, size) in enumerate(sizes.items())}
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    # The old firmware: what the worn cells keep through every erase.
    for i, dev in enumerate(DEV.values()):
        with open(rec.path(dev), "r+b") as flash:
            flash.write(data(2 * MIB, seed=90 + i))
    before = rec.flash_state()
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    for role, dev in DEV.items():
        bad = rec.sidecar(dev).get("badblocks", "")
        want = marked.get(role, [])
        assert bad == ",".join(str(b * BLOCK) for b in want), (dev, bad, out)
        for block in want:
            assert f"Block 0x{block * BLOCK:x} of {dev} failed its test (erase): " \
                   "marked bad.\n" in out, out
    if statuses:
        assert "Block 0x0 of /dev/mtd4 passed its test: not marked bad.\n" in out
    if refused:
        assert status != 0, out + err
        assert ("The image of 8388608 bytes (8388608 with the last page filled) no longer fits "
                "into /dev/mtd4, which has 8257536 bytes in 63 good blocks (1 bad); nothing more "
                "erased.\n") in out
        assert "image uImage.bin not written.\n" in out
        ops = rec.flash_ops()
        # Nothing is erased after the mark: the kernel's last erase is the block test's, and the
        # partitions after it are untouched.
        last_mark = max(i for i, op in enumerate(ops) if op[0] == "E" and op[1] == "/dev/mtd4"
                        and op[2] != 5 * BLOCK)
        assert all(op[1] == "/dev/mtd4" and op[2] == 5 * BLOCK for op in ops[last_mark + 1:]
                   if op[0] == "E"), ops[last_mark + 1:]
        assert all(op[1] == "/dev/mtd4" for op in ops)
        for mtd in ("mtd5", "mtd6"):
            assert rec.readback(mtd) == before[mtd]
        return
    assert status == 0, out + err
    for role, dev in DEV.items():
        assert rec.readback(dev, skip_bad=True)[:len(imgs[role])] == imgs[role], dev
    assert "not written" not in out, [l for l in out.splitlines() if "written" in l or "success" in l]
