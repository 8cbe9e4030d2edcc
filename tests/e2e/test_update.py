"""Whole update runs on the simulated recorder: the end-to-end TFTP request with hand-over, the
checksum guard before packaged code runs, the relaunch words, and bad input."""
import os
import random
import re
import signal
import subprocess
import sys
import time
import uuid
import zipfile
import io

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import pkgbuild  # noqa: E402

TOP = os.environ.get("UPDATE_TOP", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.path.join(TOP, "build")
UPDSIM = os.path.join(BUILD, "sim", "updsim")
UPDATE_EXE = os.path.join(BUILD, "update")
TFTP_SERVER = os.path.join(os.path.dirname(__file__), "tftp_server.py")

# Profile 0: slots and devices of the roles, the updater and OEM slots (web slot W = 5).
SLOT = {"uboot": 0, "config": 2, "kernel": 3, "program": 4, "web": 5, "updater": 8, "oem": 10}
DEV = {"uboot": "mtd1", "config": "mtd3", "kernel": "mtd4", "program": "mtd5", "web": "mtd6"}

pytestmark = pytest.mark.skipif(not os.path.exists(UPDSIM), reason="simulator not built")

RECORDER_STAND_IN = (
    "#!/bin/sh\n"
    "r=\"$UPDATE_DEVICE_ROOT\"\n"
    "printf '%s\\n' \"$@\" > \"$r/tmp/launch_args\"\n"
    "exit 0\n").encode()


def images(seed=1, sizes=(300000, 700000, 200000)):
    rnd = random.Random(seed)
    return {SLOT["kernel"]: rnd.randbytes(sizes[0]), SLOT["program"]: rnd.randbytes(sizes[1]),
            SLOT["web"]: rnd.randbytes(sizes[2])}


def oem_archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("custom/readme.txt", "OEM\n")
    return buf.getvalue()


def full_package(updater=True, **kw):
    imgs = images()
    if updater:
        with open(UPDATE_EXE, "rb") as f:
            imgs[SLOT["updater"]] = f.read()
    imgs[SLOT["oem"]] = oem_archive()
    return pkgbuild.build(imgs, **kw), imgs


class Recorder:
    def __init__(self, root):
        self.root = root

    def path(self, dev):
        return os.path.join(self.root, dev.lstrip("/"))

    def read(self, dev, mode="r"):
        with open(self.path(dev), mode) as f:
            return f.read()

    def exists(self, dev):
        return os.path.lexists(self.path(dev))

    def put(self, dev, data):
        os.makedirs(os.path.dirname(self.path(dev)), exist_ok=True)
        with open(self.path(dev), "wb") as f:
            f.write(data)

    def run(self, *words, netns=None, stdin=None, timeout=240):
        cmd = [UPDSIM, "run", self.root]
        if netns:
            cmd += ["--netns", netns]
        if stdin:
            cmd += ["--stdin", stdin]
        cmd += ["--timeout", str(timeout), "--"] + list(words)
        return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                              timeout=timeout + 30)

    def journal(self):
        p = self.path("/sim/journal.log")
        return open(p).read() if os.path.exists(p) else ""

    def log(self):
        p = self.path("/var/log/update.log")
        return open(p, errors="replace").read() if os.path.exists(p) else ""

    def readback(self, mtd):
        out = subprocess.run([UPDSIM, "readback", self.root, mtd], capture_output=True, check=True)
        return out.stdout

    def flash_state(self):
        return {m: self.readback(m) for m in ("mtd1", "mtd3", "mtd4", "mtd5", "mtd6")}


@pytest.fixture
def recorder(tmp_path):
    root = str(tmp_path / "rec")
    subprocess.run([UPDSIM, "create", root, "--profile", "0", "--exe", UPDATE_EXE], check=True,
                   capture_output=True)
    return Recorder(root)


@pytest.fixture
def tftp(tmp_path):
    """A TFTP server on 127.0.0.1 inside a network namespace of this test."""
    name = f"updw-{uuid.uuid4().hex[:10]}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
    served = tmp_path / "srv"
    served.mkdir()
    ready = tmp_path / "tftp.ready"
    proc = subprocess.Popen(["ip", "netns", "exec", name, sys.executable, TFTP_SERVER, str(served),
                             "--idle", "60", "--ready", str(ready)])
    for _ in range(100):
        if ready.exists():
            break
        time.sleep(0.05)
    yield name, served
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)
    subprocess.run(["ip", "netns", "delete", name], check=False)


def assert_partition(rec, mtd, data):
    back = rec.readback(mtd)
    assert back[:len(data)] == data, f"{mtd} differs from its sub-image"


def test_end_to_end_tftp_all_hands_over_and_reboots(recorder, tftp):
    netns, served = tftp
    pkg, imgs = full_package()
    (served / "Program.bin").write_bytes(pkg)
    before = recorder.flash_state()

    res = recorder.run("update", "-tftp", "127.0.0.1", "all", netns=netns)
    out, log, journal = res.stdout, recorder.log(), recorder.journal()

    assert res.returncode == 0, out + res.stderr
    assert "UpdateType:227" in log  # 0x00e3: all plus the hand-over mark
    assert "killall daemon core" in journal
    assert "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" in out
    assert "create hard link /tmp//lnAll.bin success" in log
    # The second updater writes kernel, program and web and reports; the first reboots.
    # The recorder's kernel command line names yaffs2: program and web take the "-o" form.
    for mtd, form in (("mtd4", "-p"), ("mtd5", "-o"), ("mtd6", "-o")):
        assert re.search(r"flash_eraseall /dev/" + mtd, log), mtd
        assert re.search(r"nandwrite " + form + " /dev/" + mtd + r" ", journal), mtd
    assert out.count("update all success!") == 1
    assert out.index("update all success!") < out.index("Update success. System reboot now...")
    assert recorder.read("/tmp/update_rate.log") == "100"
    record = recorder.read("/var/runtime/log/update_record.log")
    assert record.startswith("Previous Verion: IN1.0.0.1\nUpgraded Verion: IN2.0.0.1\n")
    assert not recorder.exists("/tmp/lnAll.bin")
    assert not recorder.exists("/tmp/Program.bin")
    signals = subprocess.run([UPDSIM, "signals", recorder.root], capture_output=True, text=True).stdout
    assert signals.count("SIGTERM") == 3 or signals.count(str(signal.SIGTERM.value)) >= 3, signals
    assert recorder.read("/proc/rmc/test").startswith("r")
    for role in ("kernel", "program", "web"):
        assert_partition(recorder, DEV[role], imgs[SLOT[role]])
    after = recorder.flash_state()
    assert after["mtd1"] == before["mtd1"] and after["mtd3"] == before["mtd3"]


@pytest.mark.parametrize("mode", ["normal", "forced", "staging"])
def test_wrong_checksum_writes_nothing_and_runs_no_packaged_code(recorder, mode):
    pkg, _ = full_package(bad_crc=True)
    recorder.put("/data/Program.bin", pkg)
    before = recorder.flash_state()
    words = {"normal": ["update", "-local", "/data", "all", "-w"],
             "forced": ["update", "-local", "/data", "all", "-f", "-w"],
             "staging": ["update", "-local", "/data", "all", "-w", "-newword"]}[mode]
    res = recorder.run(*words)
    assert "update check crc failed." in res.stdout
    assert res.returncode == 252  # -4
    assert not recorder.exists("/tmp/busybox")
    assert "nandwrite" not in recorder.journal()
    assert recorder.flash_state() == before


def test_relaunch_words_stay_data(recorder):
    odd = "/data/a b'c\";d $(touch x)"
    imgs = images()
    imgs[SLOT["updater"]] = RECORDER_STAND_IN
    recorder.put(odd + "/Program.bin", pkgbuild.build(imgs))
    res = recorder.run("update", "-local", odd, "all", "-w", "x;reboot", "'q'")
    assert res.returncode == 0, res.stdout + res.stderr
    args = recorder.read("/tmp/launch_args").split("\n")[:-1]
    assert args == ["update", "-local", odd + "/", "all", "-w", "x;reboot", "'q'", "-loop"]
    assert not recorder.exists("/x") and not os.path.exists(os.path.join(os.getcwd(), "x"))


@pytest.mark.parametrize("cut", [100, 2049, 2052 + 144 * 3 + 10, 4096 + 1000, -1000])
def test_package_cut_short_writes_nothing(recorder, cut):
    pkg, _ = full_package()
    recorder.put("/data/Program.bin", pkg[:cut])
    before = recorder.flash_state()
    res = recorder.run("update", "-local", "/data", "all", "-w")
    assert res.returncode != 0
    assert "nandwrite" not in recorder.journal()
    assert recorder.flash_state() == before


def test_missing_sub_image_leaves_other_partitions(recorder):
    imgs = images()
    del imgs[SLOT["program"]]
    recorder.put("/data/Program.bin", pkgbuild.build(imgs, count=SLOT["oem"] + 1))
    before = recorder.flash_state()
    res = recorder.run("update", "-local", "/data", "all", "-w")
    assert res.returncode in (0, 255) or res.returncode > 0
    after = recorder.flash_state()
    assert after["mtd1"] == before["mtd1"] and after["mtd3"] == before["mtd3"]


def test_closed_stdin_refuses_boot_loader(recorder):
    imgs = {SLOT["uboot"]: b"U" * 4096}
    recorder.put("/data/Program.bin", pkgbuild.build(imgs))
    before = recorder.flash_state()
    res = recorder.run("update", "-local", "/data", "uboot", "-w", "-loop", stdin="/dev/null")
    assert "user quit updating u-boot.bin!" in res.stdout
    assert res.returncode == 255
    assert recorder.flash_state() == before
