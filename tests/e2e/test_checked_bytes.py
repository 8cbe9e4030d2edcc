"""The bytes that were checked are the bytes that are written and run: the package is changed at
its source right after the last check (rewritten in place, renamed over by another file, or
answering the next read with other bytes while it reports no change), and every way the package
comes (-local media, -local /tmp, TFTP, FTP, cloud, the hand-over) is run on a recorder. Nothing
of the other package reaches the flash (every partition is read back), its packaged updater never
runs (it would leave a mark), its OEM archive is never unpacked, and the result says what was
done. Where /tmp has no room for a copy of a local package, the consumers read the source again
and compare what they read with the digests of the check: the run fails (101) and names the image,
and a recorder with a key erases a partition left holding bytes nobody signed."""
import io
import json
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

# The hook: the install's first step after its admission is "rm -rf /tmp/oem" (in-process and
# handed-over passes alike); the recorder's rm does the change once, then removes what it was.
RM_HOOK = """#!/bin/sh
case "$*" in
  *tmp/oem*) [ -f "$UPDATE_DEVICE_ROOT/sim/attack.json" ] && {python} {attack} "$UPDATE_DEVICE_ROOT" ;;
esac
exec "$UPDATE_DEVICE_ROOT/bin/busybox" rm "$@"
"""

ATTACK = r'''
import json, os, sys
root = sys.argv[1]
spec_path = os.path.join(root, "sim", "attack.json")
spec = json.load(open(spec_path))
os.unlink(spec_path)
target = root + spec["target"]
other = open(spec["other"], "rb").read()
if spec["mode"] == "renamed over":
    with open(target + ".new", "wb") as f:
        f.write(other)
    os.rename(target + ".new", target)
else:
    before = os.stat(target) if os.path.exists(target) else None
    with open(target, "r+b" if before else "wb") as f:
        f.write(other)
        f.truncate()
    if spec["mode"] == "answers differently" and before:
        # A medium that answers the next read with other bytes and reports no change.
        os.utime(target, ns=(before.st_atime_ns, before.st_mtime_ns))
'''

MARKER = b"#!/bin/sh\ntouch \"$UPDATE_DEVICE_ROOT/sim/foreign-code-ran\"\nexit 0\n"
MODES = ["rewritten in place", "renamed over", "answers differently"]


def evil_archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("custom/readme.txt", "FOREIGN\n")
        z.writestr("custom/foreign.txt", "FOREIGN\n")
    return buf.getvalue()


def arm_change(rec, tmp_path, target, mode, other_path):
    """Puts the hook on the recorder: once the check is over, the package file at ``target`` is
    changed (``mode``) into the package at ``other_path``."""
    attack = tmp_path / "attack.py"
    attack.write_text(ATTACK)
    rm = rec.root / "bin" / "rm"
    rm.unlink()
    rm.write_text(RM_HOOK.format(python=sys.executable, attack=attack))
    rm.chmod(0o755)
    rec.write("/sim/attack.json", json.dumps(
        {"target": target, "mode": mode, "other": str(other_path)}).encode())


@pytest.fixture
def attacked(tmp_path, pkgtool, images, oem_archive, build_dir):
    """Factory: ``attacked(rec, target, mode, handover) -> (package, images)``: the package
    to install, and the hook that puts another package (other images, a marking packaged updater,
    another OEM archive) at ``target`` once its check is over."""
    def make(rec, target, mode, handover):
        imgs = dict(images(seed=31))
        imgs["oem"] = oem_archive
        if handover:
            imgs["updater"] = (build_dir / "update").read_bytes()
        other = {k: bytes(b ^ 0x5A for b in v) for k, v in images(seed=31).items()}
        other["oem"] = evil_archive()
        other["updater"] = MARKER
        other_path = tmp_path / "other.bin"
        other_path.write_bytes(pkgtool.build(other))
        arm_change(rec, tmp_path, target, mode, other_path)
        return pkgtool.build(imgs), imgs
    return make


def assert_only_checked(rec, profile0, before, imgs, out, status, err):
    assert status == 0, out + err
    assert "update all success" in out or "done!" in out, out
    assert rec.read("/sim/attack.json") is None, "the change after the check was not made"
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])
    after = rec.flash_state()
    for mtd in profile0.MTDS:
        if mtd not in (profile0.DEV["kernel"], profile0.DEV["program"], profile0.DEV["web"]):
            assert after[mtd] == before[mtd], mtd
    assert rec.read("/sim/foreign-code-ran") is None, "the other package's updater ran"
    readme = rec.read("/tmp/custom/readme.txt")
    assert readme in (None, b"OEM\n") and rec.read("/tmp/custom/foreign.txt") is None


WAYS = ["-local media", "-local /tmp", "TFTP", "FTP", "cloud", "hand-over"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("way", WAYS)
def test_a_package_changed_after_its_check_changes_nothing(
        recorder, profile0, attacked, netns, tftpd, vsftpd_server, nginx_package, tmp_path, way,
        mode):
    rec = recorder(profile=0)
    local = way in ("-local media", "hand-over")
    target = {"-local media": "/data/Program.bin", "hand-over": "/data/Program.bin"}.get(
        way, "/tmp/Program.bin")
    pkg, imgs = attacked(rec, target, mode, handover=way == "hand-over")
    before = rec.flash_state()
    opts = {"netns": netns, "timeout": 180}
    if local:
        rec.write("/data/Program.bin", pkg)
        words = ["-local", "/data"]
    elif way == "-local /tmp":
        rec.write("/tmp/Program.bin", pkg)
        words = ["-local", "/tmp"]
    elif way in ("TFTP", "FTP"):
        served = tmp_path / "srv"
        served.mkdir()
        (served / "Program.bin").write_bytes(pkg)
        os.chmod(served / "Program.bin", 0o644)
        if way == "TFTP":
            tftpd(netns, served)
            words = ["-tftp", "127.0.0.1"]
        else:
            vsftpd_server(netns, tmp_path / "vsftpd", served)
            words = ["-ftp", "127.0.0.1", "-u", "anonymous", "-p", "x"]
    else:
        nginx_package(pkg)
        words = ["-mycloud", "http://127.0.0.1/Program.bin"]
    status, out, err = rec.run("update", *words, "all", "-w", **opts)
    assert_only_checked(rec, profile0, before, imgs, out, status, err)
    if way == "hand-over":
        assert "Launch update cmd (/tmp/busybox update -local /tmp/update-run." in out, out


# ---- a local package that /tmp has no room to copy ---------------------------------------------

def no_room(build_dir):
    """A /tmp that holds the updater's RAM copy and its tool host with the reserve, and little
    more: no copy of the package fits."""
    exe = (build_dir / "update").stat().st_size
    return 2 * exe + 1024 * 1024 + 512 * 1024


@pytest.fixture(scope="module")
def package_key(tmp_path_factory):
    d = tmp_path_factory.mktemp("key")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                    d / "k.pem"], check=True, capture_output=True)
    subprocess.run(["openssl", "ec", "-in", d / "k.pem", "-pubout", "-out", d / "pub.pem"],
                   check=True, capture_output=True)
    return d / "k.pem", d / "pub.pem"


# case: key on the recorder, OEM archive in the package, packaged updater (a hand-over), whether
# the package is changed after its check.
NO_ROOM = [
    ("unchanged", False, True, False, False),
    ("unchanged, key", True, True, False, False),
    ("OEM archive changed", False, True, False, True),
    ("kernel changed", False, False, False, True),
    ("kernel changed, key", True, False, False, True),
    ("packaged updater changed", False, True, True, True),
]


@pytest.mark.parametrize("keyed,oem,handover,changed", [c[1:] for c in NO_ROOM],
                         ids=[c[0] for c in NO_ROOM])
def test_without_room_the_consumers_compare_with_the_checked_digests(
        recorder, profile0, attacked, build_dir, pkgtool, package_key, tmp_path, keyed, oem,
        handover, changed):
    rec = recorder(profile=0)
    pkg, imgs = attacked(rec, "/data/Program.bin", "rewritten in place", handover=handover)
    if not oem:
        imgs = {k: v for k, v in imgs.items() if k != "oem"}
        pkg = pkgtool.build(imgs)
    if keyed:
        path = tmp_path / "signed.bin"
        path.write_bytes(pkg)
        subprocess.run([build_dir / "tools" / "updpkg", "sign", "--key", package_key[0], path],
                       check=True, capture_output=True)
        pkg = path.read_bytes()
        rec.write("/etc/update/keys/k.pem", package_key[1].read_bytes())
    if not changed:
        rec.read("/sim/attack.json") and os.unlink(rec.path("/sim/attack.json"))
    rec.write("/data/Program.bin", pkg)
    before = rec.flash_state()
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=180,
                               tmp_size=no_room(build_dir))
    log = rec.log() or ""
    assert "no room in /tmp for a copy of /data/Program.bin" in log, log
    # Nothing copies the package for the hand-over either: the launched updater reads it there.
    assert "package copied to" not in log
    if not changed:
        assert_only_checked(rec, profile0, before, imgs, out, status, err)
        return
    assert rec.read("/sim/attack.json") is None, "the change after the check was not made"
    assert status != 0, out + err
    assert "update all success" not in out
    assert rec.read("/sim/foreign-code-ran") is None, "the other package's updater ran"
    after = rec.flash_state()
    kernel = profile0.DEV["kernel"]
    if oem or handover:
        # The unpacked archive or updater is compared before it is used: nothing is erased.
        assert "the bytes read from /data/Program.bin are not the ones checked; removed." in out
        assert after == before
        return
    assert "does not hold the image that was checked" in out, out
    assert "image uImage.bin not written." in out, out
    assert rec.read("/tmp/update_rate.log") in (None, b"101")
    for mtd in profile0.MTDS:
        if mtd != kernel:
            assert after[mtd] == before[mtd], mtd
    if keyed:
        # No bytes nobody signed stay on the partition.
        assert f"mtd:/dev/{kernel} erased: it held bytes that were not checked." in out, out
        assert after[kernel] == b"\xff" * len(after[kernel])
    else:
        assert after[kernel] != before[kernel]



def test_the_previous_release_takes_a_pass_handed_over_from_the_runs_folder(
        recorder, profile0, pkgtool, images, oem_archive, tmp_path):
    """An updater already in the field, carried in the package, is launched on the package in the
    run's folder ("-local /tmp/update-run.XXXXXX/") and installs from there."""
    top = pathlib.Path(__file__).resolve().parents[2]
    res = subprocess.run(["bash", str(top / "scripts" / "build-previous.sh")], capture_output=True,
                         text=True, timeout=900)
    assert res.returncode == 0, "cannot build the previous release: " + res.stderr
    imgs = dict(images(seed=35))
    imgs["oem"] = oem_archive
    imgs["updater"] = pathlib.Path(res.stdout.strip()).read_bytes()
    rec = recorder(profile=0)
    rec.write("/data/Program.bin", pkgtool.build(imgs))
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=180)
    assert status == 0, out + err
    assert "Launch update cmd (/tmp/busybox update -local /tmp/update-run." in out, out
    assert out.count("update all success!") == 1, out
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])


NOR_PROFILE, NOR_FLASH, NOR_KERNEL = 4, 0x800000, 0xD0000  # profile 4: the whole flash, its kernel


@pytest.mark.nor
@pytest.mark.parametrize("keyed", [False, True], ids=["no key", "key"])
def test_without_room_a_nor_range_that_holds_other_bytes_is_erased_on_a_keyed_recorder(
        recorder, build_dir, pkgtool, package_key, tmp_path, keyed):
    rec = recorder(profile=NOR_PROFILE,
                   tools={"/bin/busybox": build_dir / "sim" / "updsim-busybox"})
    rec.write("/dev/mtd0", b"\xff" * NOR_FLASH)
    rec.write("/dev/.mtd0.flash",
              f"type=nor\nsize={NOR_FLASH:#x}\nerasesize=0x10000\nwritesize=1\n".encode())
    kernel = tmp_path / "k.bin"
    kernel.write_bytes(bytes(range(256)) * 4000)
    other = tmp_path / "other-k.bin"
    other.write_bytes(bytes(b ^ 0x5A for b in kernel.read_bytes()))
    pkg, other_pkg = tmp_path / "Program.bin", tmp_path / "other.bin"
    pkgtool.build({"kernel": f"{kernel}@{NOR_KERNEL:#x}"}, profile=NOR_PROFILE, out=pkg)
    pkgtool.build({"kernel": f"{other}@{NOR_KERNEL:#x}"}, profile=NOR_PROFILE, out=other_pkg)
    if keyed:
        subprocess.run([build_dir / "tools" / "updpkg", "sign", "--key", package_key[0], pkg],
                       check=True, capture_output=True)
        rec.write("/etc/update/keys/k.pem", package_key[1].read_bytes())
    arm_change(rec, tmp_path, "/data/Program.bin", "rewritten in place", other_pkg)
    rec.write("/data/Program.bin", pkg.read_bytes())
    status, out, err = rec.run("update", "-local", "/data", "uImage", "-w", timeout=180,
                               tmp_size=no_room(build_dir))
    assert rec.read("/sim/attack.json") is None, "the change after the check was not made"
    assert status != 0, out + err
    assert "does not hold the image that was checked" in out, out
    flash = rec.readback("mtd0")
    if keyed:
        assert f"mtd:/dev/mtd0 erased from {NOR_KERNEL:#x}: it held bytes that were not checked." in out
        assert flash == b"\xff" * NOR_FLASH
    else:
        assert flash[NOR_KERNEL:NOR_KERNEL + len(other.read_bytes())] == other.read_bytes()
