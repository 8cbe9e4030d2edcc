"""The host package tool: build, info (with the pre-flight check), verify, extract, bad input."""
import os
import struct
import subprocess

import pytest


@pytest.fixture
def run(pkgtool):
    """Runs the package tool with the words given; the completed process (text output)."""
    def call(*args, cwd=None):
        return subprocess.run([str(pkgtool.path), *map(str, args)], cwd=cwd, capture_output=True,
                              text=True, timeout=60)
    return call


@pytest.fixture
def work(tmp_path):
    (tmp_path / "kernel.bin").write_bytes(os.urandom(300000))
    (tmp_path / "program.bin").write_bytes(os.urandom(5000))
    (tmp_path / "updater.bin").write_bytes(b"#!/bin/sh\necho packaged updater\n")
    (tmp_path / "oem.zip").write_bytes(b"PK" + os.urandom(100))
    return tmp_path


def build(run, work, *extra, out="Program.bin"):
    res = run("build", "-o", work / out, "--inner", "V1.2.3", "--skip", "x", "--pub", "B3105P02",
              "--compat", "BRD-A100$BRD-B200", "--profile", "0",
              "--role", f"kernel={work / 'kernel.bin'}@0x0",
              "--role", f"program={work / 'program.bin'}",
              "--role", f"updater={work / 'updater.bin'}", *extra)
    assert res.returncode == 0, res.stderr
    return work / out


def table(path):
    data = path.read_bytes()
    count = struct.unpack_from("<I", data, 2048)[0]
    rows = []
    for i in range(count):
        name, length, offset, flash, _ = struct.unpack_from("<128sIIII", data, 2052 + 144 * i)
        rows.append((name.rstrip(b"\0").decode(), length, offset, flash))
    return data, rows


def test_built_package_follows_the_layout_and_verifies(work, run):
    pkg = build(run, work)
    data, rows = table(pkg)
    assert data[:256].split(b"\0")[0].decode().startswith("V1.2.3$x$B3105P02$")
    assert data[256:256 + 17] == b"BRD-A100$BRD-B200"
    # Profile 0: kernel slot 3, program slot 4, web slot 5 so the updater sits at slot 8.
    assert len(rows) == 9
    assert rows[3][:3] == ("kernel.bin", 300000, 4096)
    assert data[4096:4096 + 300000] == (work / "kernel.bin").read_bytes()
    assert rows[4][1] == 5000 and rows[8][1] == (work / "updater.bin").stat().st_size
    assert all(r[1] == 0 for i, r in enumerate(rows) if i not in (3, 4, 8))

    res = run("verify", pkg)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "checksum match" in res.stdout

    info = run("info", pkg, "--profile", "0")
    assert info.returncode == 0, info.stderr
    assert "public version: B3105P02" in info.stdout
    assert "compatible boards: BRD-A100 BRD-B200" in info.stdout
    assert ": match" in info.stdout
    assert "kernel.bin" in info.stdout and "kernel" in info.stdout
    assert "updater        slot 8   present" in info.stdout
    assert "oem            slot 10  absent" in info.stdout
    assert "pre-flight: 0 warning(s)" in info.stdout

    # A head byte below 4096 is not covered; one body byte flipped fails the check.
    head_changed = bytearray(data)
    head_changed[3000] ^= 0xFF
    (work / "head.bin").write_bytes(head_changed)
    assert run("verify", work / "head.bin").returncode == 0
    for pos in (4096, 4096 + 150000, len(data) - 1):
        body_changed = bytearray(data)
        body_changed[pos] ^= 0x01
        (work / "body.bin").write_bytes(body_changed)
        res = run("verify", work / "body.bin")
        assert res.returncode == 1 and "checksum mismatch" in res.stdout

    assert run("verify", build(run, work, "--bad-crc", out="bad.bin")).returncode == 1


def test_extract_gives_the_sub_image_back(work, run):
    pkg = build(run, work)
    assert run("extract", pkg, 3, work / "k.out").returncode == 0
    assert (work / "k.out").read_bytes() == (work / "kernel.bin").read_bytes()
    res = run("extract", pkg, 5, work / "none.out")
    assert res.returncode != 0 and "empty" in res.stderr
    res = run("extract", pkg, 40, work / "none.out")
    assert res.returncode != 0 and "past the table" in res.stderr


def test_manifest_and_slots(work, run):
    (work / "pkg.manifest").write_text(
        "# a package for profile 3 (NOR)\n"
        "inner I9\npub B3120P00\ncompat BRD-N1\nprofile 3\n"
        "role kernel=kernel.bin@0xA00000\nslot 14=oem.zip@0x0\nname 14=Extra.bin\n")
    res = run("build", "-o", work / "m.bin", "--manifest", work / "pkg.manifest")
    assert res.returncode == 0, res.stderr
    _, rows = table(work / "m.bin")
    # Fifteen entries reach past 4096: the data starts behind the table.
    assert rows[3][1:] == (300000, 2052 + 15 * 144, 0xA00000)
    assert rows[14][0] == "Extra.bin"
    assert run("verify", work / "m.bin").returncode == 0


def test_preflight_warns_for_what_would_not_fit(work, run):
    big = work / "big.bin"
    with open(big, "wb") as f:  # 9 MiB into the 8 MiB kernel partition of profile 0
        f.truncate(9 * 1024 * 1024)
    pkg = work / "big_pkg.bin"
    assert run("build", "-o", pkg, "--inner", "I", "--pub", "B3105P01", "--compat", "X",
               "--role", f"kernel={big}").returncode == 0
    res = run("info", pkg, "--profile", "0")
    assert res.returncode == 0
    assert "warning: kernel: 9437184 bytes do not fit the 8388608 bytes of kernel" in res.stdout
    assert "pre-flight: 1 warning(s)" in res.stdout

    # NOR: the flash offset must lie inside the partition the role writes.
    nor = work / "nor.bin"
    assert run("build", "-o", nor, "--inner", "I", "--pub", "B3105P01", "--compat", "X", "--profile", "3",
               "--role", f"kernel={work / 'kernel.bin'}@0x0").returncode == 0
    res = run("info", nor, "--profile", "3")
    assert "warning: kernel: flash offset 0x00000000" in res.stdout and "lies outside" in res.stdout


def test_bad_input_is_refused_clearly(work, run):
    pkg = build(run, work)
    data = pkg.read_bytes()
    cases = {
        "short.bin": (data[:1000], "truncated package"),
        "nocount.bin": (data[:2048] + b"\0\0\0\0" + data[2052:], "count 0"),
        "countpast.bin": (data[:2048] + struct.pack("<I", 100000) + data[2052:], "past the end of the file"),
        "entrypast.bin": (data[:2052 + 3 * 144 + 128] + struct.pack("<I", 10**7) + data[2052 + 3 * 144 + 132:],
                          "slot 3 runs past the end"),
        "hugecount.bin": (data[:2048] + struct.pack("<I", 0xFFFFFFFF) + data[2052:], "past the end of the file"),
    }
    for name, (content, message) in cases.items():
        (work / name).write_bytes(content)
        for cmd in (["info"], ["verify"], ["extract"]):
            args = [*cmd, work / name] + ([3, work / "x.out"] if cmd == ["extract"] else [])
            res = run(*args)
            assert res.returncode == 1, (name, cmd, res.stdout, res.stderr)
            assert message in res.stderr, (name, res.stderr)

    nodollar = bytearray(data)
    nodollar[:256] = b"just-an-inner-version".ljust(256, b"\0")
    (work / "nodollar.bin").write_bytes(nodollar)
    res = run("info", work / "nodollar.bin")
    assert res.returncode == 1 and "no '$' fields" in res.stdout
    res = run("verify", work / "nodollar.bin")
    assert res.returncode == 1 and "no checksum field" in res.stdout

    assert run("info", work / "missing.bin").returncode == 1
    res = run("build", "-o", work / "o.bin", "--role", f"nosuchrole={work / 'kernel.bin'}")
    assert res.returncode == 1 and "unknown role" in res.stderr
    res = run("build", "-o", work / "o.bin", "--profile", "1", "--role", f"web={work / 'kernel.bin'}")
    assert res.returncode == 1 and "has no role web" in res.stderr
