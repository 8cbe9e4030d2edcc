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
# large as this build's updater (about 7 MB), and a package from a disk is relocated into /tmp
# for the hand-over. The run finds no room at the RAM copy (1 and 6 MiB), at the unpack of the
# packaged updater (12 MiB) or at the relocation of a 24 MiB package (40 MiB).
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
    step = {1: None, 6: None, 12: "unpack update to /tmp/busybox failed.",
            40: "relocate cmd /bin/cp -f /data/Program.bin /tmp/Program.bin failed."}[tmp_mib]
    if step is None:
        assert rec.log() is None  # the RAM copy failed before the log was opened
        assert rec.signals() == ["SIGTERM"] * 3
    else:
        assert step in rec.log()
