"""Whole update runs on the simulated recorder: the end-to-end TFTP request with hand-over, the
reboot or not, the checksum guard before packaged code runs, the relaunch words, the passes of a
request, and bad input. Packages come from the host package tool, the TFTP server is tftpd-hpa."""
import os
import random
import re

import pytest


# The run's folder in /tmp, where the checked package lies for its consumers.
RUN_DIR = r"/tmp/update-run\.\w{6}/"

def test_end_to_end_tftp_all_hands_over_and_reboots(
        recorder, netns, tftpd, build_dir, tmp_path, full_package):
    rec = recorder(profile=0)
    served = tmp_path / "srv"
    served.mkdir()
    pkg, imgs = full_package()
    (served / "Program.bin").write_bytes(pkg)
    os.chmod(served / "Program.bin", 0o644)
    tftpd(netns, served)
    before = rec.flash_state()
    rates = rec.record_rates()

    status, out, err = rec.run("update", "-tftp", "127.0.0.1", "all", netns=netns, timeout=240)
    published = rates.values()
    log, journal = rec.log() or "", rec.journal()

    assert status == 0, out + err
    assert "UpdateType:227" in log  # 0x00e3: all plus the hand-over mark
    assert rec.read("/tmp/memupdate") == (build_dir / "update").read_bytes()  # the RAM copy
    assert "loading cmd: /usr/bin/tftp -g -r Program.bin -l /tmp/Program.bin" in log
    assert "/usr/bin/killall daemon core" in journal
    # The pass "All.bin" is handed over: updater extracted, link, launch with all -w -loop.
    # The package lies in the run's folder, moved there after the download.
    assert re.search(r"Launch update cmd \(/tmp/busybox update -local /tmp/update-run\.\w{6}/ all -w -loop\)", out), out
    assert re.search(r"create hard link /tmp/update-run\.\w{6}//lnAll\.bin success", log), log
    # The second updater writes kernel, program and web with its own flash_eraseall and the NAND
    # tool; the kernel command line names yaffs2, so program and web take the "-o" form.
    for mtd, form in (("mtd4", "-p"), ("mtd5", "-o"), ("mtd6", "-o")):
        assert re.search(r"/tmp/busybox flash_eraseall /dev/" + mtd, log), mtd
        assert any(re.match(r"/usr/sbin/nandwrite " + form + " /dev/" + mtd + " ", line)
                   for line in journal), mtd
    # Progress: 20 at the hand-over, 60..100 from the second updater, then 99 and 100 of the
    # first once the launch came back.
    assert published == [20, 60, 65, 70, 80, 85, 90, 95, 99, 100, 99, 100], published
    assert out.count("update all success!") == 1
    assert out.index("update all success!") < out.index("Update success. System reboot now...")
    record = rec.text("/var/runtime/log/update_record.log")
    assert record.startswith("Previous Verion: IN1.0.0.1\nUpgraded Verion: IN2.0.0.1\n")
    # The link gave the package its name back (no rename failure, no link left behind); the
    # first updater's clean-up removed the package afterwards.
    assert "failed to rename" not in log
    assert rec.read("/tmp/lnAll.bin") is None and rec.read("/tmp/Program.bin") is None
    assert rec.signals() == ["SIGTERM"] * 3
    assert rec.text("/proc/rmc/test").startswith("r")
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])
    after = rec.flash_state()
    assert after["mtd1"] == before["mtd1"] and after["mtd3"] == before["mtd3"]


@pytest.mark.parametrize("wait", [True, False], ids=["-w", "reboot"])
def test_success_reboots_unless_told_to_wait(recorder, wait, pkgtool, images):
    rec = recorder(profile=0)
    imgs = images(seed=3)
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    status, out, err = rec.run("update", "-local", "/data", "all", *(["-w"] if wait else []),
                               timeout=120)
    assert status == 0, out + err
    assert "update all success!" not in out  # a fresh request prints no report
    for role in imgs:
        rec.assert_partition(role, imgs[role])
    if wait:
        assert rec.signals() == []
        assert not (rec.text("/proc/rmc/test") or "").startswith("r")
        assert "System reboot now" not in out
    else:
        assert "Update success. System reboot now..." in out
        assert rec.signals() == ["SIGTERM"] * 3
        assert rec.text("/proc/rmc/test").startswith("r")


@pytest.mark.parametrize("mode", ["normal", "forced", "staging"])
def test_wrong_checksum_writes_nothing_and_runs_no_packaged_code(
        recorder, build_dir, mode, full_package):
    rec = recorder(profile=0)
    pkg, _ = full_package(bad_crc=True)
    rec.write("/data/Program.bin", pkg)
    before = rec.flash_state()
    words = {"normal": ["update", "-local", "/data", "all", "-w"],
             "forced": ["update", "-local", "/data", "all", "-f", "-w"],
             "staging": ["update", "-local", "/data", "all", "-w", "-newword"]}[mode]
    status, out, err = rec.run(*words, timeout=120)
    assert "update check crc failed." in out
    assert status == 252  # -4
    assert rec.read("/tmp/busybox") is None
    assert not any("nandwrite" in line for line in rec.journal())
    assert rec.flash_state() == before


def test_relaunch_words_stay_data(recorder, pkgtool, images, recording_updater):
    rec = recorder(profile=0)
    odd = "/data/a b'c\";d $(touch x)"
    imgs = images()
    imgs["updater"] = recording_updater
    rec.write(odd + "/Program.bin", pkgtool.build(imgs))
    status, out, err = rec.run("update", "-local", odd, "all", "-w", "x;reboot", "'q'")
    assert status == 0, out + err
    args = rec.text("/tmp/launch_args").split("\n")[:-1]
    # The launched updater reads the copy the check made in the run's folder.
    assert re.fullmatch(RUN_DIR, args[2]), args
    assert args[:2] + args[3:] == ["update", "-local", "all", "-w", "x;reboot", "'q'", "-loop"]
    assert rec.read("/x") is None and not os.path.exists(os.path.join(os.getcwd(), "x"))


@pytest.mark.parametrize("words,relaunched", [
    (["uboot", "-newword"], ["uboot", "-newword"]),
    (["all", "-w", "-f", "-newword"], ["all", "-f", "-w", "-newword"]),
    (["uImage", "program", "-newword"], ["-newword"]),
])
def test_staging_relaunches_the_packaged_updater(
        recorder, words, relaunched, pkgtool, images, recording_updater):
    rec = recorder(profile=0)
    imgs = images()
    imgs["updater"] = recording_updater
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    before = rec.flash_state()
    status, out, err = rec.run("update", "-local", "/data", *words, "-w", timeout=60)
    args = rec.text("/tmp/launch_args")
    assert args is not None, out + err
    got = args.split("\n")[:-1]
    assert got[:2] == ["update", "-local"] and re.fullmatch(RUN_DIR, got[2]), got
    assert got[-1] == "-loop", got
    assert [w for w in got[3:-1] if w != "-w"] == [w for w in relaunched if w != "-w"], got
    assert rec.flash_state() == before  # the stand-in updater wrote nothing, nor did the first


def test_staging_without_packaged_updater_fails(recorder, pkgtool, images):
    rec = recorder(profile=0)
    rec.write("/data/Program.bin", pkgtool.build(images()))
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", "-newword")
    assert "RelocateUpdate failed." in out, out + err
    assert status == 255
    assert rec.text("/tmp/update_rate.log") == "101"


FAILING_UPDATER = (
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$UPDATE_DEVICE_ROOT/tmp/launch_args\"\n"
    "exit 3\n").encode()

STAGING_FAILURES = [
    # case, package, message on standard output, exit status, rate file afterwards, launched
    # (the package is made from the package tool and the images fixtures)
    ("unreadable table", lambda pkgtool, images: b"v" * 1000, "update failed! please try again!\n",
     255, "101", False),
    ("launched updater fails",
     lambda pkgtool, images: pkgtool.build({**images(), "updater": FAILING_UPDATER}),
     re.compile(r"Launch update cmd \(/tmp/busybox update -local /tmp/update-run\.\w{6}/ all -w "
                r"-newword -loop\) failed\n"), 3,
     None, True),
]


@pytest.mark.parametrize("package,message,status,rate,launched",
                         [c[1:] for c in STAGING_FAILURES], ids=[c[0] for c in STAGING_FAILURES])
def test_staging_failures(recorder, pkgtool, images, package, message, status, rate, launched):
    rec = recorder(profile=0)
    rec.write("/data/Program.bin", package(pkgtool, images))
    before = rec.flash_state()
    got, out, err = rec.run("update", "-local", "/data", "all", "-w", "-newword", timeout=60)
    assert (message.search(out) if isinstance(message, re.Pattern) else message in out), out + err
    assert got == status, out + err
    assert rec.text("/tmp/update_rate.log") == rate
    assert (rec.text("/tmp/launch_args") is not None) == launched
    assert rec.flash_state() == before


PASS_CASES = [
    # words, pass names in order, partitions written in this order
    (["uImage", "program"], ["uImage.bin", "Program.bin"], ("kernel", "program")),
    (["all", "u-boot"], ["All.bin", "Uboot.bin"], ("kernel", "program", "web", "uboot")),
    (["uImage"], ["uImage.bin"], ("kernel",)),
]


@pytest.mark.parametrize("words,passes,written", PASS_CASES,
                         ids=["-".join(c[0]) for c in PASS_CASES])
def test_passes_of_a_request(
        recorder, words, passes, written, pkgtool, images, oem_archive, profile0):
    rec = recorder(profile=0)
    imgs = images(seed=5)
    imgs["uboot"] = random.Random(9).randbytes(100000)
    imgs["oem"] = oem_archive
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    before = rec.flash_state()
    stdin = b"y\n" if "u-boot" in words else None
    status, out, err = rec.run("update", "-local", "/data", *words, "-w", stdin=stdin,
                               timeout=120)
    assert status == 0, out + err
    # Every in-process pass reports the OEM archive's length once; the writes follow the passes.
    assert rec.log().count("customization length: ") == len(passes)
    order = [m.group(1) for line in rec.journal()
             for m in [re.match(r"/usr/sbin/nandwrite\S* .*?/dev/(mtd\d+) ", line)] if m]
    assert order == [profile0.DEV[r] for r in written], order
    after = rec.flash_state()
    for role, mtd in profile0.DEV.items():
        if role in written:
            rec.assert_partition(role, imgs[role])
        else:
            assert after[mtd] == before[mtd], mtd
    # Each in-process pass re-checks the checksum; the record is written for "all" only.
    record = rec.read("/var/runtime/log/update_record.log")
    assert (record is not None and record != b"") == ("all" in words), record


def test_check_mode_writes_nothing_and_keeps_the_package(
        recorder, netns, tftpd, tmp_path, pkgtool, images):
    rec = recorder(profile=0)
    served = tmp_path / "srv"
    served.mkdir()
    (served / "Program.bin").write_bytes(pkgtool.build(images()))
    os.chmod(served / "Program.bin", 0o644)
    tftpd(netns, served)
    before = rec.flash_state()
    status, out, err = rec.run("update", "-tftp", "127.0.0.1", "all", "-c", netns=netns,
                               timeout=120)
    assert status == 0, out + err
    assert rec.flash_state() == before
    assert not any("nandwrite" in line or "killall" in line for line in rec.journal())
    assert rec.read("/tmp/Program.bin") is not None
    assert rec.signals() == []


# What a check run may leave in /tmp besides what it found: the progress files the management
# processes read and the run lock's file. A TFTP check keeps the package it fetched.
CHECK_RUN_LEAVES = {"update_rate.log", "download_stat.log", "update.lock"}


@pytest.mark.parametrize("how,bad_crc,status", [
    ("local", False, 0),
    ("local", True, 252),
    ("tftp", False, 0),
], ids=["local-passes", "local-fails", "tftp-passes"])
def test_check_run_leaves_tmp_as_it_found_it(
        recorder, netns, tftpd, tmp_path, pkgtool, images, how, bad_crc, status):
    """A check run writes no flash: its RAM copy of the updater (as large as the updater, in the
    recorder's RAM) goes when the run ends, and nothing else of the run stays in /tmp."""
    rec = recorder(profile=0)
    pkg = pkgtool.build(images(), bad_crc=bad_crc)
    rec.write("/tmp/keep.txt", b"someone else's file")
    if how == "local":
        rec.write("/data/Program.bin", pkg)
        words, extra = ["-local", "/data"], {}
    else:
        served = tmp_path / "srv"
        served.mkdir()
        (served / "Program.bin").write_bytes(pkg)
        os.chmod(served / "Program.bin", 0o644)
        tftpd(netns, served)
        words, extra = ["-tftp", "127.0.0.1"], {"netns": netns}
    found = set(os.listdir(rec.path("/tmp")))
    got, out, err = rec.run("update", *words, "all", "-check", timeout=120, **extra)
    assert got == status, out + err
    left = set(os.listdir(rec.path("/tmp"))) - found
    kept = {"Program.bin"} if how == "tftp" else set()
    assert left - CHECK_RUN_LEAVES == kept, left
    assert rec.read("/tmp/keep.txt") == b"someone else's file"
    if how == "tftp":
        assert rec.read("/tmp/Program.bin") == pkg
    assert rec.signals() == []


@pytest.mark.parametrize("cut", [100, 2049, 2052 + 144 * 3 + 10, 4096 + 1000, -1000])
def test_package_cut_short_writes_nothing(recorder, tmp_path, cut, pkgtool, images):
    rec = recorder(profile=0)
    built = tmp_path / "Program.bin"
    pkgtool.build(images(), out=built)
    with open(built, "r+b") as f:
        f.truncate(cut if cut > 0 else built.stat().st_size + cut)
    rec.write("/data/Program.bin", built.read_bytes())
    before = rec.flash_state()
    status, out, err = rec.run("update", "-local", "/data", "all", "-w")
    assert status != 0
    assert not any("nandwrite" in line for line in rec.journal())
    assert rec.flash_state() == before
    assert rec.text("/tmp/update_rate.log") == "101"
    # A failed update reboots the recorder even with "-w".
    assert "Update failed. System reboot soon..." in out
    assert rec.signals() == ["SIGTERM"] * 3


def test_missing_sub_image_leaves_its_partition_alone(recorder, pkgtool, images, profile0):
    rec = recorder(profile=0)
    imgs = images()
    del imgs["program"]
    rec.write("/data/Program.bin", pkgtool.build(imgs, count=profile0.SLOT["oem"] + 1))
    before = rec.flash_state()
    status, out, err = rec.run("update", "-local", "/data", "all", "-w")
    after = rec.flash_state()
    # The absent program image has length 0: its partition is neither erased nor written, the
    # pass ends there and the update is reported failed.
    for mtd in ("mtd1", "mtd3", "mtd5", "mtd6"):
        assert after[mtd] == before[mtd], mtd
    assert "No image for /dev/mtd5, nothing erased or written.\n" in out
    assert "/dev/mtd5" not in rec.journal()
    assert "flash_eraseall /dev/mtd5" not in rec.log()
    assert status == 255, out + err
    assert "Update failed. System reboot soon..." in out
    assert rec.rate() == "101"


def test_closed_stdin_refuses_boot_loader(recorder, pkgtool):
    rec = recorder(profile=0)
    rec.write("/data/Program.bin", pkgtool.build({"uboot": b"U" * 4096}))
    before = rec.flash_state()
    status, out, err = rec.run("update", "-local", "/data", "uboot", "-w", "-loop", stdin=b"")
    assert "user quit updating u-boot.bin!" in out
    assert status == 255
    assert rec.flash_state() == before
