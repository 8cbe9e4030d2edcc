"""How an update run fails, and what it leaves, on the simulated recorder: each failure of the
worker with its message, the published 101 and the exit status; failing flash writes inside a
pass; the tool host of the flash writer; the RAM copy and its failure; the relocation of a
package that does not lie on a RAM file system; the staging path of a TFTP request."""
import os
import re

import pytest

# /.version of a recorder whose boot-loader environment checksums must be rewritten: an inner
# version of that family and a boot-loader revision below 58.
ENV_INNER = "QMXTK518L204D07"
ENV_UBOOT_REV = "V1.57"


def status_of(code):
    """The exit status a process shows for a failure code."""
    return code & 0xFF


def err_code(log):
    """The failure code the watch saw ("err:%d!"), None when it saw none."""
    found = re.findall(r"err:(-?\d+)!", log or "")
    return int(found[-1]) if found else None


# id, recorder options, package (builder options or None for no package), words after the
# directory, standard input, expected message, expected code (None: the install's own code).
FAIL_ROWS = [
    ("head-read", {}, None, ["all", "-w"], None, "compare version failed.", -1),
    ("table", {}, "no-table", ["all", "-w"], None, "update failed! please try again!\n", -1),
    ("uboot-refused", {}, {}, ["uboot", "-w", "-loop"], b"n\r",
     "\r\nuser quit updating u-boot.bin!", -1),
    ("gate-board", {}, {"compat": "BRD-OTHER"}, ["all", "-w"], None,
     "check update valid failed.", -3),
    ("gate-older", {"version": "R9999P99"}, {}, ["all", "-w"], None,
     "check update valid failed.", -2),
    ("env-rewrite", {"inner": ENV_INNER, "uboot_rev": ENV_UBOOT_REV, "no_file": ["/dev/mtd2"]},
     {}, ["uboot", "-w"], None, "\nfailed to update back env iRet -1.\n", -1),
    ("check-crc", {}, {"bad_crc": True}, ["all", "-c"], None, "update check crc failed.", -4),
    # Every call of the NAND tool fails: the kernel write gives up after its attempts.
    ("install", {"tool_exit": {"nandwrite": 1}}, {}, ["all", "-w"], None,
     "update failed! please try again!, ulRet=", None),
]


def _put_package(rec, spec, images, pkgtool):
    if spec is None:
        return
    imgs = images(seed=11)
    imgs["uboot"] = b"U" * 8192
    if spec == "no-table":
        # The head is whole; the table counts no entry.
        pkg = bytearray(pkgtool.build(imgs))
        pkg[2048:2052] = b"\0\0\0\0"
        rec.write("/data/Program.bin", bytes(pkg))
        return
    rec.write("/data/Program.bin", pkgtool.build(imgs, **spec))


@pytest.mark.parametrize("rid,opts,pkg,words,stdin,message,code", FAIL_ROWS,
                         ids=[r[0] for r in FAIL_ROWS])
def test_worker_failure_table(
        recorder, tmp_path, rid, opts, pkg, words, stdin, message, code, pkgtool, images):
    rec = recorder(profile=0, **opts)
    _put_package(rec, pkg, images, pkgtool)
    before = rec.flash_state()
    # Check mode removes the rate file before it publishes: the file then shows all there is.
    rates = rec.record_rates() if rid != "check-crc" else None
    status, out, err = rec.run("update", "-local", "/data", *words, stdin=stdin, timeout=120)
    published = rates.values() if rates else None
    log = rec.log() or ""

    assert message in out, out + err
    seen = err_code(log)
    if code is None:
        # The install's own code, shown in the worker's message and passed on unchanged.
        m = re.search(r"update failed! please try again!, ulRet=(-?\d+)", out)
        code = int(m.group(1))
        assert code != 0
    assert seen == code, log
    assert status == status_of(code), out + err
    if rid == "check-crc":
        # Check mode: the package and the rate file are removed, and the recorder keeps running.
        assert f"load or update failed!err:{code}" in out
        assert rec.read("/tmp/Program.bin") is None and rec.read("/data/Program.bin") is not None
        assert rec.rate() is None
        assert rec.signals() == []
    else:
        # 101 is the last value published, and it is published once.
        assert published and published[-1] == 101 and published.count(101) == 1, published
        # A failed run is reported and the recorder rebooted, "-w" or not.
        assert "Update failed. System reboot soon..." in out
        assert rec.signals() == ["SIGTERM"] * 3
    assert "done!" not in out and "success" not in out
    if rid != "install":
        assert rec.flash_state() == before
        assert not any("nandwrite" in line or "killall" in line for line in rec.journal())
    assert rec.read("/var/runtime/log/update_record.log") is None


def test_unwritable_update_record_still_succeeds(recorder, pkgtool, images):
    rec = recorder(profile=0)
    imgs = images(seed=12)
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    # A directory in the record's place: it cannot be opened for writing.
    os.makedirs(rec.path("/var/runtime/log/update_record.log"))
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    assert "Open recent update log file /var/runtime/log/update_record.log failed\n" in out
    # Standard output only: the log file does not carry it.
    assert "Open recent update log file" not in rec.log()
    assert "done!" in out
    assert rec.rate() == "100"
    for role in imgs:
        rec.assert_partition(role, imgs[role])


def nand_targets(rec):
    return [m.group(1) for line in rec.journal()
            for m in [re.match(r"/usr/sbin/nandwrite\S* .*?/dev/(mtd\d+) ", line)] if m]


# A flash write that fails every attempt, by the step it fails in: id; the NAND tool's status of
# each call ("-" lets that call really write; the last status holds for every later call); the
# words after the directory and standard input; the NAND partitions written, in order; the progress
# values published first; the roles written whole, the role whose partition does not hold its
# image, the partitions left as they were; what standard output (in that order, each once) and the
# log must and must not hold; a command the tool journal must hold.
WRITE_FAIL_ROWS = [
    # The kernel write gives up after its attempts: the pass ends there and the program step is
    # never reached; nothing after the kernel step was published.
    pytest.param("1\n", ["uImage", "program"], None,
                 ["mtd4"] * 10, [101], [], None, ["mtd1", "mtd3", "mtd5", "mtd6"],
                 ["update uImage......", "update uImage.bin failed! ulRet="],
                 ["update program......"],
                 ["update uImage failed."], [], None,
                 id="kernel"),
    # Every attempt at the web fails, yet the pass publishes every later value and the
    # boot-loader and configuration passes run; the image not written is named once, after every
    # pass ran, and the run fails.
    pytest.param("- -" + " 1" * 10 + " -\n", ["all", "u-boot", "config"], b"y\r",
                 ["mtd4", "mtd5"] + ["mtd6"] * 10 + ["mtd1"], [60, 65, 70, 80, 85, 90, 95],
                 ["kernel", "program", "uboot"], "web", ["mtd3"],
                 ["update web oem activex & logo......", "NAND flash write final failed.",
                  "loading u-boot.bin....", "loading config....",
                  "image Activex.bin not written.\n", "update failed! please try again!, ulRet=-1"],
                 ["success"],
                 [], ["update Activex.bin failed", "update All.bin failed"],
                 # The web step remounts the runtime partition read-only before it writes.
                 "/bin/mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime",
                 id="web"),
]


@pytest.mark.parametrize(
    "statuses,words,stdin,nand,first_published,written,failed,unchanged,in_out,not_in_out,"
    "in_log,not_in_log,journal", WRITE_FAIL_ROWS)
def test_failing_flash_write(recorder, pkgtool, images, statuses, words, stdin, nand,
                             first_published, written, failed, unchanged, in_out, not_in_out,
                             in_log, not_in_log, journal):
    rec = recorder(profile=0)
    imgs = images(seed=14)
    imgs["uboot"] = b"\x5a" * 70000
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    rec.write("/sim/status/nandwrite", statuses)
    before = rec.flash_state()
    rates = rec.record_rates()
    status, out, err = rec.run("update", "-local", "/data", *words, "-w", stdin=stdin,
                               timeout=120)
    published = rates.values()
    log = rec.log()
    assert nand_targets(rec) == nand
    assert published[:len(first_published)] == first_published, published
    assert published[-1] == 101 and 100 not in published, published
    for role in written:
        rec.assert_partition(role, imgs[role])
    if failed:
        assert rec.readback(rec.partition(failed))[:len(imgs[failed])] != imgs[failed]
    if journal:
        assert journal in rec.journal()
    after = rec.flash_state()
    for mtd in unchanged:
        assert after[mtd] == before[mtd], mtd
    # The lines in their order, each once.
    at = -1
    for line in in_out:
        assert out.count(line) == 1, (line, out)
        assert out.index(line) > at, (line, out)
        at = out.index(line)
    for text in not_in_out:
        assert text not in out, text
    # The log carries what standard output does not.
    for text in in_log:
        assert text in log and text not in out, text
    for text in not_in_log:
        assert text not in log, text
    assert status == 255, out + err
    assert "Update failed. System reboot soon..." in out and rec.signals() == ["SIGTERM"] * 3


# A leftover program that leaves a mark when it is run.
LEFTOVER = b"#!/bin/sh\necho ran >> \"$UPDATE_DEVICE_ROOT/tmp/leftover_ran\"\nexit 0\n"


@pytest.mark.parametrize("host", ["none", "leftover", "link to elsewhere", "updater copy at /tmp/update"])
def test_tool_host_is_made_for_the_flash_tools(recorder, host, pkgtool, images):
    """The tool host is a copy of the running executable made by this run; whatever lay at
    /tmp/busybox before (a program of anybody, a link) is removed and never run, and a leftover
    /tmp/update is not linked, even when it holds an updater."""
    rec = recorder(profile=0)
    imgs = images(seed=15)
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    busybox = rec.path("/tmp/busybox")
    if host == "leftover":
        rec.write("/tmp/busybox", LEFTOVER)
        os.chmod(busybox, 0o755)
    elif host == "link to elsewhere":
        rec.write("/data/victim", LEFTOVER)
        os.chmod(rec.path("/data/victim"), 0o755)
        os.symlink(rec.path("/data/victim"), busybox)
    elif host == "updater copy at /tmp/update":
        rec.write("/tmp/update", rec.read("/bin/update"))
        os.chmod(rec.path("/tmp/update"), 0o755)
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    # The running executable is the RAM copy: that is what was copied.
    assert not os.path.islink(busybox)
    assert rec.read("/tmp/busybox") == rec.read("/bin/update")
    assert os.access(busybox, os.X_OK)
    assert rec.read("/tmp/leftover_ran") is None, "a leftover program ran"
    if host == "link to elsewhere":
        assert rec.read("/data/victim") == LEFTOVER, "the copy was written through the link"
    if host in ("leftover", "link to elsewhere"):
        assert "/tmp/busybox was not placed by this run: removed, not run" in rec.log()
    # The flash writer's erase ran through it.
    for mtd in ("mtd4", "mtd5", "mtd6"):
        assert re.search(r"/tmp/busybox flash_eraseall /dev/" + mtd, rec.log()), mtd
    for role in imgs:
        rec.assert_partition(role, imgs[role])


@pytest.mark.parametrize("leftover", ["/tmp/busybox", "/tmp/memupdate"])
def test_a_leftover_program_in_tmp_never_runs_through_the_hand_over(recorder, build_dir, pkgtool, images,
                                                                     leftover):
    """A hand-over run: the packaged updater is extracted into a new /tmp/busybox and run; a
    leftover there (or a link where the RAM copy goes) is removed first and never runs."""
    rec = recorder(profile=0)
    imgs = images(seed=16)
    imgs["updater"] = (build_dir / "update").read_bytes()
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    if leftover == "/tmp/busybox":
        rec.write(leftover, LEFTOVER)
        os.chmod(rec.path(leftover), 0o755)
    else:
        # cp -f would write the RAM copy through a link into the file it names.
        rec.write("/data/victim", LEFTOVER)
        os.symlink(rec.path("/data/victim"), rec.path(leftover))
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    assert re.search(r"Launch update cmd \(/tmp/busybox update -local /tmp/update-run\.\w{6}/ all -w -loop\)", out), out
    assert rec.read("/tmp/leftover_ran") is None, "a leftover program ran"
    assert rec.read("/tmp/busybox") == imgs["updater"]
    assert not os.path.islink(rec.path(leftover))
    if leftover == "/tmp/memupdate":
        assert rec.read("/data/victim") == LEFTOVER
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])


def test_a_leftover_tmp_reboot_never_runs_on_the_debug_failure_path(recorder):
    rec = recorder(profile=0)
    rec.write("/tmp/reboot", LEFTOVER)
    os.chmod(rec.path("/tmp/reboot"), 0o755)
    status, out, _ = rec.run("-local", "/data/none", "uImage", "-debug", "-w", timeout=120)
    assert status != 0
    assert "load or update failed!" in out
    assert rec.read("/tmp/leftover_ran") is None, "the leftover /tmp/reboot ran"
    assert rec.read("/tmp/reboot") is None
    # The failure command goes on with the system's reboot and the reset node.
    assert rec.text("/proc/rmc/test") == "r\n"


def test_long_executable_path_fails_and_reboots(recorder, build_dir):
    rec = recorder(profile=0)
    exe = "/data/" + "d" * 51 + "/update"  # 64 characters
    assert len(exe) == 64
    rec.write(exe, (build_dir / "update").read_bytes())
    os.chmod(rec.path(exe), 0o755)
    status, out, err = rec.run("-local", "/data", "all", "-w", exe=exe, argv0="update",
                               sleep_scale=0.1)
    assert "read update link failed, error: File name too long" in out, out + err
    assert status == 255
    assert rec.signals() == ["SIGTERM"] * 3
    assert rec.text("/proc/rmc/test").startswith("r")
    assert rec.read("/tmp/memupdate") is None


@pytest.mark.parametrize("exe", ["/tmp/busybox", "/tmp/memupdate"])
def test_started_from_ram_makes_no_copy(recorder, build_dir, exe, pkgtool, images):
    rec = recorder(profile=0)
    imgs = images(seed=16)
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    rec.write(exe, (build_dir / "update").read_bytes())
    os.chmod(rec.path(exe), 0o755)
    words = (["update"] if exe == "/tmp/busybox" else []) + ["-local", "/data", "uImage", "-w"]
    status, out, err = rec.run(*words, exe=exe, timeout=120)
    assert status == 0, out + err
    other = "/tmp/memupdate" if exe == "/tmp/busybox" else None
    if other:
        assert rec.read(other) is None
    assert "cp  -f" not in (rec.log() or "")
    rec.assert_partition("kernel", imgs["kernel"])


def test_package_off_ram_is_copied_by_its_check_for_the_hand_over(
        recorder, build_dir, pkgtool, images, oem_archive):
    """A package on a USB stick or a disk (off tmpfs/ramfs) is copied into the run's folder in
    /tmp by the one read that checks it, when /tmp has room: the packaged updater is launched on
    that copy, and nothing copies the package again."""
    rec = recorder(profile=0)
    imgs = images(seed=17)
    imgs["updater"] = (build_dir / "update").read_bytes()
    imgs["oem"] = oem_archive
    pkg = pkgtool.build(imgs)
    rec.write("/data/Program.bin", pkg)
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=180)
    assert status == 0, out + err
    log = rec.log()
    assert "update relocate" not in log
    m = re.search(r"Launch update cmd \(/tmp/busybox update -local (/tmp/update-run\.\w{6}/) all -w -loop\)", out)
    assert m, out
    assert f"package copied to {m.group(1)}Program.bin while it is checked" in log
    assert f"create hard link {m.group(1)}/lnAll.bin success" in log
    # The package where it lay is untouched; the run's folder is gone with the run.
    assert rec.read("/data/Program.bin") == pkg
    assert not any(p.startswith("update-run.") for p in os.listdir(rec.path("/tmp")))
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])


def test_staging_of_a_tftp_request(
        recorder, netns, tftpd, tmp_path, pkgtool, images, recording_updater):
    rec = recorder(profile=0)
    served = tmp_path / "srv"
    served.mkdir()
    imgs = images(seed=18)
    imgs["updater"] = recording_updater
    pkg = pkgtool.build(imgs)
    (served / "Program.bin").write_bytes(pkg)
    os.chmod(served / "Program.bin", 0o644)
    tftpd(netns, served)
    before = rec.flash_state()
    status, out, err = rec.run("update", "-tftp", "127.0.0.1", "uImage", "-newword", "-w",
                               netns=netns, timeout=120)
    assert status == 0, out + err
    assert rec.read("/tmp/Program.bin") == pkg
    assert rec.read("/tmp/busybox") == recording_updater
    got = rec.text("/tmp/launch_args").split("\n")[:-1]
    assert re.fullmatch(r"/tmp/update-run\.\w{6}/", got[2]), got
    assert got[:2] + got[3:] == ["update", "-local", "uImage", "-w", "-newword", "-loop"], got
    assert rec.flash_state() == before
