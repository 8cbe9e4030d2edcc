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
    env=None, install=None, join=False, file_size_limit=None) -> (status, stdout, stderr)``: runs
    the updater (or the
    device program ``exe``) with ``words`` as argv[1..]; ``stdin`` is bytes or str fed to it
    (default: empty); ``file_size_limit`` bytes no file of the run may grow beyond (as on a full
    /tmp); ``join=True`` runs it inside the namespaces of the run in progress on this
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
    ``.files()`` list of (name, tool, device file) of files kept from loadtools/flash_tool calls;
    ``.kept(name)`` bytes of one kept file; ``.flash_ops()`` every erase of a block and write of
    the emulated flash in order, as (kind "E" or "W", device path, offset, length);
    ``.cut_after(n)`` cuts the power at the n-th flash operation from now (0: the next one): it is
    done in part and every process of the recorder is killed at once (status 137);
    ``.path(devpath)`` host path of a device path;
    ``.read(devpath)`` bytes of a device file (None when absent); ``.write(devpath, data)``.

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

import os
import pathlib
import shlex
import subprocess
import time
import uuid

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build_dir():
    path = pathlib.Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve()
    if not (path / "sim" / "updsim").exists():
        pytest.fail(f"no simulator in {path}: build first (bash scripts/build.sh build)")
    return path


@pytest.fixture(scope="session")
def updsim(build_dir):
    return build_dir / "sim" / "updsim"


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


class Recorder:
    def __init__(self, updsim, root):
        self.updsim = pathlib.Path(updsim)
        self.root = pathlib.Path(root)

    # ---- running
    def _run_argv(self, words, exe=None, argv0=None, stdin=None, timeout=60, sleep_scale=None,
                  netns=None, install=None, join=False, file_size_limit=None):
        argv = [str(self.updsim), "run", str(self.root), "--timeout", str(int(timeout))]
        if file_size_limit is not None:
            argv += ["--file-size-limit", str(int(file_size_limit))]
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
        import time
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

    def _text(self, devpath):
        data = self.read(devpath)
        return None if data is None else data.decode(errors="replace")

    def journal(self):
        return (self.root / "sim" / "journal.log").read_text().splitlines()

    def journal_words(self):
        return [_split_journal_line(line) for line in self.journal()]

    def log(self):
        return self._text("/var/log/update.log")

    def rate(self):
        return self._text("/tmp/update_rate.log")

    def download_stat(self):
        return self._text("/tmp/download_stat.log")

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


@pytest.fixture
def recorder(updsim, tmp_path):
    made = []

    def make(**options):
        root = tmp_path / f"rec{len(made)}"
        argv = _create_argv(updsim, root, options)
        if "devcap" in options:
            devcap = tmp_path / f"devcap{len(made)}.xml"
            data = options["devcap"]
            devcap.write_bytes(data.encode() if isinstance(data, str) else data)
            argv += ["--devcap", str(devcap)]
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"{shlex.join(argv)} failed: {result.stderr}")
        rec = Recorder(updsim, pathlib.Path(result.stdout.strip()))
        made.append(rec)
        return rec

    yield make
    for rec in made:
        rec.cleanup()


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
