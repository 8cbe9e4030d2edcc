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
        rows.append((name.split(b"\0")[0].decode(), length, offset, flash))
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
    # Built without a key: a digest block at the end of the head, which info and verify check.
    assert data[3968:3974] == b"UPDSIG" and data[3968 + 9] == 2 and data[3968 + 16:3968 + 24] == bytes(8)
    assert "digest: good (SHA-256 of every byte but the block's)" in res.stdout
    assert "signature: none (the package is not signed; it carries a SHA-256 digest)" in res.stdout

    info = run("info", pkg, "--profile", "0")
    assert info.returncode == 0, info.stderr
    assert "public version: B3105P02" in info.stdout
    assert "compatible boards: BRD-A100 BRD-B200" in info.stdout
    assert ": match" in info.stdout
    assert "kernel.bin" in info.stdout and "kernel" in info.stdout
    assert "updater        slot 8   present" in info.stdout
    assert "oem            slot 10  absent" in info.stdout
    assert "pre-flight: 0 warning(s)" in info.stdout
    assert "digest: good" in info.stdout and "block at offset 3968 (end of the head)" in info.stdout

    # Without --profile: the roles of profile 0 (the one build used) name the slots, no
    # pre-flight, and the tool's own report alone (no line of the package reader on either
    # stream).
    info = run("info", pkg)
    assert info.returncode == 0 and info.stderr == "", info.stderr
    lines = info.stdout.splitlines()
    assert lines[0] == f"file: {pkg} ({len(data)} bytes)"
    roles = {int(row.split()[0]): row.split()[-1] for row in lines
             if row.startswith("     ") and row.split()[0].isdigit()}
    assert (roles[0], roles[3], roles[4], roles[5], roles[8]) == (
        "uboot", "kernel", "program", "web", "updater"), lines
    assert "pre-flight" not in info.stdout and lines[-1] == "0 warning(s)"
    assert "sub image count" not in info.stdout

    # A head byte below 4096 is not covered by the checksum, but by the digest block that a build
    # without a key writes; without the block (--no-digest) verify cannot see it. One body byte
    # flipped fails the checksum.
    head_changed = bytearray(data)
    head_changed[3000] ^= 0xFF
    (work / "head.bin").write_bytes(head_changed)
    res = run("verify", work / "head.bin")
    assert res.returncode == 1 and "checksum match" in res.stdout, res.stdout
    assert "digest: REFUSED: the SHA-256 digest does not match the package" in res.stdout
    plain = bytearray(build(run, work, "--no-digest", out="plain.bin").read_bytes())
    assert plain[3968:4096] == bytes(128)
    plain[3000] ^= 0xFF
    (work / "head.bin").write_bytes(plain)
    res = run("verify", work / "head.bin")
    assert res.returncode == 0 and "digest" not in res.stdout, res.stdout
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
    # Signed, the block takes the highest unused slot below 4096 (13), which stays absent.
    assert run("keygen", work / "m.pem", work / "m.pub").returncode == 0
    assert run("sign", "--key", work / "m.pem", work / "m.bin").returncode == 0
    _, signed_rows = table(work / "m.bin")
    assert signed_rows[13][1:] == (0, 0, 0) and signed_rows[13][0].startswith("UPDSIG")
    assert [r[1:] for r in signed_rows] == [r[1:] for r in rows]
    info = run("info", work / "m.bin", "--key", work / "m.pub")
    assert "signature: good" in info.stdout and "name field of unused slot 13" in info.stdout
    assert any(line.split()[:3] == ["13", "(signature", "block)"] for line in info.stdout.splitlines())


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


def test_info_and_verify_take_one_package_and_their_own_options(work, run):
    pkg = build(run, work)
    cases = [
        # words, exit status, last line on standard error (None: the package was read)
        (["info"], 1, "updpkg: info needs PKG"),
        (["verify"], 1, "updpkg: verify needs PKG"),
        (["info", pkg, pkg], 1, f"updpkg: unexpected argument {pkg}"),
        # A last --key has no value: it is the package's name.
        (["verify", "--key"], 1, "updpkg: cannot open --key: No such file or directory"),
        (["info", "--profile", "x", pkg], 1, "updpkg: bad profile"),
        (["info", "--profile", "999", pkg], 1, "updpkg: no profile 999"),
        (["info", "--profile", "0", pkg], 0, None),
        # Only info checks against a profile; to verify, "--profile" is a package's name.
        (["verify", "--profile", "0", pkg], 1, "updpkg: unexpected argument 0"),
        (["verify", pkg], 0, None),
    ]
    for words, status, last in cases:
        res = run(*words)
        assert res.returncode == status, (words, res.stdout, res.stderr)
        if last is not None:
            assert res.stderr.splitlines()[-1] == last, (words, res.stderr)
        else:
            read = {"info": f"file: {pkg} (", "verify": "checksum match: "}[words[0]]
            assert read in res.stdout, (words, res.stdout)


# ---- what the tool refuses to write, and every warning counted ---------------------------------

BUILD_FAULTS = [
    # options, message on standard error
    (["--inner", "V1$2"], "--inner holds '$'"),
    (["--skip", "a$b"], "--skip holds '$'"),
    (["--pub", "B3105P02$1"], "--pub holds '$'"),
    (["--inner", "I" * 300], "version text longer than 255 characters"),
    (["--key", "/nonexistent/key.pem"], "cannot read key /nonexistent/key.pem"),
]


@pytest.mark.parametrize("extra,message", BUILD_FAULTS, ids=[c[1][:20] for c in BUILD_FAULTS])
def test_failed_build_leaves_nothing_at_the_output(work, extra, message, run):
    args = {"--inner": "V1.2.3", "--skip": "x", "--pub": "B3105P02"}
    for i in range(0, len(extra), 2):
        args[extra[i]] = extra[i + 1]
    flat = [w for kv in args.items() for w in kv]
    fresh = run("build", "-o", work / "fresh.bin", *flat, "--role", f"kernel={work / 'kernel.bin'}")
    assert fresh.returncode == 1 and message in fresh.stderr, fresh.stderr
    assert not (work / "fresh.bin").exists()
    # An earlier package at the output stays as it was.
    (work / "old.bin").write_bytes(b"earlier package")
    again = run("build", "-o", work / "old.bin", *flat, "--role", f"kernel={work / 'kernel.bin'}")
    assert again.returncode == 1
    assert (work / "old.bin").read_bytes() == b"earlier package"
    assert sorted(p.name for p in work.iterdir() if "updpkg" in p.name) == []


def test_manifest_fields_with_dollar_are_refused(work, run):
    (work / "m.manifest").write_text("inner I$9\npub B3120P00\ncompat X\nrole kernel=kernel.bin\n")
    res = run("build", "-o", work / "m.bin", "--manifest", work / "m.manifest")
    assert res.returncode == 1 and "--inner holds '$'" in res.stderr
    assert not (work / "m.bin").exists()


def test_info_counts_every_warning(work, run):
    names = [f"B{i:03d}" for i in range(70)]
    long_name = "BOARD-NAME-LONGER-THAN-19"
    pkg = build(run, work)
    data = bytearray(pkg.read_bytes())
    compat = "$".join([long_name] + names).encode()
    data[256:2048] = compat.ljust(1792, b"\0")
    crc = bytes(data[:256]).split(b"$")[3].split(b"\0")[0]
    data[:256] = (b"V1.2.3$x$NOT-A-VERSION$" + crc).ljust(256, b"\0")
    struct.pack_into("<I", data, 2052 + 4 * 144 + 132, 3000)  # program's data below 4096
    (work / "warn.bin").write_bytes(bytes(data))
    res = run("info", work / "warn.bin", "--profile", "0")
    warnings = [line for line in res.stdout.splitlines() if line.startswith("warning: ")]
    assert "warning: 71 compatibility names: the updater reads the first 64 only" in warnings
    assert any(long_name in w and "longer than 19 characters" in w for w in warnings), warnings
    assert any('public version "NOT-A-VERSION" does not follow the version grammar' in w for w in warnings)
    assert "warning: slot 4 data starts at 3000, below 4096, outside the checksum" in warnings
    assert len(warnings) == 4, warnings
    assert res.stdout.rstrip().endswith("pre-flight: 4 warning(s)"), res.stdout
    res = run("info", work / "warn.bin")
    assert res.stdout.rstrip().endswith("\n4 warning(s)"), res.stdout


# ---- keys and signatures -----------------------------------------------------------------------

@pytest.fixture
def keypair(work, run):
    res = run("keygen", work / "k.pem", work / "k.pub")
    assert res.returncode == 0, res.stderr
    return work / "k.pem", work / "k.pub", res.stdout.split()[2].rstrip(":")


def test_keygen_makes_a_pem_pair_and_replaces_nothing(work, keypair, run):
    private, public, key_id = keypair
    assert oct(private.stat().st_mode & 0o777) == "0o600"
    assert private.read_text().startswith("-----BEGIN EC PRIVATE KEY-----")
    assert public.read_text().startswith("-----BEGIN PUBLIC KEY-----")
    before = private.read_bytes()
    res = run("keygen", private, work / "other.pub")
    assert res.returncode == 1 and "exists; not replaced" in res.stderr
    assert private.read_bytes() == before and not (work / "other.pub").exists()
    assert len(key_id) == 16


def test_sign_verify_and_info(work, keypair, run):
    private, public, key_id = keypair
    res = run("keygen", work / "o.pem", work / "o.pub")
    other_id = res.stdout.split()[2].rstrip(":")
    pkg = build(run, work)
    unsigned = pkg.read_bytes()
    res = run("verify", pkg, "--key", public)
    assert res.returncode == 1 and "signature: REFUSED: the package is not signed" in res.stdout

    res = run("sign", "--key", private, pkg)
    assert res.returncode == 0 and f"signed with key {key_id}" in res.stdout
    signed = pkg.read_bytes()
    assert signed[:3968] == unsigned[:3968] and signed[4096:] == unsigned[4096:]
    res = run("verify", pkg, "--key", public)
    assert res.returncode == 0, res.stdout + res.stderr
    assert f"signature: good, key {key_id}" in res.stdout
    res = run("verify", pkg)
    assert res.returncode == 0 and f"signed with key {key_id} (not checked: no --key)" in res.stdout
    res = run("verify", pkg, "--key", work / "o.pub")
    assert res.returncode == 1 and f"signed with key {key_id}, which this recorder does not have" in res.stdout
    res = run("verify", pkg, "--key", work / "o.pub", "--key", public)
    assert res.returncode == 0, "one of several keys is enough"
    res = run("info", pkg, "--profile", "0")
    assert f"signature: signed with key {key_id}" in res.stdout and "block at offset 3968" in res.stdout

    # One changed byte outside the checksummed range: the checksum still matches, the signature not.
    (work / "t.bin").write_bytes(signed[:2052 + 3 * 144 + 137] + b"\x7f" + signed[2052 + 3 * 144 + 138:])
    res = run("verify", work / "t.bin", "--key", public)
    assert res.returncode == 1 and "checksum match" in res.stdout
    assert "does not match the package" in res.stdout

    # Built and signed in one step; then signed again by another key, which replaces the block.
    res = run("build", "-o", work / "b.bin", "--inner", "V1", "--pub", "B3105P02", "--compat", "X",
              "--role", f"kernel={work / 'kernel.bin'}", "--key", private)
    assert res.returncode == 0 and f"signed with key {key_id}" in res.stdout
    assert run("verify", work / "b.bin", "--key", public).returncode == 0
    assert run("sign", "--key", work / "o.pem", work / "b.bin").returncode == 0
    res = run("verify", work / "b.bin", "--key", work / "o.pub")
    assert res.returncode == 0 and other_id in res.stdout


def test_sign_refuses_what_it_cannot_vouch_for(work, keypair, run):
    private, public, _ = keypair
    bad = build(run, work, "--bad-crc", out="bad.bin")
    before = bad.read_bytes()
    res = run("sign", "--key", private, bad)
    assert res.returncode == 1 and "checksum does not match" in res.stderr
    assert bad.read_bytes() == before
    res = run("sign", "--key", public, build(run, work))
    assert res.returncode == 1 and "not a private key" in res.stderr
    res = run("build", "-o", work / "c.bin", "--inner", "V1", "--pub", "B3105P02", "--compat", "X", "--bad-crc",
              "--role", f"kernel={work / 'kernel.bin'}", "--key", private)
    assert res.returncode == 1 and "cannot sign" in res.stderr and not (work / "c.bin").exists()
    res = run("verify", build(run, work), "--key", private)
    assert res.returncode == 1 and "a PEM public key is needed" in res.stderr
