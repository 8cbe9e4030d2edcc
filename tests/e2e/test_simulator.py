"""Whole-program tests of the simulated recorder itself: layout, run environment, stand-ins,
signals to the stand-in init, isolation between recorders."""

import os
import pathlib
import re
import time

import pytest

PROFILE0 = [  # device, size, erase size, name
    ("mtd1", 0x000C0000, 0x20000, "uboot"),
    ("mtd2", 0x00080000, 0x20000, "env"),
    ("mtd3", 0x00800000, 0x20000, "config"),
    ("mtd4", 0x00800000, 0x20000, "kernel"),
    ("mtd5", 0x06880000, 0x20000, "program"),
    ("mtd6", 0x00500000, 0x20000, "ActiveX"),
    ("mtd7", 0x00020000, 0x20000, "backenv"),
]


def sh(rec, script, **opts):
    return rec.run("-c", script, exe="/bin/sh", **opts)


def test_create_lays_out_profile_zero(recorder):
    rec = recorder()
    assert rec.read("/proc/board_type") == b"BRD-A100\n"
    assert rec.read("/proc/rmc/test") == b""
    assert rec.read("/.version").decode().splitlines() == [
        "PUB:R1010P01", "INN:IN1.0.0.1", "BUILD:2024-01-01 12:00:00"]
    assert b"<CurLanguage>" in rec.read("/var/devcap/devcap.xml")
    for folder in ("/var/log", "/var/runtime/log", "/tmp"):
        assert rec.path(folder).is_dir()
    assert not rec.path("/tmp/reboot").exists()
    assert rec.read("/proc/mtd").decode().splitlines() == ["dev:    size   erasesize  name"] + [
        f'{dev}: {size:08x} {erase:08x} "{name}"' for dev, size, erase, name in PROFILE0]
    for dev, size, erase, _ in PROFILE0:
        assert rec.path(f"/dev/{dev}").stat().st_size == size
        side = rec.sidecar(dev)
        assert (side["type"], int(side["size"]), int(side["erasesize"]), side["writesize"]) == (
            "nand", size, erase, "2048")
        assert side["badblocks"] == "" and "fail_erase" not in side
    assert set(rec.readback("mtd7")) == {0xFF}
    assert not rec.path("/dev/mtd0").exists() and not rec.path("/dev/mtd8").exists()


def test_create_options_reach_the_files(recorder):
    rec = recorder(board_type="BRD-B200", board_newline=False, version="R1020P03",
                   inner="IN2", build_date="2025-02-03", build_time="04:05:06",
                   uboot_rev="U7", cmdline="root=/dev/mtdblock4 rootfstype=jffs2",
                   nvram="MAC_ADDRESS=aa\n", devcap="<x/>", no_proc=["uboot_rev"],
                   badblocks={"mtd3": [0x40000, 0x60000]}, fail_erase={"mtd4": 2},
                   fail_write={"mtd5": 3}, locks={"mtd1": [(0, 0x20000)]},
                   sidecar={"mtd6": {"stuck": "0+4096", "bbt": "none"}})
    assert rec.read("/proc/board_type") == b"BRD-B200"
    assert rec.read("/.version") == b"PUB:R1020P03\nINN:IN2\nBUILD:2025-02-03 04:05:06\n"
    assert rec.read("/proc/uboot_rev") is None
    assert rec.read("/proc/cmdline") == b"root=/dev/mtdblock4 rootfstype=jffs2\n"
    assert rec.read("/proc/nvram") == b"MAC_ADDRESS=aa\n"
    assert rec.read("/var/devcap/devcap.xml") == b"<x/>"
    assert rec.sidecar("mtd3")["badblocks"] == "262144,393216"
    assert rec.sidecar("mtd4")["fail_erase"] == "2"
    assert rec.sidecar("mtd5")["fail_write"] == "3"
    assert rec.sidecar("mtd1")["locked"] == "0+131072"
    assert (rec.sidecar("mtd6")["stuck"], rec.sidecar("mtd6")["bbt"]) == ("0+4096", "none")
    # Bad blocks are left out of a skipping read-back.
    assert len(rec.readback("mtd3", skip_bad=True)) == 0x800000 - 2 * 0x20000


@pytest.mark.parametrize("args", [
    {"profile": 9}, {"badblocks": {"mtd3": [0x1000]}}, {"badblocks": {"mtd9": [0]}},
    {"fail_erase": {"mtd4": 0}}, {"sidecar": {"mtd3": {"size": "1"}}},
])
def test_create_refuses_bad_options(recorder, args):
    with pytest.raises(RuntimeError):
        recorder(**args)


def test_userland_links_busybox_and_stand_ins(recorder, build_dir):
    rec = recorder()
    # The recorder's busybox is the wrapper that adds the flash applets to this machine's.
    busybox = str(build_dir / "sim" / "updsim-busybox")
    tool = str(build_dir / "sim" / "updsim-tool")
    for dev in ("/bin/sh", "/bin/rm", "/bin/cp", "/bin/mv", "/bin/ln", "/bin/mkdir", "/bin/chmod",
                "/bin/cat", "/bin/grep", "/bin/date", "/bin/sleep", "/bin/tar", "/usr/bin/unzip",
                "/bin/pidof", "/usr/bin/tftp", "/usr/bin/ftpget", "/bin/busybox"):
        assert os.path.realpath(rec.path(dev)) == busybox, dev
    for dev in ("/usr/bin/killall", "/sbin/reboot", "/bin/mount", "/bin/umount",
                "/usr/bin/loadtools", "/usr/bin/flash_tool"):
        assert os.path.realpath(rec.path(dev)) == tool, dev
    # The updater is a copy, so /proc/self/exe reads back inside the root.
    assert not rec.path("/bin/update").is_symlink()
    assert rec.read("/bin/update") == (build_dir / "update").read_bytes()


def test_run_environment(recorder):
    rec = recorder()
    status, out, err = sh(rec, 'echo "root=$UPDATE_DEVICE_ROOT"; echo "path=$PATH"; '
                               'echo "scale=$UPDATE_SIM_SLEEP_SCALE"; echo "cwd=$(pwd)"; '
                               'echo "init=$(cat /proc/1/comm)"; echo "me=$$"; ls /proc | grep -c "^[0-9]"; '
                               'echo oops >&2; exit 7', sleep_scale=0.5)
    r = str(rec.root)
    assert status == 7
    assert err == "oops\n"
    lines = out.splitlines()
    assert lines[:6] == [f"root={r}", f"path={r}/bin:{r}/sbin:{r}/usr/bin:{r}/usr/sbin",
                         "scale=0.5", f"cwd={r}", "init=updsim-init", "me=2"]
    # Only the recorder's processes are visible: init, the shell, ls and grep.
    assert int(lines[6]) <= 4


def test_run_feeds_stdin_and_reports_signal_deaths(recorder):
    rec = recorder()
    assert sh(rec, "read a; read b; echo \"$b-$a\"", stdin="one\ntwo\n")[:2] == (0, "two-one\n")
    assert sh(rec, "kill -9 $$")[0] == 128 + 9


def test_run_timeout_kills_the_recorder(recorder):
    rec = recorder()
    start = time.monotonic()
    status, _, err = sh(rec, "sleep 30 & sleep 30", timeout=1)
    assert status == 124
    assert "timed out" in err
    assert time.monotonic() - start < 10


def test_stand_ins_record_calls_and_keep_files(recorder):
    rec = recorder(tool_exit={"flash_tool": 3})
    rec.write("/tmp/oem/manuinfoTmp.txt", "MANU\n")
    rec.write("/tmp/logo file.gz", b"\x1f\x8b")
    script = ('killall daemon core; echo k=$?; mount -o remount,ro -t yaffs2 /dev/mtdblock3 '
              '/var/runtime; echo m=$?; '
              f'loadtools {rec.root}/tmp/oem/manuinfoTmp.txt ManuInfo; echo l=$?; '
              'flash_tool w "/tmp/logo file.gz"; echo f=$?; reboot; umount /mnt/mtd')
    status, out, _ = sh(rec, script)
    assert status == 0
    assert out.split() == ["k=0", "m=0", "l=0", "f=3"]
    assert rec.journal() == [
        "/usr/bin/killall daemon core",
        "/bin/mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime",
        "/usr/bin/loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
        '/usr/bin/flash_tool w "/tmp/logo file.gz"',
        "/sbin/reboot",
        "/bin/umount /mnt/mtd",
    ]
    assert rec.journal_words()[3] == ["/usr/bin/flash_tool", "w", "/tmp/logo file.gz"]
    assert rec.files() == [
        ("0001-manuinfoTmp.txt", "/usr/bin/loadtools", "/tmp/oem/manuinfoTmp.txt"),
        ("0002-logo file.gz", "/usr/bin/flash_tool", "/tmp/logo file.gz"),
    ]
    assert rec.kept("0001-manuinfoTmp.txt") == b"MANU\n"
    assert rec.kept("0002-logo file.gz") == b"\x1f\x8b"


def test_init_records_signals_from_inside(recorder):
    rec = recorder()
    status, _, err = rec.run("3", exe="/usr/bin/sim-kill-init")
    assert status == 0, err
    assert rec.signals() == ["SIGTERM"] * 3
    status, _, _ = rec.run("1", "1", exe="/usr/bin/sim-kill-init")
    assert rec.signals() == ["SIGTERM"] * 3 + ["SIGHUP"]
    lines = (rec.root / "sim" / "init.log").read_text().splitlines()
    assert all(re.fullmatch(r"\d+\.\d{6} SIG[A-Z]+ \d+", line) for line in lines), lines


def test_recorders_are_isolated(recorder):
    # A signals its init while B runs beside it: B's init (and the machine's) receives nothing,
    # and neither sees the other's processes.
    rec_a, rec_b = recorder(), recorder()
    # Each runs a sleep of its own while the other looks for sleeps: each sees exactly one.
    proc_b = rec_b.start("-c", "sleep 3 & sleep 0.5; pidof sleep | wc -w; kill $!", exe="/bin/sh")
    proc_a = rec_a.start("-c", "sleep 3 & sleep 0.5; sim-kill-init 3; pidof sleep | wc -w; kill $!",
                         exe="/bin/sh")
    status_a, out_a, _ = rec_a.finish(proc_a)
    status_b, out_b, _ = rec_b.finish(proc_b)
    assert (status_a, status_b, out_a, out_b) == (0, 0, "1\n", "1\n")
    assert rec_a.signals() == ["SIGTERM"] * 3
    assert rec_b.signals() == []
    assert rec_a.journal() == ["/usr/bin/sim-kill-init 3"] and rec_b.journal() == []


def test_join_runs_beside_the_running_program(recorder):
    rec = recorder()
    first = rec.start("-c", "sleep 2; echo first-done", exe="/bin/sh")
    rec.wait_running()
    status, out, err = rec.run("-c", "pidof sleep >/dev/null && echo sees-sleep; cat /proc/1/comm; "
                                     "sim-kill-init 1", exe="/bin/sh", join=True)
    assert (status, out) == (0, "sees-sleep\nupdsim-init\n"), err
    assert rec.finish(first)[:2] == (0, "first-done\n")
    assert rec.signals() == ["SIGTERM"]
    # Once the run has ended there is nothing to join.
    status, _, err = rec.run("-c", "true", exe="/bin/sh", join=True)
    assert status != 0 and ("ended" in err or "no run" in err)


def test_netns_loopback_reaches_a_server(recorder, netns, tmp_path):
    rec = recorder()
    server = tmp_path / "serve.py"
    server.write_text(
        "import socket\n"
        "s = socket.socket(); s.settimeout(20); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "c, _ = s.accept(); c.recv(1024)\n"
        "c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello'); c.close()\n")
    srv = netns.popen(["/usr/bin/python3", server], stdout=__import__("subprocess").PIPE, text=True)
    try:
        port = int(srv.stdout.readline())
        status, out, err = sh(rec, f"wget -q -O - http://127.0.0.1:{port}/x", netns=netns)
        assert (status, out) == (0, "hello"), err
    finally:
        srv.kill()
        srv.wait()
    # Outside the namespace the port is not there.
    assert sh(rec, f"wget -q -T 2 -O - http://127.0.0.1:{port}/x")[0] != 0


def test_real_updater_reads_the_recorder(recorder):
    rec = recorder(version="R1020P07", inner="IN7.7", build_date="2025-06-01",
                   build_time="08:09:10", board_type="BRD-Z9", uboot_rev="UB-3")
    status, out, _ = rec.run("-v")
    assert status == 0
    for text in ("R1020P07", "IN7.7", "BRD-Z9", "UB-3", "2025-06-01", "08:09:10"):
        assert text in out
    status, out, _ = rec.run()
    assert status == 255 and "Usage: update" in out
    # Informational requests leave no trace in the recorder.
    assert rec.journal() == [] and rec.signals() == [] and rec.log() is None


@pytest.mark.parametrize("faults, status, written", [
    ({}, 0, True),
    ({"fail_write": {"mtd3": 1}}, 1, False),
])
def test_emulated_flash_is_what_the_applets_write(recorder, faults, status, written):
    rec = recorder(**faults)
    image = bytes(range(256)) * 700  # two erase blocks and a bit
    rec.write("/tmp/img.bin", image)
    got, out, err = rec.run("flashcp", "/tmp/img.bin", "/dev/mtd3")
    assert got == status, out + err
    flash = rec.readback("mtd3")
    assert len(flash) == 0x800000
    if written:
        assert flash[:len(image)] == image and set(flash[len(image):]) == {0xFF}
    else:
        assert flash[:len(image)] != image
    assert int(rec.sidecar("mtd3")["erase_count"]) >= 2


def test_time_record_has_the_start_and_every_flash_operation_in_order(recorder):
    """sim/times.log, made by a benchmark before the run: the program's start first, then the
    flash record's own lines in its order, each behind a monotonic time no earlier than the
    line before; without the file nothing is timed."""
    rec = recorder()
    image = bytes(range(256)) * 700
    rec.write("/tmp/img.bin", image)
    got, out, err = rec.run("flashcp", "/tmp/img.bin", "/dev/mtd3")
    assert got == 0, out + err
    assert not rec.path("/sim/times.log").exists()
    (rec.root / "sim" / "flash.log").write_text("")
    (rec.root / "sim" / "times.log").write_text("")
    got, out, err = rec.run("flashcp", "/tmp/img.bin", "/dev/mtd3")
    assert got == 0, out + err
    lines = [line.split() for line in (rec.root / "sim" / "times.log").read_text().splitlines()]
    assert lines[0][1:] == ["start"]
    times = [float(words[0]) for words in lines]
    assert times == sorted(times)
    ops = [(k, dev, int(off, 16), int(length, 16)) for _, k, dev, off, length in lines[1:]]
    assert ops == rec.flash_ops()
    assert [k for k, *_ in ops][:2] == ["E", "E"] and "W" in {k for k, *_ in ops}


def test_run_without_root_uses_a_user_namespace(updsim, build_dir):
    """An unprivileged user gets the same walls through a user namespace."""
    import shutil
    import subprocess
    import tempfile

    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.fail("this test switches to an unprivileged user: it needs root and setpriv")
    top = tempfile.mkdtemp(prefix="updsim-userns-")
    try:
        os.chmod(top, 0o755)
        root = pathlib.Path(top) / "rec"
        subprocess.run([str(updsim), "create", str(root)], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["chown", "-R", "65534:65534", str(root)], check=True)
        probe = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "unshare", "--user", "--pid", "--fork", "true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            pytest.fail("this machine does not allow unprivileged user namespaces")
        result = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(updsim), "run",
             str(root), "--timeout", "30", "--exe", "/bin/sh", "--",
             "-c", "cat /proc/1/comm; sim-kill-init 2; exit 5"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        assert (result.returncode, result.stdout) == (5, "updsim-init\n"), result.stderr
        lines = (root / "sim" / "init.log").read_text().split("\n")
        assert [line.split()[1] for line in lines if line] == ["SIGTERM", "SIGTERM"]
    finally:
        shutil.rmtree(top, ignore_errors=True)


def test_busybox_carries_the_flash_applets_and_every_other_applet(recorder):
    rec = recorder()
    status, out, _ = sh(rec, "busybox echo plain applet; busybox flash_eraseall /dev/mtd1 && echo erased")
    assert status == 0
    assert out.startswith("plain applet\n")
    assert out.rstrip().endswith("erased")
    assert rec.readback("mtd1") == b"\xff" * len(rec.readback("mtd1"))
    assert rec.path("/dev/hal_nvram").is_file()
