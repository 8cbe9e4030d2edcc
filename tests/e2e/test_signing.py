"""Signed packages on simulated recorders: what a recorder with a package key refuses (nothing
written, no packaged code run, 101 in the rate file, the checksum failure's exit status) in every
way a package reaches the flash, what installs with and without a key, the key folder and the
built-in key, the debug mode, the updater of the previous release, and the OpenSSL command line
as an independent peer in both directions. Keys are made by each run."""
import fcntl
import os
import pathlib
import random
import re
import shutil
import stat
import struct
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
# The package tool of the build under test (conftest's fixture), for the module's helpers.
PKG = None


# Session-wide, so that it is set before the session fixtures of this module (the built-in key
# build) use it: pytest sets up an autouse fixture before the other fixtures of its scope.
@pytest.fixture(scope="session", autouse=True)
def _package_tool(pkgtool):
    global PKG
    PKG = pkgtool

# Profile 0: kernel slot 3, program slot 4, web slot 5, the packaged updater at slot 8.
DEV = {"kernel": "mtd4", "program": "mtd5", "web": "mtd6"}
MTDS = ("mtd1", "mtd2", "mtd3", "mtd4", "mtd5", "mtd6", "mtd7")
KERNEL_ENTRY = 2052 + 3 * 144
TAIL_BLOCK = 3968
SIGNED_EXIT = 252  # -4, the checksum failure's code

# A packaged updater that only leaves a mark when it is run.
MARKING_UPDATER = (
    "#!/bin/sh\n"
    "echo ran > \"$UPDATE_DEVICE_ROOT/tmp/packaged_ran\"\n"
    "exit 0\n").encode()


def updpkg(*args, check=True):
    res = subprocess.run([str(PKG.path), *map(str, args)], capture_output=True, text=True, timeout=120)
    if check:
        assert res.returncode == 0, res.stdout + res.stderr
    return res


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Two key pairs made by updpkg for this run: {"a": (private, public, key id), "b": ...}."""
    work = tmp_path_factory.mktemp("keys")
    made = {}
    for name in ("a", "b"):
        res = updpkg("keygen", work / f"{name}.pem", work / f"{name}.pub")
        key_id = res.stdout.split()[2].rstrip(":")
        made[name] = (work / f"{name}.pem", work / f"{name}.pub", key_id)
    return made


def images(seed=1):
    rnd = random.Random(seed)
    return {"kernel": rnd.randbytes(300000), "program": rnd.randbytes(700000), "web": rnd.randbytes(200000)}


def sign(data, private, tmp_path):
    path = tmp_path / f"sign-{time.monotonic_ns()}.bin"
    path.write_bytes(data)
    updpkg("sign", "--key", private, path)
    return path.read_bytes()


def flash_state(rec):
    return {m: rec.readback(m) for m in MTDS}


def text(rec, devpath):
    data = rec.read(devpath)
    return None if data is None else data.decode(errors="replace")


def flip(data, offset):
    out = bytearray(data)
    out[offset] ^= 0x01
    return bytes(out)


def entry(data, slot):
    """(length, file offset) of a table slot."""
    return struct.unpack_from("<II", data, 2052 + 144 * slot + 128)


def keyed_recorder(recorder, keys, *names, **options):
    rec = recorder(profile=0, **options)
    for name in names:
        rec.write(f"/etc/update/keys/{name}.pem", keys[name][1].read_bytes())
    return rec


# ---- refusals ---------------------------------------------------------------------------------

# case: how the package differs from one signed with the recorder's key, and the reason the
# recorder gives. Offsets: the inner version, the second compatibility name, the kernel entry's
# length (outside the checksum: only the signature sees it), the kernel data, the signature.
REFUSALS = [
    ("unsigned", None, lambda d: d, "the package is not signed"),
    ("other key", "b", lambda d: d, "which this recorder does not have"),
    ("version text", "a", lambda d: flip(d, 1), "does not match the package"),
    ("compatibility list", "a", lambda d: flip(d, 256 + len("BRD-A100$BRD-B20")), "does not match the package"),
    ("table entry", "a", lambda d: flip(d, KERNEL_ENTRY + 128), "does not match the package"),
    ("data", "a", lambda d: flip(d, entry(d, 3)[1] + 1000), "does not match the package"),
    ("signature", "a", lambda d: flip(d, TAIL_BLOCK + 24 + 40), "does not match the package"),
]

# mode: the words of the run, and whether the package carries the marking updater.
MODES = {
    "hand-over": (["update", "-local", "/data", "all", "-w"], True),
    "forced": (["update", "-local", "/data", "all", "-f", "-w"], True),
    "in-process": (["update", "-local", "/data", "all", "-w"], False),
    "in-process forced": (["update", "-local", "/data", "uImage", "program", "-f", "-w"], False),
    "check": (["update", "-local", "/data", "all", "-check"], True),
    "staging": (["update", "-local", "/data", "all", "-w", "-newword"], True),
}


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("case,signer,spoil,reason", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_recorder_with_key_refuses_before_anything_is_written_or_run(recorder, keys, tmp_path, mode, case,
                                                                      signer, spoil, reason):
    words, with_updater = MODES[mode]
    imgs = images()
    if with_updater:
        imgs["updater"] = MARKING_UPDATER
    data = PKG.build(imgs, compat="BRD-A100$BRD-B200")
    if signer:
        data = sign(data, keys[signer][0], tmp_path)
    package = spoil(data)
    assert package != data or case in ("unsigned", "other key")
    rec = keyed_recorder(recorder, keys, "a")
    rec.write("/data/Program.bin", package)
    before = flash_state(rec)

    status, out, err = rec.run(*words, timeout=120)

    assert status == SIGNED_EXIT, out + err
    said = [line for line in out.splitlines() if line.startswith("update check signature failed: ")]
    assert len(said) == 1 and reason in said[0], out
    assert rec.read("/tmp/packaged_ran") is None, "the packaged updater ran"
    assert rec.read("/tmp/busybox") is None, "code was unpacked from the refused package"
    assert flash_state(rec) == before
    assert not [w for w in rec.journal_words() if w[0].startswith("/usr/sbin/")]
    # A check run removes its progress files at its end, whatever the result.
    assert text(rec, "/tmp/update_rate.log") == (None if mode == "check" else "101")


@pytest.mark.parametrize("signer", [None, "b", "a"], ids=["unsigned", "other key", "good"])
def test_boot_loader_environment_waits_for_the_signature(env_recorder, keys, tmp_path, signer):
    rec = env_recorder()
    rec.write("/etc/update/keys/a.pem", keys["a"][1].read_bytes())
    uboot = random.Random(14).randbytes(70000)
    data = PKG.build({"uboot": uboot}, pub="R1022P15")
    rec.write("/data/Program.bin", sign(data, keys[signer][0], tmp_path) if signer else data)
    before = {m: rec.readback(m) for m in ("mtd1", "mtd2", "mtd7")}
    status, out, err = rec.run("update", "-local", "/data", "uboot", "-w", timeout=120)
    if signer == "a":
        assert status == 0, out + err
        assert "success to update envcrc bakenvcrc." in out
        assert rec.readback("mtd1")[:len(uboot)] == uboot
    else:
        assert status == SIGNED_EXIT, out + err
        assert "update check signature failed: " in out and "envcrc" not in out
        assert {m: rec.readback(m) for m in ("mtd1", "mtd2", "mtd7")} == before
        assert rec.flash_ops() == []


def test_debug_mode_is_refused_on_a_recorder_with_a_key(recorder, keys, build_dir):
    rec = keyed_recorder(recorder, keys, "a", tools={"/bin/busybox": build_dir / "sim" / "updsim-busybox"})
    rec.write("/data/imgs/uImage", random.Random(3).randbytes(0x30000))
    before = flash_state(rec)
    status, out, err = rec.run("-local", "/data/imgs", "uImage", "-debug", "-w", timeout=120)
    assert status == SIGNED_EXIT, out + err
    assert "debug mode refused: this recorder has a package key" in out
    assert "the raw image uImage carries no signature. Nothing written." in out
    assert flash_state(rec) == before
    assert "flash_eraseall" not in (rec.log() or "")


def test_key_folder_without_a_usable_key_refuses_every_package(recorder, keys, tmp_path):
    rec = recorder(profile=0)
    rec.write("/etc/update/keys/k.pem", b"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
    rec.write("/data/Program.bin", sign(PKG.build(images()), keys["a"][0], tmp_path))
    before = flash_state(rec)
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == SIGNED_EXIT, out + err
    assert "package key /etc/update/keys/k.pem: not a public key: not used" in out
    assert f"it is signed with key {keys['a'][2]}, which this recorder does not have" in out
    assert flash_state(rec) == before


def make_fifo(rec, keys):
    rec.write("/etc/update/keys/a.pem", keys["a"][1].read_bytes())
    os.mkfifo(rec.path("/etc/update/keys/x.pem"))


def make_device(rec, keys):
    rec.write("/etc/update/keys/a.pem", keys["a"][1].read_bytes())
    os.mknod(rec.path("/etc/update/keys/z.pem"), 0o644 | stat.S_IFCHR, os.makedev(1, 3))


def make_file_for_folder(rec, keys):
    rec.write("/etc/update/keys", keys["a"][1].read_bytes())


def make_dangling_folder(rec, keys):
    rec.path("/etc/update").mkdir(parents=True, exist_ok=True)
    os.symlink("/etc/update/gone", rec.path("/etc/update/keys"))


def make_dangling_key(rec, keys):
    rec.write("/etc/update/keys/a.pem", keys["a"][1].read_bytes())
    os.symlink("/etc/update/gone.pem", rec.path("/etc/update/keys/b.pem"))


# case, how the key folder is spoilt, and the path and reason the run names. A good key beside a
# broken file does not let a package through. (A folder that cannot be opened, EACCES, cannot be
# made for a run as root: package/signature_test.cpp injects it at the seam.)
BROKEN_KEYS = [
    ("a file for the folder", make_file_for_folder, "/etc/update/keys: Not a directory"),
    ("a FIFO", make_fifo, "/etc/update/keys/x.pem: a FIFO, not a regular file"),
    ("a device node", make_device, "/etc/update/keys/z.pem: a device, not a regular file"),
    ("the folder a link to nothing", make_dangling_folder, "/etc/update/keys: a link to nothing"),
    ("a key file a link to nothing", make_dangling_key, "/etc/update/keys/b.pem: a link to nothing"),
]


@pytest.mark.parametrize("case,spoil,named", BROKEN_KEYS, ids=[c[0] for c in BROKEN_KEYS])
def test_keys_that_cannot_be_read_refuse_every_package_at_once(recorder, keys, tmp_path, case, spoil, named):
    rec = recorder(profile=0)
    spoil(rec, keys)
    rec.write("/data/Program.bin", sign(PKG.build(images()), keys["a"][0], tmp_path))
    before = flash_state(rec)
    start = time.monotonic()
    # Pauses at a tenth of real time: a run stalled on the file would last until the watch ends
    # it, 601 polls of a second, 60 s.
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120, sleep_scale=0.1)
    took = time.monotonic() - start
    assert status == SIGNED_EXIT, out + err
    assert f"package key {named}: not used" in out
    assert (f"update check signature failed: the recorder's package keys cannot be read ({named})."
            in out), out
    assert "not authenticated" not in out
    assert flash_state(rec) == before
    # Nothing waits on the file. The run takes about 1.1 s on an idle machine (the failed update's
    # reboot pauses, 9 s at this scale); the bound leaves room for a loaded test machine (a
    # sanitizer build among two dozen others) and still lies far below the watch's end.
    assert took < 20.0, took


def test_signatures_openssl_refuses_are_refused(recorder, keys, tmp_path):
    """Two encodings mbedTLS alone would take and `openssl dgst -verify` refuses; updpkg and the
    recorder refuse them as well, and both still take the signature as updpkg made it."""
    package = tmp_path / "Program.bin"
    # A signature with room for one more byte in the block (ECDSA signatures vary in length with
    # the message; updpkg's are deterministic, so the inner version changes the message).
    for i in range(50):
        data = sign(PKG.build(images(seed=18), inner=f"IN2.0.0.{i}"), keys["a"][0], tmp_path)
        sig = data[TAIL_BLOCK + 24:TAIL_BLOCK + 24 + data[TAIL_BLOCK + 10]]
        if len(sig) <= 71:
            break
    assert len(sig) <= 71
    r_len = sig[3]
    r, s = sig[4:4 + r_len], sig[6 + r_len:]
    assert sig[4 + r_len] == 2 and len(s) == sig[5 + r_len]

    def der_int(v):
        return bytes([2, len(v)]) + v

    padded_r = b"\0" + r
    forms = {
        "integer with a redundant leading zero": bytes([0x30, len(der_int(padded_r) + der_int(s))])
        + der_int(padded_r) + der_int(s),
        "sequence length in long form": bytes([0x30, 0x81, len(sig) - 2]) + sig[2:],
    }
    (tmp_path / "orig.bin").write_bytes(data)
    signed = signed_bytes_file(tmp_path / "orig.bin", TAIL_BLOCK, tmp_path / "signed.bin")
    (tmp_path / "good.der").write_bytes(sig)
    res = openssl("dgst", "-sha256", "-verify", keys["a"][1], "-signature", tmp_path / "good.der", signed)
    assert res.returncode == 0, res.stdout + res.stderr
    package.write_bytes(data)
    assert updpkg("verify", package, "--key", keys["a"][1], check=False).returncode == 0
    for name, form in forms.items():
        assert len(form) <= 72, name
        (tmp_path / "form.der").write_bytes(form)
        res = openssl("dgst", "-sha256", "-verify", keys["a"][1], "-signature", tmp_path / "form.der", signed)
        assert res.returncode != 0, (name, res.stdout)
        spoilt = bytearray(data)
        block = b"UPDSIG\0\0" + bytes([1, 1, len(form)]) + bytes(5) + data[TAIL_BLOCK + 16:TAIL_BLOCK + 24] + form
        spoilt[TAIL_BLOCK:4096] = block + bytes(128 - len(block))
        package.write_bytes(bytes(spoilt))
        res = updpkg("verify", package, "--key", keys["a"][1], check=False)
        assert res.returncode == 1 and "the signature is not strict DER" in res.stdout, (name, res.stdout)
        rec = keyed_recorder(recorder, keys, "a")
        rec.write("/data/Program.bin", bytes(spoilt))
        before = flash_state(rec)
        status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
        assert status == SIGNED_EXIT, out + err
        assert "update check signature failed: the signature block is malformed (the signature is not strict DER: " in out
        assert flash_state(rec) == before


# ---- installs ---------------------------------------------------------------------------------

INSTALLS = [
    # recorder's keys, signer, handed over to the packaged updater (this build)
    ((), "a", True),
    (("a",), "a", True),
    (("a", "b"), "b", True),  # key rotation: the recorder holds the old and the new key
    (("a",), "a", False),
]


@pytest.mark.parametrize("held,signer,handover", INSTALLS,
                         ids=["no key", "key", "second key", "key in-process"])
def test_signed_package_installs(recorder, keys, build_dir, tmp_path, held, signer, handover):
    imgs = images(seed=4)
    if handover:
        imgs["updater"] = (build_dir / "update").read_bytes()
    rec = keyed_recorder(recorder, keys, *held)
    rec.write("/data/Program.bin", sign(PKG.build(imgs), keys[signer][0], tmp_path))
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    for role, dev in DEV.items():
        assert rec.readback(dev)[:len(imgs[role])] == imgs[role], role
    log = rec.log()
    if held:
        good = f"package signature good: key {keys[signer][2]} (/etc/update/keys/{signer}.pem)"
        assert good in log
        assert "not authenticated" not in out
        if not handover:
            # The request's admission hashes the package once; the passes read it no more.
            assert log.count(good + "\n") == 1, log
            assert "found before" not in log
    else:
        assert "no package key in /etc/update/keys: packages are not authenticated." in out
        assert "package signature good" not in log
    if handover:
        # The package the launched updater reads is the copy the check made in the run's folder.
        assert re.search(r"Launch update cmd \(/tmp/busybox update -local /tmp/update-run\.\w{6}/ all -w -loop\)", out), out


@pytest.mark.parametrize("way", ["tftp", "cloud"])
@pytest.mark.parametrize("case", ["good", "table entry", "other key"])
def test_package_fetched_is_hashed_while_it_arrives(recorder, keys, tmp_path, netns, tftpd, nginx_server,
                                                    way, case):
    """TFTP: the follower reads the file the tool writes; cloud: the download's own bytes feed the
    hash from its write callback."""
    imgs = images(seed=8)
    data = sign(PKG.build(imgs), keys["b" if case == "other key" else "a"][0], tmp_path)
    if case == "table entry":
        data = flip(data, KERNEL_ENTRY + 128)
    served = tmp_path / "served"
    served.mkdir()
    (served / "Program.bin").write_bytes(data)
    os.chmod(served / "Program.bin", 0o644)
    if way == "tftp":
        tftpd(netns, served)
        words = ["-tftp", "127.0.0.1", "all", "-w"]
    else:
        nginx_server(netns, tmp_path / "nginx", served)
        words = ["-mycloud", "http://127.0.0.1/Program.bin", "all", "-w"]
    rec = keyed_recorder(recorder, keys, "a")
    before = flash_state(rec)

    status, out, err = rec.run("update", *words, netns=netns, timeout=120)

    log = rec.log()
    if case == "good":
        assert status == 0, out + err
        for role, dev in DEV.items():
            assert rec.readback(dev)[:len(imgs[role])] == imgs[role], role
        key = f"key {keys['a'][2]} (/etc/update/keys/a.pem)"
        assert log.count(f"package signature good while it was downloaded: {key}\n") == 1, log
        # Neither the request's admission nor the pass's hashed the package again.
        assert log.count(f"package signature good: {key}\n") == 0, log
        assert log.count(f"package signature good: {key}, found while it was downloaded; the file is unchanged") == 1, log
    else:
        assert status == SIGNED_EXIT, out + err
        reason = "does not match the package" if case == "table entry" else "which this recorder does not have"
        said = [line for line in out.splitlines() if line.startswith("update check signature failed: ")]
        assert len(said) == 1 and reason in said[0], out
        assert "while it was downloaded" not in log and "found before" not in log
        assert flash_state(rec) == before
        assert text(rec, "/tmp/update_rate.log") == "101"


def test_without_key_the_run_says_once_that_packages_are_not_authenticated(recorder):
    rec = recorder(profile=0)
    imgs = images(seed=6)
    rec.write("/data/Program.bin", PKG.build(imgs))
    status, out, err = rec.run("update", "-local", "/data", "uImage", "program", "-w", timeout=120)
    assert status == 0, out + err
    assert out.count("packages are not authenticated") == 1, out
    assert rec.readback("mtd5")[:len(imgs["program"])] == imgs["program"]


# ---- without a key: the digest block -------------------------------------------------------------

def set_entry(data, slot, length=None, offset=None):
    out = bytearray(data)
    old_length, old_offset = entry(data, slot)
    struct.pack_into("<II", out, 2052 + 144 * slot + 128, old_length if length is None else length,
                     old_offset if offset is None else offset)
    return bytes(out)


# Table changes that keep every entry inside the file and every image inside its partition: the
# range checks pass them all, and the table lies outside the checksum. Slots: kernel 3, program 4,
# web 5.
TABLE_MUTATIONS = [
    ("kernel at the head", lambda d: set_entry(d, 3, offset=0)),
    ("kernel of 1 byte", lambda d: set_entry(d, 3, length=1)),
    ("kernel over the whole file", lambda d: set_entry(d, 3, length=len(d), offset=0)),
    ("kernel over the program", lambda d: set_entry(d, 3, offset=entry(d, 4)[1])),
    ("program over the kernel", lambda d: set_entry(d, 4, offset=entry(d, 3)[1])),
    ("web over the kernel", lambda d: set_entry(d, 5, offset=entry(d, 3)[1])),
    ("kernel one byte on", lambda d: set_entry(d, 3, offset=entry(d, 3)[1] + 1)),
    ("kernel into the program", lambda d: set_entry(d, 3, length=entry(d, 3)[0] + 4096)),
    ("program one byte short", lambda d: set_entry(d, 4, length=entry(d, 4)[0] - 1)),
    ("program at the head", lambda d: set_entry(d, 4, offset=0)),
    ("web of 1 byte", lambda d: set_entry(d, 5, length=1)),
    ("web one byte back", lambda d: set_entry(d, 5, offset=entry(d, 5)[1] - 1)),
    ("program 4096 bytes in", lambda d: set_entry(d, 4, length=entry(d, 4)[0] - 4096,
                                                  offset=entry(d, 4)[1] + 4096)),
]


@pytest.mark.parametrize("case,mutate", TABLE_MUTATIONS, ids=[c[0] for c in TABLE_MUTATIONS])
def test_digest_block_refuses_a_changed_table_without_a_key(recorder, case, mutate):
    imgs = images(seed=16)
    with_block = PKG.build(imgs)
    assert with_block[TAIL_BLOCK:TAIL_BLOCK + 6] == b"UPDSIG" and with_block[TAIL_BLOCK + 9] == 2
    changed = mutate(with_block)
    assert changed != with_block
    rec = recorder(profile=0)
    rec.write("/data/Program.bin", changed)
    before = flash_state(rec)
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == SIGNED_EXIT, out + err
    said = [line for line in out.splitlines() if line.startswith("update check digest failed: ")]
    # An entry over the block itself breaks the block's layout; any other change, the digest.
    assert len(said) == 1, out
    assert said[0] in ("update check digest failed: the SHA-256 digest does not match the package.",
                       f"update check digest failed: the digest block is malformed (the sub-image of slot "
                       f"{3 if case.startswith('kernel') else 4} overlaps it)."), out
    assert "update check crc failed." not in out
    assert flash_state(rec) == before
    assert rec.flash_ops() == []
    assert text(rec, "/tmp/update_rate.log") == "101"

    # The same change in a package without the block (as earlier tools made it): nothing sees it
    # and the run installs what the table says, as it always did (docs/package.md).
    without = mutate(PKG.build(imgs, digest=False))
    rec2 = recorder(profile=0)
    rec2.write("/data/Program.bin", without)
    status, out, err = rec2.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    assert "digest" not in out
    # What the partitions hold up to a page past each image: the built images followed by erased
    # flash, unless the table put other bytes there.
    written = {role: rec2.readback(dev)[:len(imgs[role]) + 4096] for role, dev in DEV.items()}
    built = {role: imgs[role] + b"\xff" * 4096 for role in DEV}
    assert written != built, "the changed table wrote the images it names, not the built ones"


def test_digest_block_installs_and_is_no_signature(recorder, keys):
    imgs = images(seed=17)
    data = PKG.build(imgs)
    rec = recorder(profile=0)
    rec.write("/data/Program.bin", data)
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    for role, dev in DEV.items():
        assert rec.readback(dev)[:len(imgs[role])] == imgs[role], role
    log = rec.log()
    # Checked once, in the run's one read; the passes do not read the package again.
    assert log.count("package digest good (SHA-256 of every byte but the block's)\n") == 1, log
    assert "found before" not in log

    keyed = keyed_recorder(recorder, keys, "a")
    keyed.write("/data/Program.bin", data)
    before = flash_state(keyed)
    status, out, err = keyed.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == SIGNED_EXIT, out + err
    assert ("update check signature failed: the package is not signed (it carries a SHA-256 digest, "
            "no signature).") in out
    assert flash_state(keyed) == before


# ---- the version floor --------------------------------------------------------------------------

# public version of the package, extra words, whether it installs. The recorder runs R1010P00
# (the gate lets every one of them through) and carries the floor R1010P02.
FLOOR_CASES = [
    ("R1010P01", [], False),
    ("R1010P01", ["-f"], False),
    ("R1010P01T", [], False),
    ("R1010P01", ["-newword"], False),  # the staging path: the packaged updater is not run
    ("R1010P02", [], True),
    ("R1010P03", ["-f"], True),
]


@pytest.mark.parametrize("pub,extra,installs", FLOOR_CASES,
                         ids=[f"{c[0]}{' '.join([''] + c[1])}" for c in FLOOR_CASES])
def test_a_signed_package_below_the_floor_is_refused(recorder, keys, tmp_path, pub, extra, installs):
    imgs = images(seed=19)
    if "-newword" in extra:
        imgs["updater"] = MARKING_UPDATER
    data = sign(PKG.build(imgs, pub=pub), keys["a"][0], tmp_path)
    rec = keyed_recorder(recorder, keys, "a", version="R1010P00")
    rec.write("/etc/update/floor", "R1010P02\n")
    rec.write("/data/Program.bin", data)
    before = flash_state(rec)
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", *extra, timeout=120)
    if installs:
        assert status == 0, out + err
        for role, dev in DEV.items():
            assert rec.readback(dev)[:len(imgs[role])] == imgs[role], role
        assert f"package version {pub} is not below the floor R1010P02" in rec.log()
        return
    assert status == SIGNED_EXIT, out + err
    said = [line for line in out.splitlines() if line.startswith("update check version failed: ")]
    assert said == [f"update check version failed: the package's version {pub} is below the floor "
                    f"R1010P02 of this recorder (/etc/update/floor)."], out
    assert "update check signature failed" not in out and "update check crc failed" not in out
    assert flash_state(rec) == before
    assert rec.flash_ops() == []
    assert rec.read("/tmp/packaged_ran") is None
    assert text(rec, "/tmp/update_rate.log") == "101"


def test_without_a_key_the_floor_changes_nothing(recorder):
    imgs = images(seed=20)
    rec = recorder(profile=0, version="R1010P00")
    rec.write("/etc/update/floor", "R1010P02\n")
    rec.write("/data/Program.bin", PKG.build(imgs, pub="R1010P01"))
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    assert "floor" not in out + (rec.log() or "")
    for role, dev in DEV.items():
        assert rec.readback(dev)[:len(imgs[role])] == imgs[role], role


# ---- the previous release ---------------------------------------------------------------------

@pytest.fixture(scope="session")
def previous_updater():
    """The updater of the release before package signatures, built from git by a script."""
    res = subprocess.run(["bash", str(REPO / "scripts" / "build-previous.sh")], capture_output=True, text=True,
                         timeout=900)
    assert res.returncode == 0, "cannot build the previous release: " + res.stderr
    return pathlib.Path(res.stdout.strip())


@pytest.mark.parametrize("block_kind", ["signature", "digest"])
@pytest.mark.parametrize("count", [None, 15], ids=["block in the head's tail", "block in an unused slot"])
def test_previous_release_installs_a_signed_package(recorder, keys, tmp_path, previous_updater, count, block_kind):
    imgs = images(seed=8)
    data = PKG.build(imgs, count=count)
    if block_kind == "signature":
        data = sign(data, keys["a"][0], tmp_path)
    block = TAIL_BLOCK if count is None else 2052 + 13 * 144
    assert data[block:block + 6] == b"UPDSIG"
    assert data[block + 9] == (1 if block_kind == "signature" else 2)
    rec = recorder(profile=0, exe=previous_updater)
    rec.write("/data/Program.bin", data)
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    assert "done!" in out
    for role, dev in DEV.items():
        assert rec.readback(dev)[:len(imgs[role])] == imgs[role], role


# ---- the built-in key -------------------------------------------------------------------------

@pytest.fixture(scope="session")
def builtin_key_build():
    """An updater built with a key of this run compiled in (UPDATE_BUILTIN_KEY) and raw debug
    images allowed (UPDATE_DEBUG_RAW_WITH_KEY). One build directory, build-key/, serves every
    run; the key and the executable of a run are kept in build-key/run-ID/."""
    top = REPO / "build-key"
    top.mkdir(exist_ok=True)
    run_id = os.environ.get("PYTEST_XDIST_TESTRUNUID") or f"{os.getpid()}-{time.time_ns()}"
    run_dir = top / f"run-{run_id}"
    with open(top / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (run_dir / "update").exists():
            for old in top.glob("run-*"):
                if time.time() - old.stat().st_mtime > 3600:
                    shutil.rmtree(old, ignore_errors=True)
            run_dir.mkdir(exist_ok=True)
            res = updpkg("keygen", run_dir / "builtin.pem", run_dir / "builtin.pub")
            (run_dir / "key-id").write_text(res.stdout.split()[2].rstrip(":"))
            configure = subprocess.run(
                ["cmake", "-S", str(REPO), "-B", str(top / "build"), "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DUPDATE_BUILD_HOST_TOOLS=OFF",
                 f"-DUPDATE_BUILTIN_KEY={run_dir / 'builtin.pub'}", "-DUPDATE_DEBUG_RAW_WITH_KEY=ON"],
                capture_output=True, text=True, timeout=300)
            assert configure.returncode == 0, configure.stdout + configure.stderr
            build = subprocess.run(["cmake", "--build", str(top / "build"), "--target", "update",
                                    f"-j{os.environ.get('CMAKE_BUILD_PARALLEL_LEVEL', '4')}"],
                                   capture_output=True, text=True, timeout=900)
            assert build.returncode == 0, build.stdout[-3000:] + build.stderr
            shutil.copy2(top / "build" / "update", run_dir / "update.tmp")
            os.rename(run_dir / "update.tmp", run_dir / "update")
    return {"exe": run_dir / "update", "private": run_dir / "builtin.pem", "key_id": (run_dir / "key-id").read_text()}


def test_builtin_key_is_a_key_of_the_recorder(recorder, keys, tmp_path, builtin_key_build):
    exe = builtin_key_build["exe"]
    imgs = images(seed=10)
    plain = PKG.build(imgs)
    cases = [
        # package, keys in the folder, exit status, what the run says
        (sign(plain, builtin_key_build["private"], tmp_path), (), 0,
         f"package signature good: key {builtin_key_build['key_id']} (built-in)"),
        (plain, (), SIGNED_EXIT, "update check signature failed: the package is not signed"),
        (sign(plain, keys["a"][0], tmp_path), (), SIGNED_EXIT, "which this recorder does not have"),
        (sign(plain, keys["a"][0], tmp_path), ("a",), 0, f"package signature good: key {keys['a'][2]}"),
    ]
    for package, held, want, said in cases:
        rec = keyed_recorder(recorder, keys, *held, exe=exe)
        rec.write("/data/Program.bin", package)
        before = flash_state(rec)
        status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
        assert status == want, out + err
        assert said in out + (rec.log() or ""), out
        assert "not authenticated" not in out
        if want == 0:
            assert rec.readback("mtd4")[:len(imgs["kernel"])] == imgs["kernel"]
        else:
            assert flash_state(rec) == before


@pytest.mark.parametrize("content,message", [
    ("private", "holds a private key; the updater takes public keys only"),
    ("garbage", "holds no PEM public key"),
    ("missing", "does not exist"),
])
def test_builtin_key_setting_refuses_what_is_not_a_public_key(keys, tmp_path, content, message):
    key_file = tmp_path / "key.pem"
    if content == "private":
        key_file.write_bytes(keys["a"][0].read_bytes())
    elif content == "garbage":
        key_file.write_text("not a key\n")
    res = subprocess.run(["cmake", f"-DIN={key_file}", f"-DOUT={tmp_path / 'keys.cpp'}", "-P",
                          str(REPO / "cmake" / "embed_keys.cmake")], capture_output=True, text=True, timeout=60)
    assert res.returncode != 0
    assert message in res.stderr, res.stderr
    assert not (tmp_path / "keys.cpp").exists()


def test_build_setting_lets_the_debug_mode_write_raw_images(recorder, build_dir, builtin_key_build):
    rec = recorder(profile=0, exe=builtin_key_build["exe"],
                   tools={"/bin/busybox": build_dir / "sim" / "updsim-busybox"})
    image = random.Random(11).randbytes(0x30000)
    rec.write("/data/imgs/uImage", image)
    status, out, err = rec.run("-local", "/data/imgs", "uImage", "-debug", "-w", timeout=120)
    assert status == 0, out + err
    assert "debug mode: uImage carries no signature; this build writes it" in out
    assert rec.readback("mtd4")[:len(image)] == image


# ---- OpenSSL as the peer ----------------------------------------------------------------------

def openssl(*args, **kw):
    res = subprocess.run(["openssl", *map(str, args)], capture_output=True, timeout=60, **kw)
    return res


def signed_bytes_file(package, block, out):
    """The signed bytes, cut out with head and tail as docs/package.md says."""
    subprocess.run(["sh", "-c", f'(head -c {block} "$1"; tail -c +{block + 129} "$1") > "$2"', "sh",
                    str(package), str(out)], check=True)
    return out


@pytest.mark.parametrize("count", [None, 15], ids=["tail", "slot"])
def test_openssl_verifies_what_updpkg_signs(keys, tmp_path, count):
    package = tmp_path / "Program.bin"
    package.write_bytes(sign(PKG.build(images(seed=12), count=count), keys["a"][0], tmp_path))
    data = package.read_bytes()
    block = TAIL_BLOCK if count is None else 2052 + 13 * 144
    assert data[block:block + 6] == b"UPDSIG"
    assert data[block + 16:block + 24].hex() == keys["a"][2]
    der_key = openssl("pkey", "-pubin", "-in", keys["a"][1], "-outform", "DER").stdout
    assert __import__("hashlib").sha256(der_key).hexdigest()[:16] == keys["a"][2]
    (tmp_path / "sig.der").write_bytes(data[block + 24:block + 24 + data[block + 10]])
    signed = signed_bytes_file(package, block, tmp_path / "signed.bin")
    res = openssl("dgst", "-sha256", "-verify", keys["a"][1], "-signature", tmp_path / "sig.der", signed)
    assert res.returncode == 0 and b"Verified OK" in res.stdout, res.stdout + res.stderr
    # The same bytes with one changed: OpenSSL refuses too.
    signed.write_bytes(flip(signed.read_bytes(), 5000))
    res = openssl("dgst", "-sha256", "-verify", keys["a"][1], "-signature", tmp_path / "sig.der", signed)
    assert res.returncode != 0 and b"Verification failure" in res.stdout


def test_updater_accepts_what_openssl_signs(recorder, tmp_path):
    # The key pair and the signature come from OpenSSL; the block is put together from the
    # documented layout.
    assert openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-out", tmp_path / "peer.pem").returncode == 0
    assert openssl("pkey", "-in", tmp_path / "peer.pem", "-pubout", "-out", tmp_path / "peer.pub").returncode == 0
    der_key = openssl("pkey", "-pubin", "-in", tmp_path / "peer.pub", "-outform", "DER").stdout
    key_id = __import__("hashlib").sha256(der_key).digest()[:8]
    imgs = images(seed=13)
    package = tmp_path / "Program.bin"
    package.write_bytes(PKG.build(imgs))
    signed = signed_bytes_file(package, TAIL_BLOCK, tmp_path / "signed.bin")
    res = openssl("dgst", "-sha256", "-sign", tmp_path / "peer.pem", "-out", tmp_path / "sig.der", signed)
    assert res.returncode == 0, res.stderr
    sig = (tmp_path / "sig.der").read_bytes()
    block = b"UPDSIG\0\0" + bytes([1, 1, len(sig)]) + bytes(5) + key_id + sig
    block += bytes(128 - len(block))
    data = bytearray(package.read_bytes())
    data[TAIL_BLOCK:4096] = block
    package.write_bytes(bytes(data))

    res = updpkg("verify", package, "--key", tmp_path / "peer.pub")
    assert f"signature: good, key {key_id.hex()}" in res.stdout
    rec = recorder(profile=0)
    rec.write("/etc/update/keys/peer.pem", (tmp_path / "peer.pub").read_bytes())
    rec.write("/data/Program.bin", bytes(data))
    status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
    assert f"package signature good: key {key_id.hex()} (/etc/update/keys/peer.pem)" in rec.log()
    assert rec.readback("mtd5")[:len(imgs["program"])] == imgs["program"]

    # A key made by `openssl ecparam` (SEC1 form) signs through updpkg; the updater takes it.
    assert openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", tmp_path / "ec.pem").returncode == 0
    assert openssl("ec", "-in", tmp_path / "ec.pem", "-pubout", "-out", tmp_path / "ec.pub").returncode == 0
    rec2 = recorder(profile=0)
    rec2.write("/etc/update/keys/ec.pem", (tmp_path / "ec.pub").read_bytes())
    rec2.write("/data/Program.bin", sign(PKG.build(imgs), tmp_path / "ec.pem", tmp_path))
    status, out, err = rec2.run("update", "-local", "/data", "all", "-w", timeout=120)
    assert status == 0, out + err
