"""Downloads against Debian's own servers, as an operator and a management process see them: nginx
(HTTP and HTTPS), vsftpd and tftpd-hpa, each in the test's own network namespace, the real updater
on a simulated recorder. What is asserted: exit status, standard output and error, the log, the
progress files (sampled while the run goes on), what is left in /tmp, the partitions read back,
the signals init received; and, on the servers' side, their own logs."""
import os
import re
import subprocess
import threading
import time

import pytest


STAT_RECORD = re.compile(r"Stat:(\d+),DownladRate:(\d+)")
# A stall is the real one: the library's low-speed abort after 30 s below 1 byte/s. The watch polls
# at a tenth of its real pace, so it still allows a minute without a rise.
STALL_SCALE = 0.1


@pytest.fixture
def small_package(pkgtool, images):
    def make(seed=31):
        imgs = images(seed=seed)
        return pkgtool.build(imgs), imgs
    return make


def sparse(path, size, head=b""):
    """A file of the size that takes no room: zeros after the given head."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


def run_mounted(rec, words, *, netns, ca=None, tmpfs=None, keep=None, free_log=None,
                timeout=120, sleep_scale=None, background=False):
    """Runs the updater on the recorder inside a private mount namespace of its own, in which
    the test CA may be the machine's trust store (bound over the system bundle: the updater sets
    no TLS option of its own) and the recorder's /tmp may be a RAM file system of the given size,
    as on the device. That /tmp is copied to ``keep`` when the run ends, and its free blocks are
    sampled into ``free_log`` while it runs."""
    argv = rec._run_argv(words, netns=netns, timeout=timeout, sleep_scale=sleep_scale)
    argv += ["--"] + [str(w) for w in words]
    script = (
        'set -e\n'
        '[ -z "$UPD_CA" ] || mount --bind "$UPD_CA" /etc/ssl/certs/ca-certificates.crt\n'
        'if [ -n "$UPD_TMPFS" ]; then mount -t tmpfs -o size="$UPD_TMPFS" tmpfs "$UPD_TMP"; fi\n'
        'if [ -n "$UPD_FREE" ]; then\n'
        '  (while :; do stat -f -c %a "$UPD_TMP" >> "$UPD_FREE"; sleep 0.005; done) & s=$!\n'
        'fi\n'
        'set +e\n'
        '"$@"; rc=$?\n'
        '[ -z "$UPD_FREE" ] || kill $s\n'
        '[ -z "$UPD_KEEP" ] || cp -a "$UPD_TMP"/. "$UPD_KEEP"/\n'
        'exit $rc\n')
    env = dict(os.environ, UPD_CA=str(ca or ""), UPD_TMPFS=str(tmpfs or ""),
               UPD_TMP=str(rec.path("/tmp")), UPD_KEEP=str(keep or ""),
               UPD_FREE=str(free_log or ""))
    if keep:
        os.makedirs(keep, exist_ok=True)
    proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                             "sh"] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    if background:
        return proc
    return finish(proc, timeout)


def finish(proc, timeout=120):
    out, err = proc.communicate(timeout=timeout + 30)
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


class Sampler:
    """Reads the status file, the rate file and the size of the package on disk as fast as it can
    (with at most a short pause), while a run goes on. The package arrives under
    /tmp/Program.bin.part and takes its own name when complete; the sampler counts the samples
    where both names stood at once (a partial download beside a package)."""

    def __init__(self, rec, pause=0.0):
        self.stat = rec.path("/tmp/download_stat.log")
        self.rate = rec.path("/tmp/update_rate.log")
        self.bin = rec.path("/tmp/Program.bin")
        self.part = rec.path("/tmp/Program.bin.part")
        self.part_seen = 0
        self.both_seen = 0
        self.pause = pause
        self.samples = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def _read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return None

    def _run(self):
        while not self.done.is_set():
            stat = self._read(self.stat)
            rate = self._read(self.rate)
            size = None
            try:
                size = os.stat(self.part).st_size
                self.part_seen += 1
            except FileNotFoundError:
                pass
            try:
                whole = os.stat(self.bin).st_size
                if size is None:
                    size = whole
                else:
                    self.both_seen += 1
            except FileNotFoundError:
                pass
            self.samples.append((stat, rate, size))
            if self.pause:
                time.sleep(self.pause)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=10)
        return self.samples


def assert_records_whole(samples):
    """Every status record a reader saw is one whole record, every rate a whole number 0..101."""
    for stat, rate, _ in samples:
        assert stat is None or STAT_RECORD.fullmatch(stat), repr(stat)
        assert rate is None or (re.fullmatch(r"\d{1,3}", rate) and int(rate) <= 101), repr(rate)


def assert_never_ahead(samples, total, at_least):
    """While the package is still arriving, neither progress file shows more than the share of
    the package that is on disk (read after the progress files, so it is never less than what
    they reflect). At least at_least samples were taken while it arrived: fewer compared
    nothing that could fail."""
    checked = 0
    for stat, rate, size in samples:
        if size is None or size >= total:
            continue
        share = size * 100 // total
        if stat is not None:
            assert int(STAT_RECORD.fullmatch(stat).group(2)) <= share, (stat, size, total)
        if rate is not None:
            assert int(rate) <= share // 2, (rate, size, total)
        checked += 1
    assert checked >= at_least, f"{checked} samples while the package arrived, {at_least} wanted"


def log_lines(rec):
    return (rec.log() or "").splitlines()


# ---- a complete package without a length, and files that really are too small

def test_chunked_package_is_installed(
        recorder, netns, build_dir, nginx_package, full_package):
    pkg, imgs = full_package()
    nginx = nginx_package(pkg)
    rec = recorder(profile=0)
    try:
        status, out, err = rec.run("-mycloud", "http://127.0.0.1/chunked/Program.bin", "all", "-w",
                                   netns=netns, timeout=120)
    finally:
        nginx.stop()
    log = rec.log() or ""
    # nginx sends no ranges of a filtered answer: the head request gets the whole file (cut off
    # after the head), and the package is downloaded whole as without the head step.
    reqs = nginx.requests()
    assert reqs[0][:3] == ("/chunked/Program.bin", "bytes=0-2047", 200)
    assert reqs[1][:3] == ("/chunked/Program.bin", "", 200)
    assert status == 0, out + err
    assert "File too small" not in out
    # The size was never announced: the log counts bytes instead of tenths.
    assert re.search(r"Download: \d+ bytes of a size not announced, [\d.]+ [KM]iB/s", log)
    assert re.search(r"Launch update cmd \(/tmp/busybox update -local /tmp/update-run\.\w{6}/ all -w -loop\)", out), out
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])
    # The download's end counts as 100, so the update's progress reached 100 too.
    assert rec.download_stat() == "Stat:0,DownladRate:100"
    assert rec.rate() == "100"


@pytest.mark.parametrize("path", ["/small.bin", "/chunked/small.bin"])
def test_what_is_really_too_small_is_still_too_small(
        recorder, netns, www, tmp_path, path, nginx_server):
    (www / "small.bin").write_bytes(os.urandom(9000))
    nginx = nginx_server(netns, tmp_path / "nginx", www)
    rec = recorder(profile=0)
    before = rec.flash_state()
    try:
        status, out, err = rec.run("-mycloud", "http://127.0.0.1" + path, "all", "-check",
                                   netns=netns, timeout=60, sleep_scale=0.1)
    finally:
        nginx.stop()
    log = rec.log() or ""
    assert status == 2, out + err
    assert "File too small, maybe no file on website.\n" in out
    assert "Download failed err is[2] (the file is too small to be a package)" in log
    assert rec.read("/tmp/Program.bin") is None and rec.download_stat() is None
    assert rec.flash_state() == before and rec.signals() == []


# ---- a stall in the last bytes, behind three redirects; true progress; the log of it

def stall_when(rec, nginx, at, events):
    """Stops the server once the recorder holds ``at`` bytes of the package, and lets it go on
    once the updater has logged the end of the stalled attempt (its next attempt then finds the
    server alive)."""
    path = rec.path("/tmp/Program.bin.part")
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size >= at:
            nginx.pause()
            events["paused_at"] = path.stat().st_size
            break
        time.sleep(0.001)
    while time.monotonic() < deadline:
        if "Http breakpoint transmission fails. err is 28/" in (rec.log() or ""):
            break
        time.sleep(0.05)
    nginx.resume()
    events["resumed"] = True


def test_stall_in_the_last_bytes_resumes_and_installs(
        recorder, netns, www, build_dir, nginx_package, record_watch, full_package):
    pkg, imgs = full_package()
    total = len(pkg)
    # Full speed up to 5,000 bytes before the end, then 1 KiB/s: the test stops the server there.
    nginx = nginx_package(pkg, locations=(
        "    location /slow/ {\n"
        f"      alias {www}/;\n"
        f"      limit_rate_after {total - 5000};\n"
        "      limit_rate 1k;\n"
        "    }\n"))
    rec = recorder(profile=0)
    events = {}
    sampler = Sampler(rec, pause=0.002)
    stat_watch = record_watch(rec.path("/tmp"), "download_stat.log")
    controller = threading.Thread(target=stall_when, args=(rec, nginx, total - 5000, events))
    controller.start()
    try:
        status, out, err = rec.run("-mycloud", "http://127.0.0.1/r/3/slow/Program.bin", "all",
                                   "-w", netns=netns, timeout=240, sleep_scale=STALL_SCALE)
    finally:
        controller.join(timeout=120)
        samples = sampler.stop()
        nginx.stop()
    log = rec.log() or ""
    assert status == 0, out + err

    # The server's side: three redirects, the package up to the stall; then the address asked
    # for again, its three redirects and the rest of the package, each asked for by range.
    # The package's head first, by a range request, through the same redirects.
    head, reqs = nginx.requests()[:4], nginx.requests()[4:]
    assert [r[:3] for r in head] == [(uri, "bytes=0-2047", 302) for uri in
                                     ["/r/3/slow/Program.bin", "/r/2/slow/Program.bin",
                                      "/r/1/slow/Program.bin"]] + [
        ("/slow/Program.bin", "bytes=0-2047", 206)]
    assert len(reqs) == 8, reqs
    chain = ["/r/3/slow/Program.bin", "/r/2/slow/Program.bin", "/r/1/slow/Program.bin"]
    assert [r[:3] for r in reqs[:3]] == [(uri, "", 302) for uri in chain]
    first, resumed = reqs[3], reqs[7]
    assert first[:3] == ("/slow/Program.bin", "", 200)
    m = re.search(r"Download stalled: resuming from byte (\d+) of (\d+)\.\n", out)
    assert m, out
    offset = int(m.group(1))
    assert int(m.group(2)) == total
    # The stall was within the package's last 10,000 bytes, and the rest came from there.
    assert total - 10000 <= offset < total, (offset, total)
    # (nginx counts what it handed to the connection, some of which never reached the recorder.)
    assert first[3] >= offset
    assert [r[:3] for r in reqs[4:7]] == [(uri, f"bytes={offset}-", 302) for uri in chain]
    assert resumed[:3] == ("/slow/Program.bin", f"bytes={offset}-", 206)
    assert resumed[3] == total - offset

    # The log of the download: a line at every tenth with bytes, total, rate and time left;
    # the stall's code with its meaning; the resumed answer; no size complaint.
    for tenth in range(1, 11):
        assert re.search(rf"Download {tenth * 10}%: \d+ of {total} bytes, [\d.]+ [KM]iB/s, "
                         r"(about \d+ s left|nothing left|time left unknown)\n", log), tenth
    assert "Http breakpoint transmission fails. err is 28/200 (Timeout was reached" in log
    assert ("Http breakpoint transmission fails. err is 0/206 (206 Partial Content: the rest of "
            "the package)") in log
    assert "File too small" not in out

    # Installed: every partition holds its image.
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])
    assert rec.signals() == []

    # What a poller saw: whole records only, and never more progress than what was on disk.
    assert_records_whole(samples)
    assert_never_ahead(samples, total, at_least=101)
    # It saw the stall: everything but the last bytes on disk.
    assert any(size == offset for _, _, size in samples)
    # The package arrived under its temporary name, and no package stood beside it meanwhile.
    assert sampler.part_seen > 100 and sampler.both_seen == 0
    # Every status record, in order: the set-up record; the first attempt rising to 99 at the
    # stall (its three redirects reported nothing, so no 100 came before the package); the
    # resumed attempt going on from there to 100 at the end, and 100 only there. The share is
    # that of the whole package: it never falls, and no record is written twice in a row.
    records = stat_watch.records()
    assert all(a != b for a, b in zip(records, records[1:])), records
    rates = [int(STAT_RECORD.fullmatch(r.decode()).group(2)) for r in records]
    assert rates[0] == 0 and rates[-1] == 100
    assert rates == sorted(rates), rates
    first_100 = rates.index(100)
    assert set(rates[first_100:]) == {100}
    assert 99 in rates[:first_100]


# ---- bodies that cannot be a package

@pytest.mark.parametrize("path,message", [
    ("/chunked/endless.bin",
     r"Download refused: the package does not fit in /tmp \(more than (\d+) bytes received, "
     r"room for (\d+) bytes\)\."),
    ("/big.bin",
     r"Download refused: the package does not fit in /tmp \(67108864 bytes announced, room for "
     r"(\d+) bytes\)\."),
    ("/huge.bin",
     r"Download refused: the server announces 1099511627776 bytes, more than the largest package "
     r"\(2147483647 bytes\)\."),
], ids=["endless", "larger-than-tmp", "larger-than-any-package"])
def test_endless_or_oversized_body_is_refused_before_tmp_is_full(
        recorder, netns, www, tmp_path, path, message, full_package, nginx_server):
    # A real package's head: the head fetched first passes the gate, so the download is tried.
    head = full_package()[0][:2048]
    sparse(www / "endless.bin", 1 << 40, head)
    sparse(www / "big.bin", 64 << 20, head)
    sparse(www / "huge.bin", 1 << 40, head)
    nginx = nginx_server(netns, tmp_path / "nginx", www)
    rec = recorder(profile=0)
    keep, free_log = tmp_path / "kept-tmp", tmp_path / "free.log"
    try:
        status, out, err = run_mounted(rec, ["-mycloud", "http://127.0.0.1" + path, "all",
                                             "-check"], netns=netns, tmpfs="24m", keep=keep,
                                       free_log=free_log, sleep_scale=0.1)
    finally:
        nginx.stop()
    assert status == 4, out + err
    m = re.search(message, out)
    assert m, out
    assert "Fail to call curl_easy_perform, err:23 (" in out
    # /tmp never filled: its free room stayed above most of the reserve the download keeps.
    free = [int(x) for x in free_log.read_text().split()]
    assert free and min(free) * 4096 >= 512 * 1024, min(free)
    if path == "/chunked/endless.bin":
        had, room = int(m.group(1)), int(m.group(2))
        assert room < 24 << 20 and room - 64 * 1024 < had <= room
    # The partial file and the status file are gone, the failure is published, no reboot.
    assert not (keep / "Program.bin").exists() and not (keep / "download_stat.log").exists()
    assert not (keep / "Program.bin.part").exists()
    assert "load or update failed!err:4" in out
    assert rec.signals() == []


@pytest.mark.parametrize("replacement,words", [
    ("longer", ["all", "-check"]),
    ("same-size rebuild", ["all", "-f"]),
])
def test_resumed_answer_for_a_longer_file_is_refused(
        recorder, netns, www, replacement, words, small_package, nginx_package):
    # The package changes on the server while the download stalls: the rest of the new file is
    # not the rest of the first. The resumed request names the first file, the server sends the
    # new one whole, and the download ends without a package spliced from two builds; a forced
    # install writes nothing.
    pkg, _ = small_package()
    new = pkg + os.urandom(500000) if replacement == "longer" else small_package(seed=32)[0]
    assert new != pkg and (replacement == "longer" or len(new) == len(pkg))
    nginx = nginx_package(pkg, locations=(
        "    location /slow/ {\n"
        f"      alias {www}/;\n"
        "      limit_rate_after 1000000;\n"
        "      limit_rate 1k;\n"
        "    }\n"))
    rec = recorder(profile=0)
    before = rec.flash_state()
    events = {}

    def stall_and_replace():
        stall_when_then = threading.Thread(target=stall_when,
                                           args=(rec, nginx, 1000000, events))
        stall_when_then.start()
        deadline = time.monotonic() + 90
        while "paused_at" not in events and time.monotonic() < deadline:
            time.sleep(0.01)
        (www / "Program.bin").write_bytes(new)
        # A rebuild is newer than the build it replaces. (nginx's validators are the file's
        # modification second and size: a same-size file written within the same second as the
        # first would pass for it.)
        later = (www / "Program.bin").stat().st_mtime + 5
        os.utime(www / "Program.bin", (later, later))
        stall_when_then.join(timeout=120)

    controller = threading.Thread(target=stall_and_replace)
    controller.start()
    try:
        status, out, err = rec.run("-mycloud", "http://127.0.0.1/slow/Program.bin", *words,
                                   netns=netns, timeout=240, sleep_scale=STALL_SCALE)
    finally:
        controller.join(timeout=150)
        nginx.stop()
    assert status == 4, out + err
    # The resumed request named the first file (If-Range): nginx sends the new file whole, which
    # is refused before any of it is written.
    assert ("Download refused: the server sends the whole file instead of the rest from byte "
            ) in out, out
    reqs = nginx.requests()
    assert reqs[-1][1].startswith("bytes=") and reqs[-1][2] == 200
    assert rec.read("/tmp/Program.bin") is None
    assert rec.read("/tmp/Program.bin.part") is None
    assert rec.flash_state() == before
    if "-check" in words:
        assert "load or update failed!err:4" in out
        assert rec.signals() == []
    else:
        assert "Update failed. System reboot soon..." in out


# ---- redirects that would leave HTTPS, or HTTP(S)

def test_redirects_away_from_https_or_http_are_refused(
        recorder, netns, www, tmp_path, test_ca, small_package, nginx_server, vsftpd_server):
    ca, cert, key = test_ca
    pkg, _ = small_package()
    (www / "Program.bin").write_bytes(pkg)
    ftp_root = tmp_path / "ftp"
    ftp_root.mkdir()
    (ftp_root / "Program.bin").write_bytes(pkg)
    redirects = (
        "    location = /toftp { return 302 ftp://127.0.0.1/Program.bin; }\n"
        "    location = /tohttps { return 302 https://127.0.0.1/Program.bin; }\n")
    nginx = nginx_server(netns, tmp_path / "nginx", www, locations=redirects, tls=(cert, key),
                  tls_locations="    location = /tohttp { return 302 "
                                "http://127.0.0.1/Program.bin?token=t0ps3cret; }\n")
    ftp = vsftpd_server(netns, tmp_path / "vsftpd", ftp_root)
    cases = [
        ("https://127.0.0.1/tohttp", 4,
         "Redirect to http://127.0.0.1/Program.bin?****** refused: an HTTPS download follows "
         "only HTTPS addresses.\n"),
        ("http://127.0.0.1/toftp", 4,
         "Redirect to ftp://127.0.0.1/Program.bin refused: a download follows only HTTP and "
         "HTTPS addresses.\n"),
        # Up to HTTPS is fine.
        ("http://127.0.0.1/tohttps", 0, None),
    ]
    try:
        for url, result, message in cases:
            rec = recorder(profile=0)
            status, out, err = run_mounted(rec, ["-mycloud", url, "all", "-check"], netns=netns,
                                           ca=ca, sleep_scale=0.1)
            assert status == result, (url, out + err)
            if message:
                assert message in out, out
                assert rec.read("/tmp/Program.bin") is None
                assert "load or update failed!err:4" in out
            else:
                assert rec.read("/tmp/Program.bin") == pkg
            assert "t0ps3cret" not in out + err + (rec.log() or "")
            assert rec.signals() == []
    finally:
        ftp.stop()
        nginx.stop()
    # Neither the plain address nor the FTP server was asked for the package.
    assert ("/Program.bin?token=t0ps3cret", "", 200) not in [r[:3] for r in nginx.requests()]
    assert ftp.downloads() == []


# ---- secrets in the address

@pytest.mark.parametrize("path,result", [("/r/1/Program.bin", 0), ("/missing", 4)])
def test_address_login_and_token_are_never_shown(
        recorder, netns, path, result, small_package, nginx_package):
    pkg, _ = small_package()
    nginx = nginx_package(pkg)
    rec = recorder(profile=0)
    url = f"http://op:s3cretPw@127.0.0.1{path}?token=t0ps3cret&x=1"
    try:
        status, out, err = rec.run("-mycloud", url, "all", "-check", netns=netns, timeout=60,
                                   sleep_scale=0.1)
    finally:
        nginx.stop()
    log = rec.log() or ""
    assert status == result, out + err
    # The download used both (the server saw the query), and nothing shows either.
    assert nginx.requests()[0][0] == f"{path}?token=t0ps3cret&x=1"
    for secret in ("s3cretPw", "t0ps3cret", "op:"):
        assert secret not in out and secret not in err and secret not in log, secret
    assert f"Start update process: update -mycloud http://******@127.0.0.1{path}?****** all " \
           "-check" in log


MASK_CASES = [
    # (address as given, what the request line shows, exit status)
    ("op:s3cretPw@127.0.0.1/Program.bin?token=t0ps3cret",
     "******@127.0.0.1/Program.bin?******", 0),
    ("127.0.0.1/Program.bin?token=t0ps3cret", "127.0.0.1/Program.bin?******", 0),
    ("http://op:s3cretPw@127.0.0.1/Program.bin?token=t0p s3cret",
     "http://******@127.0.0.1/Program.bin?******", 4),
    ("http://op:s3cret Pw@127.0.0.1/Program.bin", "http://******@127.0.0.1/Program.bin", 4),
    ("HTTP://OP:S3CRETPW@127.0.0.1/Program.bin?TOKEN=T0PS3CRET",
     "HTTP://******@127.0.0.1/Program.bin?******", 0),
    ("http://op:s3cretPw@[::1]/Program.bin?token=t0ps3cret#t0ps3cret",
     "http://******@[::1]/Program.bin?******", 4),
    ("http://op:s3cretPw@127.0.0.1/Program.bin", "http://******@127.0.0.1/Program.bin", 0),
    ("http://127.0.0.1/Program.bin#t0ps3cret", "http://127.0.0.1/Program.bin#******", 0),
]


@pytest.mark.parametrize("url,shown,result", MASK_CASES,
                         ids=["no-scheme", "no-scheme-token", "blank-in-query", "blank-in-login",
                              "capitals", "ipv6", "login", "fragment"])
def test_every_address_the_library_gets_is_masked(
        recorder, netns, url, shown, result, small_package, nginx_package):
    pkg, _ = small_package()
    nginx = nginx_package(pkg)
    rec = recorder(profile=0)
    try:
        # An address the library cannot reach is waited for 5 s at most here.
        status, out, err = rec.run("-mycloud", url, "all", "-check", netns=netns, timeout=60,
                                   sleep_scale=0.1, env={"UPDATE_SIM_DOWNLOAD_WAIT": "5"})
    finally:
        nginx.stop()
    log = rec.log() or ""
    assert status == result, out + err
    seen = (out + err + log).lower()
    for secret in ("s3cret", "t0p", "op:"):
        assert secret not in seen, secret
    assert f"Start update process: update -mycloud {shown} all -check" in log
    if result == 0:
        assert rec.read("/tmp/Program.bin") == pkg


# ---- a package reused from /tmp says so

def test_reused_package_is_named_with_its_size_and_version(
        recorder, netns, small_package, nginx_package):
    pkg, _ = small_package()
    nginx = nginx_package(pkg)
    rec = recorder(profile=0)
    rec.write("/tmp/Program.bin", pkg)
    try:
        status, out, err = rec.run("-mycloud", "http://127.0.0.1/other/Program.bin?k=v", "all",
                                   "-check", netns=netns, timeout=60)
    finally:
        nginx.stop()
    assert status == 0, out + err
    assert nginx.requests() == []
    version = pkg[:256].split(b"\0")[0].decode()
    assert (f"Reusing the package already in /tmp/Program.bin ({len(pkg)} bytes, version "
            f"\"{version}\"): nothing is downloaded from "
            "http://127.0.0.1/other/Program.bin?******\n") in out


# ---- a TFTP server without the block-size option

def test_tftp_server_without_block_size_installs(recorder, netns, tftpd, tmp_path, small_package):
    served = tmp_path / "tftp"
    served.mkdir()
    pkg, imgs = small_package()
    (served / "Program.bin").write_bytes(pkg)
    os.chmod(served / "Program.bin", 0o644)
    tftpd(netns, served, options=["--refuse", "blksize"])
    rec = recorder(profile=0)
    status, out, err = rec.run("-tftp", "127.0.0.1", "all", "-w", netns=netns, timeout=120)
    log = rec.log() or ""
    # busybox tftp stops after the first 512-byte block and says it succeeded: that run is a
    # failed one, and the next asks in the server's own 512-byte blocks.
    assert status == 0, out + err
    assert out.count("/tmp/Program.bin is 512 bytes after the transfer: too short to be a package "
                     "(a package head alone is 2048 bytes).\n") == 1
    assert "The next run asks without the block-size option.\n" in out
    assert re.search(r"loading cmd: \S*tftp -g -r Program\.bin -l /tmp/Program\.bin -b 8192 "
                     r"127\.0\.0\.1\n", log), log
    assert re.search(r"loading cmd: \S*tftp -g -r Program\.bin -l /tmp/Program\.bin "
                     r"127\.0\.0\.1\n", log), log
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])


# ---- a download of unannounced length outlasts the watch's 601 polls; a stalled one is ended

def test_slow_chunked_download_outlasts_the_watch_and_installs(
        recorder, netns, www, build_dir, nginx_package, small_package):
    pkg, imgs = small_package()
    nginx = nginx_package(pkg, locations=(
        "    location /slowchunked/ {\n"
        f"      alias {www}/;\n"
        "      sub_filter_types *;\n"
        "      sub_filter 'q8Zx7Wv1Nn5Kk3Jj' '';\n"
        "      limit_rate 100k;\n"
        "    }\n"))
    rec = recorder(profile=0)
    sampler = Sampler(rec, pause=0.005)
    # The watch polls at a hundredth of its pace: 601 polls are 6 s, the download takes some 12.
    try:
        status, out, err = rec.run("-mycloud", "http://127.0.0.1/slowchunked/Program.bin", "all",
                                   "-w", netns=netns, timeout=120, sleep_scale=0.01)
    finally:
        samples = sampler.stop()
        nginx.stop()
    assert status == 0, out + err
    assert "err:-5" not in out
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])
    assert nginx.requests()[-1][:3] == ("/slowchunked/Program.bin", "", 200)
    # The watch polled many more than 601 times while no share was published.
    assert rec.sleeps().count(1.0) > 700, rec.sleeps().count(1.0)
    # While the package arrived, neither progress file showed more than was on disk: the status
    # file never reached 100 before the end.
    assert_records_whole(samples)
    assert_never_ahead(samples, len(pkg), at_least=101)


def test_run_ended_by_the_watch_leaves_no_part(
        recorder, netns, www, build_dir, nginx_package, full_package):
    pkg, _ = full_package()
    nginx = nginx_package(pkg, locations=(
        "    location /slow/ {\n"
        f"      alias {www}/;\n"
        "      limit_rate 300k;\n"
        "    }\n"))
    rec = recorder(profile=0)
    part = rec.path("/tmp/Program.bin.part")
    # The watch polls at a hundredth of its pace: 601 polls without a byte are 6 s, well within
    # the library's 30 s low-speed time. The server stops once a part of the package is here.
    proc = rec.start("-mycloud", "http://127.0.0.1/slow/Program.bin", "all", "-check",
                     netns=netns, timeout=60, sleep_scale=0.01)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not (part.exists() and part.stat().st_size > 300000):
            time.sleep(0.01)
        nginx.pause()
        status, out, err = rec.finish(proc)
    finally:
        nginx.resume()
        nginx.stop()
    assert status == 256 - 5, out + err
    assert "load or update failed!err:-5" in out
    assert not part.exists()
    assert rec.read("/tmp/Program.bin") is None
    assert rec.signals() == []


# ---- progress files a poller reads as fast as it can

def test_poller_never_sees_a_record_not_written_whole(
        recorder, netns, build_dir, nginx_package, full_package):
    pkg, imgs = full_package()
    nginx = nginx_package(pkg)
    rec = recorder(profile=0)
    sampler = Sampler(rec)
    try:
        status, out, err = rec.run("-mycloud", "http://127.0.0.1/Program.bin", "all", "-w",
                                   netns=netns, timeout=120)
    finally:
        samples = sampler.stop()
        nginx.stop()
    assert status == 0, out + err
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])
    # Thousands of reads while both files were rewritten: each read found a whole record (never
    # an empty file, never "990" from an old and a new record run together).
    assert len(samples) > 1000
    assert_records_whole(samples)
    assert sum(1 for stat, _, _ in samples if stat is not None) > 100
    assert sum(1 for _, rate, _ in samples if rate is not None) > 100
    assert_never_ahead(samples, len(pkg), at_least=500)


# ---- one update at a time

def test_two_updates_started_in_the_same_millisecond(recorder, build_dir, small_package):
    rec = recorder(profile=0)
    pkg, imgs = small_package(seed=41)
    rec.write("/data/Program.bin", pkg)
    exe = rec.path("/bin/update")
    # The shell is the harness: two updates wait for the same flag file and start as soon as it
    # appears, both as /bin/update (as management processes start it).
    starter = ('while [ ! -e {flag} ]; do usleep 100; done; '
               'exec -a /bin/update {exe} -local /data uImage -w > {out} 2>&1')
    for rnd in range(5):
        flag = rec.path(f"/data/go{rnd}")
        outs = [rec.path(f"/data/out{rnd}-{i}") for i in (1, 2)]
        rcs = [rec.path(f"/data/rc{rnd}-{i}") for i in (1, 2)]
        script = (f"({starter.format(flag=flag, exe=exe, out=outs[0])}) & a=$!; "
                  f"({starter.format(flag=flag, exe=exe, out=outs[1])}) & b=$!; "
                  f"wait $a; echo $? > {rcs[0]}; wait $b; echo $? > {rcs[1]}")
        proc = rec.start("-c", script, exe="/bin/sh", argv0="sh", timeout=120)
        time.sleep(0.5)
        flag.write_text("")
        status, _, err = rec.finish(proc)
        assert status == 0, err
        results = sorted((int(rc.read_text()), out.read_text()) for rc, out in zip(rcs, outs))
        # One ran to its end, the other was refused and did nothing.
        assert results[0][0] == 0, results
        assert results[1] == (255, "Update is running, please wait.\n"), results
        rec.assert_partition("kernel", imgs["kernel"])
    # Nobody rebooted: not the refused ones, and not the ones that ran ("-w").
    assert rec.signals() == []
    assert (rec.log() or "").count("Start update process:") == 5


@pytest.mark.parametrize("second", [
    {"words": [], "argv0": None},
    {"words": [], "argv0": "/bin/update"},
    {"words": [], "exe": "/tmp/memupdate"},
    {"words": ["update"], "exe": "/tmp/busybox"},
], ids=["update", "/bin/update", "/tmp/memupdate", "/tmp/busybox"])
def test_second_update_is_refused_while_the_first_hands_over(
        recorder, build_dir, second, full_package):
    rec = recorder(profile=0)
    pkg, imgs = full_package()
    rec.write("/data/Program.bin", pkg)
    # Real pauses: the first update, and the packaged updater it launches, each take seconds.
    first = rec.start("-local", "/data", "all", "-w", argv0="/bin/update", timeout=120,
                      sleep_scale=1)
    deadline = time.monotonic() + 60
    while "Launch update cmd" not in (rec.log() or ""):
        assert first.poll() is None and time.monotonic() < deadline, rec.log()
        time.sleep(0.02)
    # The packaged updater runs now (/tmp/busybox, launched by the RAM copy /tmp/memupdate).
    opts = {k: v for k, v in second.items() if k != "words" and v is not None}
    status, out, err = rec.run(*second["words"], "-local", "/data", "all", "-w", join=True,
                               timeout=60, **opts)
    still_running = first.poll() is None
    log_then = rec.log() or ""
    assert status == 255, out + err
    assert out == "Update is running, please wait.\n"
    # It was refused while the hand-over went on, not after it.
    assert still_running and "update all success!" not in log_then
    f_status, f_out, f_err = rec.finish(first)
    assert f_status == 0, f_out + f_err
    # The hand-over's own relaunch was not refused: it installed everything.
    # (The package is copied into the run's folder in /tmp, the RAM file system, by its check, and
    # installed from there.)
    assert re.search(r"Launch update cmd \(/tmp/busybox update -local /tmp/update-run\.\w{6}/ all -w -loop\)", f_out), f_out
    assert "update all success!" in f_out
    assert f_out.count("Update is running") == 0
    for role in ("kernel", "program", "web"):
        rec.assert_partition(role, imgs[role])
    assert rec.signals() == []
    # The refused update opened no log and started nothing.
    assert (rec.log() or "").count("Start update process:") == 2
