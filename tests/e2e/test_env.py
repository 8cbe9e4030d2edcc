"""The boot-loader environment through whole boot-loader updates on the simulated recorder: what
the run prints and returns, and both environment copies read back by the simulator's own reader.
Whatever fails — a write on either copy, a bad block, a power cut, a size the backup partition
cannot hold — at least one copy stays valid with the variables it held, and a second run after a
cut finishes the job."""
import random
import struct
import zlib

import pytest

MAIN, BAK = "/dev/mtd2", "/dev/mtd7"
K128, K512 = 0x20000, 0x80000


def make_env(variables, size, length=None, fill=b"\xff"):
    """An environment copy of ``length`` bytes (default ``size``), made here with zlib's CRC-32 so
    that it shares no code with the updater: the CRC-32 of the data area (little-endian), then
    "name=value" entries each ended by a NUL, the list ended by an empty entry, zero fill up to
    ``size``, ``fill`` beyond it. The recorder reads copies back with its own reader
    (``Recorder.env``)."""
    data = b"".join(v.encode() + b"\0" for v in variables) + b"\0"
    data = data.ljust(size - 4, b"\0")
    image = struct.pack("<I", zlib.crc32(data)) + data
    return image.ljust(length or size, fill)

# A recorder of the product line whose environment checksums follow the boot loader, with a
# boot-loader revision below 58: an image at or after the threshold is rewritten over 128 KiB.
RECORDER = {"profile": 0, "version": "B3122P14", "inner": "QMXTK518L204D07.0", "uboot_rev": "V1.57"}
PUB_128 = "B3122P15"
# An installed version and an image before the threshold: a rewrite over 512 KiB.
OLD_VERSION, PUB_512 = "B3121P19", "B3121P20"

VARS = ["bootargs=console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=yaffs2",
        "bootcmd=nand read 0x82000000 0xa00000 0x800000; bootm 0x82000000",
        "ethaddr=00:11:22:33:44:55", "serial=RA1234567"]
MAIN_512 = make_env(VARS, K512)             # the main copy of a 512 KiB boot loader
BAK_128 = make_env(VARS, K128)              # a backup already over 128 KiB
ERASED_BAK = b"\xff" * K128
UBOOT = random.Random(7).randbytes(300000)

SUCCESS = "\nsuccess to update envcrc bakenvcrc. "
FAILED = "\nfailed to update back env iRet -1.\n"


def boot_loader_recorder(recorder, pkgtool, main, bak, pub=PUB_128, **opts):
    rec = recorder(**dict(RECORDER, **opts))
    rec.write(MAIN, main)
    rec.write(BAK, bak)
    rec.write("/data/Program.bin", pkgtool.build({"uboot": UBOOT}, inner="QMXTK518L204D07.1", pub=pub))
    return rec


def update_boot_loader(rec):
    return rec.run("update", "-local", "/data", "uboot", "-w", timeout=120)


def power_cut(rec):
    """What a cut loses besides the process: everything in RAM, /tmp included."""
    for entry in rec.path("/tmp").iterdir():
        if entry.is_file() or entry.is_symlink():
            entry.unlink()


def assert_bootable(rec, variables=VARS):
    """At least one valid copy, and every valid copy holds the variables."""
    copies = rec.env()
    assert any(c.valid for c in copies.values()), copies
    for dev, copy in copies.items():
        if copy.valid:
            assert copy.variables == variables and copy.terminated, (dev, copy)
    return copies


def test_images_made_here_read_back_through_the_simulator(recorder):
    rec = recorder(profile=0)
    odd = VARS + ["note=tab\there \\ \x7f"]
    rec.write(MAIN, make_env(odd, K128, K512))
    rec.write(BAK, make_env(VARS, K128)[:-1] + b"\x01")
    copies = rec.env()
    assert copies[MAIN] == ([K128], odd, True)
    assert copies[BAK] == ([], [], False)
    rec.write(MAIN, make_env(VARS, K512))
    assert rec.env("mtd2") == {MAIN: ([K512], VARS, True)}


# id, recorder options, main and backup copies before, package version, expected exit status,
# lines the run prints (in order), each copy's valid sizes afterwards ("same": byte for byte as
# before).
ROWS = [
    ("restore-backup-then-restamp", {}, MAIN_512, ERASED_BAK, PUB_128, 0,
     ["Local need to update env\n", f"{BAK} holds no valid environment: restoring it from {MAIN}\n", SUCCESS],
     [K128], [K128]),
    ("restore-main-from-backup", {}, b"\xff" * K512, BAK_128, PUB_128, 0,
     [f"{MAIN} holds no valid environment: restoring it from {BAK}\n", SUCCESS], [K128], "same"),
    ("main-write-error", {"fail_write": {"mtd2": 1}}, MAIN_512, BAK_128, PUB_128, 255,
     ["Failed to wirte bakenv", f"{MAIN} written back as it was read\n", FAILED], "same", "same"),
    ("backup-write-error", {"fail_write": {"mtd7": 2}}, MAIN_512, ERASED_BAK, PUB_128, 255,
     ["Failed to wirte bakenv", f"{BAK} written back as it was read\n", FAILED], "same", "same"),
    ("main-erase-error", {"fail_erase": {"mtd2": 1}}, MAIN_512, ERASED_BAK, PUB_128, 255,
     ["Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n", FAILED], "same", [K128]),
    ("bad-block-in-main", {"badblocks": {"mtd2": [0]}}, MAIN_512, ERASED_BAK, PUB_128, 255,
     [f"Bad block at 0x0 of {MAIN} inside the environment: nothing changed\n", FAILED], "same", "same"),
    ("512k-does-not-fit-the-backup", {"version": OLD_VERSION}, MAIN_512, BAK_128, PUB_512, 255,
     ["Image need to update env\n",
      f"Env size 0x80000 does not fit {BAK} (0x20000 bytes): nothing changed\n", FAILED], "same", "same"),
]


@pytest.mark.parametrize("rid,opts,main,bak,pub,status,lines,main_valid,bak_valid", ROWS,
                         ids=[r[0] for r in ROWS])
def test_boot_loader_update_keeps_a_valid_environment(recorder, pkgtool, rid, opts, main, bak, pub, status, lines,
                                                       main_valid, bak_valid):
    rec = boot_loader_recorder(recorder, pkgtool, main, bak, pub, **opts)
    got, out, err = update_boot_loader(rec)
    assert got == status, out + err
    pos = 0
    for line in lines:
        found = out.find(line, pos)
        assert found >= 0, f"{line!r} missing after offset {pos}:\n{out}"
        pos = found + len(line)
    copies = assert_bootable(rec)
    for dev, before, want in ((MAIN, main, main_valid), (BAK, bak, bak_valid)):
        if want == "same":
            assert rec.read(dev) == before, f"{dev} changed"
        else:
            assert copies[dev].valid == want, (dev, copies[dev])
    if status == 0:
        assert rec.readback("mtd1")[:len(UBOOT)] == UBOOT
        assert rec.rate() == "100"
        assert "done!" in out
    else:
        # The update stops before the boot loader is touched.
        assert set(rec.readback("mtd1")) == {0xFF}
        assert not any("nandwrite" in line for line in rec.journal())
        assert rec.rate() == "101"
        assert "Update failed. System reboot soon..." in out


# The power goes at one flash request of a copy (cut_after: once it is done; cut_within: halfway
# through it); after the run that was cut, a second run. Backup first here: it is restored from
# the main copy (an erase and two writes), then the main copy is re-stamped (the same).
CUTS = [
    ("after-the-backup-erase", "mtd7", "cut_after", 1),
    ("within-the-backup-write", "mtd7", "cut_within", 2),
    ("after-the-backup-is-done", "mtd7", "cut_after", 3),
    ("after-the-main-erase", "mtd2", "cut_after", 1),
    ("within-the-main-write", "mtd2", "cut_within", 3),
]


@pytest.mark.parametrize("rid,mtd,key,nth", CUTS, ids=[c[0] for c in CUTS])
def test_a_power_cut_then_a_second_run(recorder, pkgtool, rid, mtd, key, nth):
    rec = boot_loader_recorder(recorder, pkgtool, MAIN_512, ERASED_BAK, sidecar={mtd: {key: str(nth)}})
    got, out, err = update_boot_loader(rec)
    assert got == 128 + 9, out + err      # killed: the run never got to say anything more
    assert SUCCESS not in out and FAILED not in out
    assert rec.sidecar(mtd)[key] == "0"
    assert_bootable(rec)
    assert set(rec.readback("mtd1")) == {0xFF}

    power_cut(rec)
    got, out, err = update_boot_loader(rec)
    assert got == 0, out + err
    assert SUCCESS in out and "done!" in out
    copies = assert_bootable(rec)
    assert copies[MAIN].valid == [K128] and copies[BAK].valid == [K128], copies
    # The main copy's bytes past the rewritten range are as they were.
    assert rec.read(MAIN)[K128:] == MAIN_512[K128:]
    assert rec.readback("mtd1")[:len(UBOOT)] == UBOOT
