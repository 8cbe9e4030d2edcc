"""Power cuts during an update on the simulated recorder.

The simulator cuts the power at a chosen flash operation (an erase of a block or a write): that
operation is done only in part and every process of the recorder is killed at once; the test then
clears /tmp, as a cut loses the RAM. Cuts are placed at many points spread over an `all` update
and over a boot-loader update that rewrites the boot-loader environment. After every cut:

- the environment never has both copies invalid, and no valid copy holds other variables than
  before;
- the kernel and program partitions are whole (the old or the new image) exactly outside the
  window in which the update had erased them and not yet written them back, as the update's own
  record of its flash operations says;
- a second update run ends with every partition equal to its image.
"""
import random
import shutil
import struct
import zlib

import pytest

ENV_INNER = "QMXTK518L204D07"
ENV_UBOOT_REV = "V1.57"
ENV_SIZES = (0x20000, 0x80000)
VARIABLES = ["bootcmd=nand read 0x82000000 0xa00000 0x800000; bootm 0x82000000",
             "bootargs=console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=yaffs2",
             "ethaddr=00:11:22:33:44:55", "serial=QX1234567"]
EVEN_CUTS = 24
ENV_CUTS = 48


def data(n, seed):
    return random.Random(seed).randbytes(n)


def env_copy(raw):
    """The variables of a copy whose checksum holds over one of the environment sizes, or None."""
    for size in ENV_SIZES:
        if size <= len(raw) and struct.unpack_from("<I", raw)[0] == zlib.crc32(raw[4:size]):
            body = raw[4:size]
            return [v.decode(errors="replace") for v in body[:body.find(b"\0\0")].split(b"\0") if v]
    return None


class Scenario:
    """A recorder set up with old images (and an environment) and a package of new ones."""

    def __init__(self, name, options, old, new, words, pub):
        self.name, self.options, self.old, self.new = name, options, old, new
        self.words, self.pub = words, pub

    def make(self, recorder_at, pkgtool, root):
        rec = recorder_at(root, **self.options)
        for role, image in self.old.items():
            with open(rec.path("/dev/" + rec.partition(role)), "r+b") as f:
                f.write(image)
        rec.write_environment("/dev/mtd2", 0x80000, VARIABLES)
        rec.write_environment("/dev/mtd7", 0x20000, VARIABLES)
        rec.write("/data/Program.bin", pkgtool.build(self.new, pub=self.pub))
        return rec

    def run(self, rec):
        return rec.run("update", "-local", "/data", *self.words, timeout=120)


SCENARIOS = {
    "all": Scenario("all", {"profile": 0},
                    {"kernel": data(280000, 1), "program": data(650000, 2), "web": data(150000, 3)},
                    {"kernel": data(300000, 4), "program": data(700000, 5), "web": data(200000, 6)},
                    ["all", "-w"], "R1010P02"),
    # A public version at the environment-size threshold: both copies are re-stamped over the
    # 128 KiB environment of today's boot loaders.
    "uboot-env": Scenario("uboot-env", {"profile": 0, "inner": ENV_INNER, "uboot_rev": ENV_UBOOT_REV},
                          {"uboot": data(60000, 7)}, {"uboot": data(70000, 8)},
                          ["uboot", "-w"], "R1022P15"),
}


def windows(ops, devices):
    """For each device, the operations from its first erase to its last write (inclusive)."""
    spans = {}
    for i, (kind, dev, _, _) in enumerate(ops):
        if dev not in devices:
            continue
        first, last = spans.get(dev, (None, None))
        if kind == "E" and first is None:
            first = i
        if kind == "W":
            last = i
        spans[dev] = (first, last)
    return spans


@pytest.fixture(scope="module")
def reference(recorder_at, pkgtool, tmp_path_factory):
    """Each scenario's flash operations in an update that runs through without a cut."""
    refs = {}
    for name, scenario in SCENARIOS.items():
        rec = scenario.make(recorder_at, pkgtool, tmp_path_factory.mktemp(f"ref-{name}") / "rec")
        status, out, err = scenario.run(rec)
        assert status == 0, out + err
        refs[name] = rec.flash_ops()
        rec.cleanup()
    return refs


def cut_points(ops, name):
    total = len(ops)
    if name == "uboot-env":
        return [i * total // ENV_CUTS for i in range(ENV_CUTS)]
    points = [(2 * i + 1) * total // (2 * EVEN_CUTS) for i in range(EVEN_CUTS)]
    # The edges of each partition's window as well: its first erase, the erase just after,
    # its last write and the operation after that.
    for dev, (first, last) in sorted(windows(ops, {"/dev/mtd4", "/dev/mtd5"}).items()):
        points += [first, first + 1, last, min(last + 1, total - 1)]
    return points


CASES = ([("all", i) for i in range(EVEN_CUTS + 8)] + [("uboot-env", i) for i in range(ENV_CUTS)])


def whole(flash, *images):
    return any(flash[:len(image)] == image for image in images)


@pytest.mark.parametrize("name,index", CASES, ids=[f"{n}-{i}" for n, i in CASES])
def test_a_power_cut_leaves_a_recorder_a_second_run_completes(
        recorder_at, pkgtool, tmp_path, reference, name, index):
    scenario = SCENARIOS[name]
    ops = reference[name]
    cut = cut_points(ops, name)[index]
    rec = scenario.make(recorder_at, pkgtool, tmp_path / "rec")
    rec.cut_after(cut)
    status, out, err = scenario.run(rec)
    assert status == 137, f"no cut at operation {cut} of {len(ops)}: {status}\n{out}{err}"
    # The operations up to the cut are those of an update without one.
    done = rec.flash_ops()
    assert done == ops[:cut + 1], (len(done), cut)
    (rec.root / "sim" / "cut").unlink()
    shutil.rmtree(rec.root / "tmp")
    (rec.root / "tmp").mkdir()

    def check_environment():
        copies = [env_copy(rec.readback(m)) for m in ("mtd2", "mtd7")]
        assert copies != [None, None], "both environment copies are invalid"
        for variables in copies:
            assert variables in (None, VARIABLES), variables

    check_environment()
    spans = windows(ops, {"/dev/mtd4", "/dev/mtd5"})
    for role in ("kernel", "program"):
        if role not in scenario.new:
            continue
        first, last = spans["/dev/" + rec.partition(role)]
        expected = not (first <= cut <= last)
        if cut == last:
            # The torn last write programmed the first half of its data, which may hold all that
            # is left of the image (the rest of the last page is its fill).
            _, _, offset, length = ops[cut]
            expected = offset + length // 2 >= len(scenario.new[role])
        assert whole(rec.readback(rec.partition(role)), scenario.old[role], scenario.new[role]) == expected, \
            (role, cut, first, last)

    status, out, err = scenario.run(rec)
    assert status == 0, out + err
    for role, image in scenario.new.items():
        assert rec.readback(rec.partition(role))[:len(image)] == image, role
    check_environment()
