"""Fixtures for whole-program tests on simulated recorders (see docs/simulator.md).

API (kept stable; other test files rely on it):

``build_dir`` (session)
    ``pathlib.Path`` of the build tree holding ``update`` and ``sim/updsim``. ``UPDATE_BUILD_DIR``
    overrides the default ``<repo>/build``.

``updsim`` (session)
    ``pathlib.Path`` of the ``updsim`` program.

``recorder`` (function)
    Factory: ``recorder(**options) -> Recorder`` creates a fresh recorder in the test's temporary
    directory (several per test are fine). Options (all optional):
      profile=int, board_type=str, board_newline=bool, version=str (the PUB: word), inner=str,
      build_date=str, build_time=str, version_text=str (raw /.version content), uboot_rev=str,
      cmdline=str, nvram=str, devcap=str|bytes (content of /var/devcap/devcap.xml),
      exe=path (host updater installed at /bin/update; default build_dir/update), no_exe=bool,
      no_proc=[names under /proc], no_file=[device paths],
      badblocks={"mtd3": [offset, ...]}, locks={"mtd1": [(offset, length), ...]},
      fail_erase={"mtd4": n}, fail_write={"mtd5": n},
      sidecar={"mtd3": {"stuck": "0+4096"}} (further keys of the flash description),
      tool_exit={"loadtools": status}, tools={"/usr/sbin/nandwrite": host_program},
      extra=[raw updsim create arguments].

``Recorder``
    ``.root`` host path (``pathlib.Path``) of the device root.
    ``.run(*words, exe=None, argv0=None, stdin=None, timeout=60, sleep_scale=None, netns=None,
    env=None, install=None, join=False, file_size_limit=None, tmp_size=None) -> (status, stdout,
    stderr)``: runs the updater (or the
    device program ``exe``) with ``words`` as argv[1..]; ``stdin`` is bytes or str fed to it
    (default: empty); ``file_size_limit`` bytes no file of the run may grow beyond (as on a full
    /tmp); ``tmp_size`` bytes of a tmpfs on the recorder's /tmp for the run (its content copied
    back when the program ends); ``join=True`` runs it inside the namespaces of the run in progress on this
    recorder (started with ``.start``), so the two see each other (a second update beside a first);
    ``env`` a dict of extra variables; ``netns`` the name of a network namespace (see ``netns``);
    stdout/stderr are str. The status is the program's exit status (124 when ``timeout`` ran out).
    ``.start(*words, **same)`` starts a run in the background and returns the ``subprocess.Popen``
    (pipes); ``.finish(proc)`` waits and returns ``(status, stdout, stderr)``;
    ``.wait_running(timeout=10)`` waits until the started run's namespaces can be joined.
    ``.journal()`` list of journal lines (no line ends); ``.journal_words()`` the same split into
    words; ``.log()`` text of /var/log/update.log (None when absent); ``.rate()`` text of
    /tmp/update_rate.log (None when absent); ``.download_stat()`` /tmp/download_stat.log;
    ``.signals()`` list of signal names init received, e.g. ["SIGTERM"] * 3; ``.sleeps()`` list of
    pauses (seconds, float) the updater asked for; ``.readback(mtd, skip_bad=False)`` bytes of
    /dev/mtdN ("mtd3" or "/dev/mtd3"); ``.sidecar(mtd)`` dict of the emulated flash description;
    ``.env(*mtds)`` the boot-loader environment copies through the simulator's reader, {device path:
    EnvCopy(valid sizes, variables, terminated)};
    ``.files()`` list of (name, tool, device file) of files kept from loadtools/flash_tool calls;
    ``.kept(name)`` bytes of one kept file; ``.flash_ops()`` every erase of a block and write of
    the emulated flash in order, as (kind "E" or "W", device path, offset, length);
    ``.cut_after(n)`` cuts the power at the n-th flash operation from now (0: the next one): it is
    done in part and every process of the recorder is killed at once (status 137);
    ``.path(devpath)`` host path of a device path;
    ``.read(devpath)`` bytes of a device file (None when absent); ``.write(devpath, data)``.

    ``.text(devpath)`` a device file as text (None when absent);
    ``.partition(role)`` the profile-0 partition of a role ("mtd4" for "kernel");
    ``.flash_state(mtds=PROFILE0.MTDS)`` dict of the read-back partitions; ``.assert_partition(role, data)`` asserts that the role's
    profile-0 partition begins with ``data``; ``.record_rates()`` starts a watch on /tmp and returns a
    ``RateRecorder`` whose ``.values()`` (after the run) lists every published progress value in
    order, ``.raw()`` the records as written.

``recorder_at`` (session)
    Factory: ``recorder_at(root, **options) -> Recorder`` at the given folder, for module or
    session fixtures; the caller calls ``.cleanup()``.

``profile0`` (session)
    Profile 0's sub-image slots (``.SLOT``, role -> slot), the partitions of the roles
    (``.DEV``, role -> "mtdN") and the partitions an update may write (``.MTDS``).

``pkgtool`` (session)
    The host package tool (``build_dir/tools/updpkg``, docs/package-tool.md), so the tests and the
    updater share one implementation of the package format. ``pkgtool.path`` is the program;
    ``pkgtool.build(images, *, profile=0, count=None, inner="IN2.0.0.1", skip="x",
    pub="R1010P02", compat="BRD-A100", bad_crc=False, version_text=None, out=None,
    digest=True)`` builds a package from ``images`` ({role name or slot number: bytes or host
    path}) and returns its bytes, leaving it at ``out`` as well when given; ``digest=False``
    builds it without the digest block (``--no-digest``), as packages were made before.

``images`` (session)
    Factory: ``images(seed=1, sizes=(300000, 700000, 200000))`` -> {"kernel", "program", "web":
    random bytes of those sizes}, the same for the same seed.

``oem_archive`` (session)
    A small OEM archive (zip bytes) for the OEM slot.

``recording_updater`` (session)
    A packaged "updater" (shell script bytes) that only records the words it was started with in
    /tmp/launch_args.

``full_package`` (function)
    Factory: ``full_package(updater=True, **build_options) -> (bytes, images)``: kernel, program
    and web images, this build's updater at the updater slot, the OEM archive.

``record_watch`` (session), ``nginx_server``, ``vsftpd_server`` (function)
    A watch that sees every record written to a file that each write replaces
    (``tests/e2e/progress_watch.py``), and Debian's nginx and vsftpd inside a network namespace
    (``tests/e2e/debian_servers.py``); see those files.

``www``, ``nginx_package``, ``tftp_root`` (function)
    ``www``: the empty folder ``tmp_path / "www"`` a web server of the test serves.
    ``nginx_package(pkg, **nginx_options) -> Nginx``: ``pkg`` as ``www / "Program.bin"`` served
    by ``nginx_server`` in ``netns``. ``tftp_root``: the empty folder ``tmp_path / "tftp"`` served
    by ``tftpd`` in ``netns``.

``netns`` (function)
    A throwaway network namespace with loopback up, deleted at teardown. The value is its name (a
    ``str``) with one method: ``netns.popen(argv, **popen_kwargs)`` starts a program (a server that
    stops by itself) inside it, where it listens on the namespace's own 127.0.0.1;
    ``recorder.run(..., netns=netns)`` runs the updater in the same namespace.

``tftpd`` (function)
    Factory: ``tftpd(netns, directory, lifetime=300, options=()) -> subprocess.Popen`` starts
    Debian's tftpd-hpa (``in.tftpd -4 -L -s -u root -a :69 [OPTIONS] DIRECTORY``) inside the
    network namespace, serving DIRECTORY on the namespace's 127.0.0.1 (``options=["--refuse",
    "blksize"]`` makes a server without the block-size option). It stops by itself after
    ``lifetime`` seconds and is stopped at the test's teardown.
"""

import importlib.util
import io
import os
import pathlib
import random
import re
import shlex
import struct
import subprocess
import tempfile
import time
import typing
import uuid
import zipfile
import zlib

import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]


class PROFILE0:
    """Profile 0: the web slot W is 5, the updater sits at W + 3, the OEM archive at W + 5."""
    SLOT = {"uboot": 0, "config": 2, "kernel": 3, "program": 4, "web": 5, "updater": 8, "oem": 10}
    DEV = {"uboot": "mtd1", "config": "mtd3", "kernel": "mtd4", "program": "mtd5", "web": "mtd6"}
    MTDS = ("mtd1", "mtd3", "mtd4", "mtd5", "mtd6")


def _compiled_key(build):
    """The profile key a build tree was configured with (its CMake cache)."""
    cache = build / "CMakeCache.txt"
    for line in cache.read_text().splitlines() if cache.exists() else ():
        if line.startswith("UPDATE_PLATFORM_KEY:"):
            return int(line.split("=", 1)[1])
    return None


@pytest.fixture(autouse=True)
def _nor_build(request):
    """Tests marked "nor" run on a NOR build only (tests/stages/40-nor.sh sets UPDATE_NOR_BUILD):
    those marked "nor3" too on the one for profile key 3, the others on the one for key 4;
    elsewhere they fail rather than pass unseen."""
    if not request.node.get_closest_marker("nor"):
        return
    if os.environ.get("UPDATE_NOR_BUILD") != "1":
        pytest.fail("a NOR test needs the NOR build: run it by tests/stages/40-nor.sh")
    want = 3 if request.node.get_closest_marker("nor3") else 4
    got = _compiled_key(request.getfixturevalue("build_dir"))
    if got != want:
        pytest.fail(f"this NOR test needs the build for profile key {want}, not {got}: "
                    "run it by tests/stages/40-nor.sh")


@pytest.fixture(scope="session")
def build_dir():
    path = pathlib.Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve()
    if not (path / "sim" / "updsim").exists():
        pytest.fail(f"no simulator in {path}: build first (bash scripts/build.sh build)")
    return path


@pytest.fixture(scope="session")
def updsim(build_dir):
    return build_dir / "sim" / "updsim"


@pytest.fixture(scope="session")
def profile0():
    return PROFILE0


class PackageTool:
    def __init__(self, path):
        self.path = pathlib.Path(path)

    def build(self, images, *, profile=0, count=None, inner="IN2.0.0.1", skip="x", pub="R1010P02",
              compat="BRD-A100", bad_crc=False, version_text=None, out=None, digest=True):
        with tempfile.TemporaryDirectory(prefix="updpkg-") as work:
            work = pathlib.Path(work)
            argv = [str(self.path), "build", "-o", str(out or work / "Program.bin"),
                    "--profile", str(profile), "--compat", compat]
            if version_text is not None:
                argv += ["--version-text", version_text]
            else:
                argv += ["--inner", inner, "--skip", skip, "--pub", pub]
            for key, data in images.items():
                if isinstance(data, (bytes, bytearray)):
                    path = work / f"image-{key}.bin"
                    path.write_bytes(data)
                else:
                    path = pathlib.Path(data)
                argv += ["--role" if isinstance(key, str) else "--slot", f"{key}={path}"]
            if count is not None:
                argv += ["--count", str(count)]
            if bad_crc:
                argv.append("--bad-crc")
            if not digest:
                argv.append("--no-digest")
            res = subprocess.run(argv, capture_output=True, text=True, timeout=120)
            if res.returncode != 0:
                raise RuntimeError(f"updpkg build failed: {res.stderr}")
            return pathlib.Path(out or work / "Program.bin").read_bytes()


@pytest.fixture(scope="session")
def pkgtool(build_dir):
    path = build_dir / "tools" / "updpkg"
    if not path.exists():
        pytest.fail(f"no package tool in {build_dir}: build first (bash scripts/build.sh build)")
    return PackageTool(path)


@pytest.fixture(scope="session")
def images():
    def make(seed=1, sizes=(300000, 700000, 200000)):
        rnd = random.Random(seed)
        return {"kernel": rnd.randbytes(sizes[0]), "program": rnd.randbytes(sizes[1]),
                "web": rnd.randbytes(sizes[2])}
    return make


@pytest.fixture(scope="session")
def oem_archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("custom/readme.txt", "OEM\n")
    return buf.getvalue()


@pytest.fixture(scope="session")
def recording_updater():
    return ("#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"$UPDATE_DEVICE_ROOT/tmp/launch_args\"\n"
            "exit 0\n").encode()


def _helper(name):
    """A helper module of this folder that is a program of its own as well (the demo runs
    progress_watch.py; the servers' code is kept apart from the fixtures), loaded from its file:
    the test modules reach it only through the fixtures below."""
    spec = importlib.util.spec_from_file_location(f"e2e_{name}", HERE / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_progress_watch = _helper("progress_watch")
_debian_servers = _helper("debian_servers")
_rescue_kit = _helper("rescue_kit")
_uboot_judge = _helper("uboot_judge")


@pytest.fixture(scope="session")
def rescue_kit(build_dir):
    """The rescue scheme's scenarios (rescue_kit.py): recorders with old firmware, both
    environment copies and optionally the rescue set-up, packages of uImage-framed firmware, cut
    runs and the boot-loader model's verdict."""
    return _rescue_kit.Kit(build_dir)


@pytest.fixture(scope="session")
def uboot_judge():
    """Debian's U-Boot for QEMU's virt machine judging a recorder's flash (uboot_judge.py)."""
    return _uboot_judge


@pytest.fixture(scope="session")
def rescue_module():
    """The rescue_kit module itself (its profiles, image and environment makers)."""
    return _rescue_kit


class RateRecorder:
    """Every value published to /tmp/update_rate.log, in order: each publication replaces the
    file whole, and a fanotify watch on the folder reads every record (progress_watch.py)."""

    def __init__(self, rec):
        self.watch = _progress_watch.RecordWatch(rec.path("/tmp"), "update_rate.log")

    def raw(self):
        return self.watch.records()

    def values(self):
        return [int(r) for r in self.raw()]


def _split_journal_line(line):
    """Inverse of the journal's quoting: blanks separate words, "..." quotes with \\ escapes."""
    words, i, n = [], 0, len(line)
    while i < n:
        if line[i] == " ":
            i += 1
            continue
        word = []
        if line[i] == '"':
            i += 1
            while i < n and line[i] != '"':
                if line[i] == "\\" and i + 1 < n:
                    i += 1
                    word.append("\n" if line[i] == "n" else line[i])
                else:
                    word.append(line[i])
                i += 1
            i += 1
        else:
            while i < n and line[i] != " ":
                word.append(line[i])
                i += 1
        words.append("".join(word))
    return words


class EnvCopy(typing.NamedTuple):
    """One environment copy as read back: the sizes whose checksum matches (empty: invalid), the
    entries of the smallest valid size, whether the list is ended by an empty entry. Equal to the
    plain tuple of the three."""
    valid: list
    variables: list
    terminated: bool


def _unescape_env(text):
    return re.sub(r"\\(\\|x[0-9a-f]{2})",
                  lambda m: "\\" if m.group(1) == "\\" else chr(int(m.group(1)[1:], 16)), text)


def _parse_env(text):
    """``updsim env`` output -> {device path: EnvCopy}."""
    copies, current = {}, None
    for line in text.splitlines():
        if line.startswith("  "):
            assert current is not None, text
            current.variables.append(_unescape_env(line[2:]))
            continue
        dev, _, state = line.partition(": ")
        if state == "invalid":
            current = EnvCopy([], [], False)
        else:
            m = re.fullmatch(r"valid((?: 0x[0-9a-f]+)+)(, unterminated)?", state)
            assert m, line
            current = EnvCopy([int(x, 16) for x in m.group(1).split()], [], m.group(2) is None)
        copies[dev] = current
    return copies


class Recorder:
    def __init__(self, updsim, root):
        self.updsim = pathlib.Path(updsim)
        self.root = pathlib.Path(root)

    # ---- running
    def _run_argv(self, words, exe=None, argv0=None, stdin=None, timeout=60, sleep_scale=None,
                  netns=None, install=None, join=False, file_size_limit=None, tmp_size=None):
        argv = [str(self.updsim), "run", str(self.root), "--timeout", str(int(timeout))]
        if file_size_limit is not None:
            argv += ["--file-size-limit", str(int(file_size_limit))]
        if tmp_size is not None:
            argv += ["--tmp-size", str(int(tmp_size))]
        if join:
            argv.append("--join")
        if exe is not None:
            argv += ["--exe", exe]
        if argv0 is not None:
            argv += ["--argv0", argv0]
        if sleep_scale is not None:
            argv += ["--sleep-scale", str(sleep_scale)]
        if netns is not None:
            argv += ["--netns", netns]
        if install is not None:
            argv += ["--install", str(install)]
        return argv

    def _popen(self, words, stdin=None, env=None, **opts):
        argv = self._run_argv(words, **opts)
        for key, value in (env or {}).items():
            argv += ["--env", f"{key}={value}"]
        argv += ["--"] + [str(w) for w in words]
        data = stdin.encode() if isinstance(stdin, str) else (stdin or b"")
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc._updsim_input = data
        proc._updsim_timeout = opts.get("timeout", 60)
        return proc

    def start(self, *words, **opts):
        return self._popen(words, **opts)

    def finish(self, proc):
        out, err = proc.communicate(proc._updsim_input, timeout=proc._updsim_timeout + 30)
        return (proc.returncode, out.decode(errors="replace"), err.decode(errors="replace"))

    def run(self, *words, **opts):
        return self.finish(self._popen(words, **opts))

    def wait_running(self, timeout=10):
        deadline = time.monotonic() + timeout
        pid_file = self.root / "sim" / "run.pid"
        while time.monotonic() < deadline:
            if pid_file.exists():
                return
            time.sleep(0.01)
        raise TimeoutError("the recorder's run did not start")

    # ---- inspection
    def path(self, devpath):
        devpath = str(devpath)
        assert devpath.startswith("/"), devpath
        return self.root / devpath.lstrip("/")

    def read(self, devpath):
        p = self.path(devpath)
        return p.read_bytes() if p.exists() else None

    def write(self, devpath, data):
        p = self.path(devpath)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data.encode() if isinstance(data, str) else data)

    def write_environment(self, devpath, size, variables):
        """A valid boot-loader environment copy of `size` bytes holding `variables` ("k=v")."""
        body = b"".join(v.encode() + b"\0" for v in variables) + b"\0"
        body += b"\0" * (size - 4 - len(body))
        self.write(devpath, struct.pack("<I", zlib.crc32(body)) + body)

    def text(self, devpath):
        data = self.read(devpath)
        return None if data is None else data.decode(errors="replace")

    def journal(self):
        return (self.root / "sim" / "journal.log").read_text().splitlines()

    def journal_words(self):
        return [_split_journal_line(line) for line in self.journal()]

    def log(self):
        return self.text("/var/log/update.log")

    def rate(self):
        return self.text("/tmp/update_rate.log")

    def download_stat(self):
        return self.text("/tmp/download_stat.log")

    def signals(self):
        lines = (self.root / "sim" / "init.log").read_text().splitlines()
        return [line.split()[1] for line in lines if len(line.split()) >= 2]

    def sleeps(self):
        return [float(x) for x in (self.root / "sim" / "sleeps.log").read_text().split()]

    @staticmethod
    def _dev(mtd):
        mtd = str(mtd)
        return mtd if mtd.startswith("/dev/") else "/dev/" + mtd

    def readback(self, mtd, skip_bad=False):
        argv = [str(self.updsim), "readback", str(self.root), self._dev(mtd)]
        if skip_bad:
            argv.append("--skip-bad")
        return subprocess.run(argv, check=True, stdout=subprocess.PIPE).stdout

    @staticmethod
    def partition(role):
        """The partition of a role on profile 0 ("mtd4" for "kernel")."""
        return PROFILE0.DEV[role]

    def flash_state(self, mtds=PROFILE0.MTDS):
        return {m: self.readback(m) for m in mtds}

    def assert_partition(self, role, data):
        mtd = PROFILE0.DEV[role]
        assert self.readback(mtd)[:len(data)] == data, f"{mtd} differs from its sub-image"

    def record_rates(self):
        return RateRecorder(self)

    def env(self, *mtds):
        """The boot-loader environment copies (default both environment partitions) as the
        simulator's own reader sees them (``updsim env``): {device path: EnvCopy}."""
        argv = [str(self.updsim), "env", str(self.root)] + [str(m) for m in mtds]
        return _parse_env(subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout)

    def sidecar(self, mtd):
        name = self._dev(mtd)[len("/dev/"):]
        text = (self.root / "dev" / f".{name}.flash").read_text()
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def files(self):
        index = (self.root / "sim" / "files" / "index.log").read_text().splitlines()
        return [tuple(_split_journal_line(line)) for line in index]

    def kept(self, name):
        return (self.root / "sim" / "files" / name).read_bytes()

    def flash_ops(self):
        ops = []
        for line in (self.root / "sim" / "flash.log").read_text().splitlines():
            kind, dev, offset, length = line.split()
            ops.append((kind, dev, int(offset, 16), int(length, 16)))
        return ops

    def cut_after(self, n):
        (self.root / "sim" / "cut").write_text(f"{int(n)}\n")

    def cleanup(self):
        # The emulated flash is large; drop it once the test is done.
        for dev in (self.root / "dev").glob("*"):
            if dev.is_file() and not dev.name.startswith("."):
                dev.unlink()


def _create_argv(updsim, root, options):
    argv = [str(updsim), "create", str(root)]
    simple = {
        "profile": "--profile", "board_type": "--board-type", "version": "--version",
        "inner": "--inner", "build_date": "--build-date", "build_time": "--build-time",
        "version_text": "--version-text", "uboot_rev": "--uboot-rev", "cmdline": "--cmdline",
        "nvram": "--nvram", "exe": "--exe",
    }
    for key, value in options.items():
        if key in simple:
            argv += [simple[key], str(value)]
        elif key == "board_newline":
            if not value:
                argv.append("--no-board-newline")
        elif key == "no_exe":
            if value:
                argv.append("--no-exe")
        elif key == "no_proc":
            for name in value:
                argv += ["--no-proc", name]
        elif key == "no_file":
            for name in value:
                argv += ["--no-file", name]
        elif key == "badblocks":
            for mtd, offsets in value.items():
                for off in offsets:
                    argv += ["--badblock", f"{mtd}:{off}"]
        elif key == "locks":
            for mtd, ranges in value.items():
                for off, length in ranges:
                    argv += ["--lock", f"{mtd}:{off}+{length}"]
        elif key in ("fail_erase", "fail_write"):
            for mtd, nth in value.items():
                argv += ["--" + key.replace("_", "-"), f"{mtd}:{nth}"]
        elif key == "sidecar":
            for mtd, keys in value.items():
                for name, text in keys.items():
                    argv += ["--sidecar", f"{mtd}:{name}={text}"]
        elif key == "tool_exit":
            for name, status in value.items():
                argv += ["--tool-exit", f"{name}={status}"]
        elif key == "tools":
            for devpath, host in value.items():
                argv += ["--tool", f"{devpath}={host}"]
        elif key == "extra":
            argv += [str(x) for x in value]
        elif key != "devcap":
            raise TypeError(f"unknown recorder option {key}")
    return argv


def _make_recorder(updsim, root, options):
    """Creates a recorder at ``root`` (absent or empty) with the ``recorder`` options."""
    root = pathlib.Path(root)
    argv = _create_argv(updsim, root, options)
    if "devcap" in options:
        devcap = root.parent / f"{root.name}.devcap.xml"
        data = options["devcap"]
        devcap.write_bytes(data.encode() if isinstance(data, str) else data)
        argv += ["--devcap", str(devcap)]
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{shlex.join(argv)} failed: {result.stderr}")
    return Recorder(updsim, pathlib.Path(result.stdout.strip()))


# A profile-0 recorder whose identity makes a boot-loader update rewrite the environment.
ENV_RECORDER = {"profile": 0, "inner": "QMXTK518L204D07", "uboot_rev": "V1.57"}
ENV_VARIABLES = ["bootcmd=nand read 0x82000000 0xa00000", "ethaddr=00:11:22:33:44:55"]


@pytest.fixture
def env_recorder(recorder):
    """A new recorder of that kind with a valid 512 KiB main and 128 KiB backup environment."""
    def make():
        rec = recorder(**ENV_RECORDER)
        rec.write_environment("/dev/mtd2", 0x80000, ENV_VARIABLES)
        rec.write_environment("/dev/mtd7", 0x20000, ENV_VARIABLES)
        return rec
    return make


@pytest.fixture
def recorder(updsim, tmp_path):
    made = []

    def make(**options):
        rec = _make_recorder(updsim, tmp_path / f"rec{len(made)}", options)
        made.append(rec)
        return rec

    yield make
    for rec in made:
        rec.cleanup()


@pytest.fixture(scope="session")
def recorder_at(updsim):
    """Factory for fixtures wider than one test: ``recorder_at(root, **options) -> Recorder`` at
    ``root`` (absent or empty) with the options of ``recorder``; the caller drops its flash."""
    def make(root, **options):
        return _make_recorder(updsim, root, options)
    return make


@pytest.fixture
def full_package(build_dir, pkgtool, images, oem_archive):
    """Factory: ``full_package(updater=True, **build_options) -> (package bytes, images)``:
    kernel, program and web images, this build's updater as the packaged updater (unless
    ``updater=False``) and the OEM archive."""
    def make(updater=True, **kw):
        imgs = images()
        if updater:
            imgs["updater"] = (build_dir / "update").read_bytes()
        imgs["oem"] = oem_archive
        return pkgtool.build(imgs, **kw), imgs
    return make


@pytest.fixture(scope="session")
def record_watch():
    """Factory: ``record_watch(folder, name) -> RecordWatch``; ``.records()`` lists every record
    written to the file ``name`` in ``folder`` since the watch began (progress_watch.py)."""
    return _progress_watch.RecordWatch


def _stopped_at_teardown(server_class):
    """A factory fixture's generator: ``start(*args, **kwargs)`` makes a ``server_class`` and
    keeps it; every server made is stopped when the test ends."""
    started = []

    def start(*args, **kwargs):
        server = server_class(*args, **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def nginx_server():
    """Factory: ``nginx_server(netns, workdir, www, locations="", tls=None, tls_locations="",
    life=300) -> Nginx``: Debian's nginx in the namespace (debian_servers.py); stopped at the
    test's teardown if the test did not stop it."""
    yield from _stopped_at_teardown(_debian_servers.Nginx)


@pytest.fixture
def vsftpd_server():
    """Factory: ``vsftpd_server(netns, workdir, root, life=300) -> Vsftpd``: Debian's vsftpd in
    the namespace, anonymous and read-only (debian_servers.py); stopped at the test's teardown."""
    yield from _stopped_at_teardown(_debian_servers.Vsftpd)


@pytest.fixture
def www(tmp_path):
    """The folder ``tmp_path / "www"``, made empty, that the test's web server serves."""
    folder = tmp_path / "www"
    folder.mkdir()
    return folder


@pytest.fixture
def nginx_package(netns, tmp_path, www, nginx_server):
    """Factory: ``nginx_package(pkg, **nginx_options) -> Nginx``: ``pkg`` (bytes) as
    ``www / "Program.bin"``, served by ``nginx_server`` in the test's namespace, its own files in
    ``tmp_path / "nginx"``; ``nginx_options`` as for ``nginx_server`` (locations, tls, ...)."""
    def start(pkg, **kwargs):
        (www / "Program.bin").write_bytes(pkg)
        return nginx_server(netns, tmp_path / "nginx", www, **kwargs)
    return start


@pytest.fixture
def tftp_root(netns, tftpd, tmp_path):
    """The folder ``tmp_path / "tftp"``, made empty and served by ``tftpd`` in the test's
    namespace (stopped at the test's teardown)."""
    folder = tmp_path / "tftp"
    folder.mkdir()
    tftpd(netns, folder)
    return folder


class NetNs(str):
    def popen(self, argv, **kwargs):
        """Starts argv inside the namespace (a server for a test; it must stop by itself)."""
        return subprocess.Popen(["ip", "netns", "exec", str(self)] + [str(a) for a in argv],
                                **kwargs)


@pytest.fixture
def netns():
    name = NetNs(f"updsim-{os.getpid()}-{uuid.uuid4().hex[:8]}")
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)


@pytest.fixture
def tftpd():
    started = []

    def start(netns, directory, lifetime=300, options=()):
        # tftpd-hpa resolves a named bind address with AI_ADDRCONFIG, which ignores loopback; the
        # wildcard needs no lookup, and the test's namespace has nothing but its loopback.
        os.chmod(directory, 0o755)
        proc = netns.popen(["timeout", str(int(lifetime)), "in.tftpd", "-4", "-L", "-s", "-u",
                            "root", "-a", ":69", *options, str(directory)])
        started.append(proc)
        time.sleep(0.3)
        assert proc.poll() is None, "in.tftpd did not start"
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.terminate()
        proc.wait(timeout=10)


@pytest.fixture
def test_ca(tmp_path):
    """A CA of the test's own and a certificate for 127.0.0.1 signed by it: (ca, cert, key)."""
    d = tmp_path / "certs"
    d.mkdir()
    ca_key, ca, key, csr, cert = (d / n for n in ("ca.key", "ca.pem", "srv.key", "srv.csr",
                                                  "srv.pem"))

    def ssl(*args):
        subprocess.run(["openssl", *map(str, args)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=update test CA")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
        "/CN=127.0.0.1")
    ext = d / "ext.cnf"
    ext.write_text("subjectAltName=IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key
