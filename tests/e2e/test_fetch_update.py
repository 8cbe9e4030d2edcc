"""Whole update runs that fetch a real package over each transfer kind: the real updater on a
simulated recorder, in the test's own network namespace, against tftpd-hpa, pyftpdlib and the
HTTP(S) test server of acquire_servers.py. The assertions are what an operator or a management
process sees: exit status, standard output, /var/log/update.log, the progress files, the package
left in /tmp, the journal of tool calls and the signals init received."""
import os
import pathlib
import random
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SERVERS = HERE / "acquire_servers.py"


@pytest.fixture
def built_package(pkgtool):
    def make(seed=11):
        rnd = random.Random(seed)
        return pkgtool.build({"kernel": rnd.randbytes(200000), "program": rnd.randbytes(400000),
                              "web": rnd.randbytes(100000)})
    return make


def start_server(netns, argv, tmp_path):
    err = open(tmp_path / "server.err", "w")
    proc = netns.popen(argv, stdout=subprocess.PIPE, stderr=err, text=True)
    assert proc.stdout.readline().strip() == "ready", (tmp_path / "server.err").read_text()
    return proc


def stop_server(proc):
    if proc.poll() is None:
        proc.terminate()
    proc.wait(timeout=10)


def assert_checked_only(rec, before, out, status, err=""):
    """A check-only run that found the package sound: exit 0, nothing written, no reboot."""
    assert status == 0, out + err
    assert "update check crc failed." not in out
    assert "load or update failed" not in out
    assert "System reboot" not in out
    assert rec.flash_state() == before
    assert not any("nandwrite" in line or "flash_eraseall" in line or "killall" in line
                   for line in rec.journal())
    assert rec.signals() == []
    assert not (rec.read("/proc/rmc/test") or b"").startswith(b"r")


@pytest.fixture
def http_www(tmp_path, built_package):
    www = tmp_path / "www"
    www.mkdir()
    pkg = built_package()
    (www / "Program.bin").write_bytes(pkg)
    return www, pkg


def requests(www):
    path = www / "requests.log"
    return path.read_text().splitlines() if path.exists() else []


# ---- FTP

FTP_CREDENTIALS = [
    ("op erator", "pa ss word"),
    ("o'p\"s", "x\";reboot;'y"),
    ("user;id", "$(touch /pwned) `id` >/x"),
]


@pytest.mark.parametrize("user,password", FTP_CREDENTIALS,
                         ids=["blanks", "quotes", "semicolons-and-substitution"])
def test_ftp_check_run_sends_credentials_as_data_and_never_logs_the_password(
        recorder, netns, tmp_path, user, password, built_package):
    rec = recorder(profile=0)
    srv = tmp_path / "ftp"
    srv.mkdir()
    pkg = built_package()
    (srv / "Program.bin").write_bytes(pkg)
    logins = tmp_path / "logins.txt"
    proc = start_server(netns, [sys.executable, SERVERS, "ftp", srv, user, password, logins],
                        tmp_path)
    before = rec.flash_state()
    try:
        status, out, err = rec.run("update", "-ftp", "127.0.0.1", "-u", user, "-p", password,
                                   "all", "-check", netns=netns, timeout=60)
    finally:
        stop_server(proc)
    log = rec.log() or ""
    assert_checked_only(rec, before, out, status, err)
    # The server saw exactly the words given, once: one login, no retry.
    assert logins.read_text().splitlines() == [repr((user, password))]
    assert rec.read("/tmp/Program.bin") == pkg
    assert "loading Program.bin....\n" in out and "done!\n" in out
    assert "loading cmd: /usr/bin/ftpget -u " in log
    # Neither the log nor the terminal ever shows the password: not in the echoed command words,
    # the request line or the fetch command line.
    assert password not in log and password not in out and password not in err
    assert f"user:{user}, password:" in log
    # Nothing the words could have run: no file made outside the recorder, no reboot.
    assert not os.path.exists("/pwned") and not rec.path("/pwned").exists()
    assert not any(line.split()[0].endswith("reboot") for line in rec.journal() if line)


# ---- TFTP

def test_tftp_check_run_with_a_server_directory(recorder, netns, tftpd, tmp_path, built_package):
    rec = recorder(profile=0)
    served = tmp_path / "tftp"
    (served / "fw" / "v2").mkdir(parents=True)
    pkg = built_package(seed=12)
    (served / "fw" / "v2" / "Program.bin").write_bytes(pkg)
    for p in (served / "fw", served / "fw" / "v2"):
        os.chmod(p, 0o755)
    os.chmod(served / "fw" / "v2" / "Program.bin", 0o644)
    # A package at the server's top level that must not be the one fetched.
    (served / "Program.bin").write_bytes(built_package(seed=13))
    os.chmod(served / "Program.bin", 0o644)
    tftpd(netns, served)
    before = rec.flash_state()
    status, out, err = rec.run("update", "-tftp", "127.0.0.1", "-path", "fw/v2", "all", "-check",
                               netns=netns, timeout=60)
    log = rec.log() or ""
    assert_checked_only(rec, before, out, status, err)
    assert rec.read("/tmp/Program.bin") == pkg
    assert ("loading cmd: /usr/bin/tftp -g -r fw/v2/Program.bin -l /tmp/Program.bin -b 8192 "
            "127.0.0.1") in log
    assert out.count("done!\n") == 1 and "load bin file failed" not in out
    # A check run publishes no progress value of its own and leaves no download status.
    assert rec.rate() is None
    assert rec.download_stat() is None


def test_tftp_check_run_without_the_package_on_the_server(recorder, netns, tftp_root):
    rec = recorder(profile=0)
    before = rec.flash_state()
    status, out, err = rec.run("update", "-tftp", "127.0.0.1", "-path", "fw", "all", "-check",
                               netns=netns, timeout=60)
    log = rec.log() or ""
    # Three runs of the tool, their errors in the log, then the failure without a reboot.
    assert status == 255, out + err
    assert "load bin file failed! please try again!\n" in out
    assert "load or update failed!err:-1" in out
    assert log.count("tftp: ") >= 3
    assert rec.sleeps().count(1.0) >= 3
    assert rec.flash_state() == before
    assert rec.signals() == []
    assert rec.read("/tmp/Program.bin") is None


# ---- HTTP (cloud)

# A failed download publishes 101 (error -1) through the folding of its last status record before
# the worker reports the download's own code; the run waits for the worker's end and reports that
# code, whenever the watch polled. Fast polls here show it; pauses a tenth of their length let the
# stand-in init see each signal of a reboot on its own.
FAIL_SCALE = 0.1

def test_cloud_check_run(recorder, netns, http_www, tmp_path):
    www, pkg = http_www
    proc = start_server(netns, [sys.executable, SERVERS, "http", www], tmp_path)
    rec = recorder(profile=0)
    before = rec.flash_state()
    try:
        status, out, err = rec.run("update", "-mycloud", "http://127.0.0.1/Program.bin", "all",
                                   "-check", netns=netns, timeout=60)
    finally:
        stop_server(proc)
    log = rec.log() or ""
    assert_checked_only(rec, before, out, status, err)
    # The head by a range request first, then the whole package.
    assert requests(www) == ["/Program.bin bytes=0-2047", "/Program.bin "]
    assert rec.read("/tmp/Program.bin") == pkg
    # The status file keeps the last progress record; the rate file the last folded value: the
    # download's 100 folded with the publication 0 of the status writer.
    assert rec.download_stat() == "Stat:0,DownladRate:100"
    assert rec.rate() == "50"
    assert "Http breakpoint transmission fails" not in log
    assert "Download failed" not in log
    assert "open file:/tmp/Program.bin" in log


@pytest.mark.parametrize("check", [False, True], ids=["reboot", "check"])
def test_cloud_run_with_no_package_on_the_website(recorder, netns, http_www, tmp_path, check):
    www, _ = http_www
    proc = start_server(netns, [sys.executable, SERVERS, "http", www], tmp_path)
    rec = recorder(profile=0)
    before = rec.flash_state()
    words = ["update", "-mycloud", "http://127.0.0.1/missing", "all"] + (["-check"] if check
                                                                          else [])
    try:
        status, out, err = rec.run(*words, netns=netns, timeout=60, sleep_scale=FAIL_SCALE)
    finally:
        stop_server(proc)
    log = rec.log() or ""
    # No head where there is no file: the whole download is tried, as without the head step.
    assert requests(www) == ["/missing bytes=0-2047", "/missing "]
    # The error page is not taken as a package: the status is named, result 4 reaches the exit
    # status.
    assert status == 4, out + err
    assert "Http breakpoint transmission fails. err is 23/404 (404 Not Found" in log
    assert "Download failed: the server answers 404 Not Found: no such file on the server.\n" in out
    assert "Download failed err is[4]" in log
    assert "File too small" not in out
    assert "download version failed.\n" in out
    assert "compare version failed.\n" in out
    assert rec.read("/tmp/Program.bin") is None
    assert rec.download_stat() is None
    assert rec.flash_state() == before
    assert not any("nandwrite" in line or "killall" in line for line in rec.journal())
    if check:
        # Check mode cleans up, rate file included, and does not reboot.
        assert "load or update failed!err:4" in out
        assert rec.rate() is None
        assert rec.signals() == []
        assert "System reboot" not in out
    else:
        assert rec.rate() == "101"
        assert "Update failed. System reboot soon..." in out
        assert rec.signals() == ["SIGTERM"] * 3
        assert (rec.read("/proc/rmc/test") or b"").startswith(b"r")
        assert "Update success" not in out


# ---- HTTPS (cloud) with the test CA trusted

def run_trusting(rec, ca, *words, netns, timeout=60):
    """Runs the updater with the CA as the machine's trust store: the system bundle is bound over
    by the CA in a private mount namespace that the simulator's own namespaces inherit, so the
    updater sets no TLS option of its own and libcurl's default verification applies."""
    argv = rec._run_argv(words, netns=netns, timeout=timeout) + ["--"] + [str(w) for w in words]
    argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', str(ca)] + argv
    res = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=timeout + 30)
    return res.returncode, res.stdout.decode(errors="replace"), res.stderr.decode(errors="replace")


def test_cloud_check_run_over_https(recorder, netns, http_www, tmp_path, test_ca):
    www, pkg = http_www
    ca, cert, key = test_ca
    proc = start_server(netns, [sys.executable, SERVERS, "http", www, "--port", "443", "--tls",
                                cert, key], tmp_path)
    try:
        rec = recorder(profile=0)
        before = rec.flash_state()
        status, out, err = run_trusting(rec, ca, "update", "-mycloud",
                                        "https://127.0.0.1/Program.bin", "all", "-check",
                                        netns=netns)
        assert_checked_only(rec, before, out, status, err)
        assert rec.read("/tmp/Program.bin") == pkg
        assert rec.download_stat() == "Stat:0,DownladRate:100"
        assert rec.rate() == "50"
        # The same run without the CA trusted: the certificate is refused, nothing is kept.
        rec2 = recorder(profile=0)
        status, out, err = rec2.run("update", "-mycloud", "https://127.0.0.1/Program.bin", "all",
                                    "-check", netns=netns, timeout=60, sleep_scale=FAIL_SCALE)
        log2 = rec2.log() or ""
        assert status == 4, out + err
        assert "Fail to call curl_easy_perform, err:60" in log2
        assert "load or update failed!err:4" in out
        assert rec2.read("/tmp/Program.bin") is None and rec2.download_stat() is None
        assert rec2.signals() == []
    finally:
        stop_server(proc)
    # The head by a range request first, then the whole package.
    assert requests(www) == ["/Program.bin bytes=0-2047", "/Program.bin "]


# ---- answers that are no package, on the head request, the first attempt and a resumed one

REASONS = {403: "Forbidden: the server refuses the file",
           404: "Not Found: no such file on the server", 408: "Request Timeout",
           429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable", 504: "Gateway Timeout"}
ANSWERS = ([(code, when, 300) for code in (408, 429, 500, 502, 503, 504)
            for when in ("head", "first", "resumed")] +
           [(code, when, size) for code, size in ((404, 300), (403, 300), (404, 36 * 1024))
            for when in ("first", "resumed")])


@pytest.mark.parametrize("code,when,size", ANSWERS,
                         ids=[f"{c}-{w}-{s}" for c, w, s in ANSWERS])
def test_answers_on_the_first_and_a_resumed_attempt(recorder, netns, tmp_path, pkgtool, code,
                                                    when, size):
    """408, 429, 500, 502, 503 and 504 are waited out and the package installs; 403 and 404 (a
    short page or a 36 KB one) end the run with the status named and nothing left in /tmp."""
    rnd = random.Random(code * 10 + len(when))
    imgs = {"kernel": rnd.randbytes(200000), "program": rnd.randbytes(400000),
            "web": rnd.randbytes(100000)}
    pkg = pkgtool.build(imgs)
    www = tmp_path / "www"
    www.mkdir()
    (www / "Program.bin").write_bytes(pkg)
    proc = start_server(netns, [sys.executable, SERVERS, "http", www], tmp_path)
    rec = recorder(profile=0)
    before = rec.flash_state()
    path = f"/answer/{code}/{when}/{size}/Program.bin"
    try:
        status, out, err = rec.run("update", "-mycloud", "http://127.0.0.1" + path, "all", "-w",
                                   netns=netns, timeout=90, sleep_scale=FAIL_SCALE)
    finally:
        stop_server(proc)
    log = rec.log() or ""
    asked = [line for line in requests(www)]
    answer = f"{code} {REASONS[code]}"
    tmp_left = sorted(p.name for p in rec.path("/tmp").iterdir())
    assert "Program.bin.part" not in tmp_left
    if code in (408, 429, 500, 502, 503, 504):
        assert status == 0, out + err
        for role in ("kernel", "program", "web"):
            rec.assert_partition(role, imgs[role])
        wait = "asks to wait 2 s." if code in (429, 503) else "cannot answer now."
        assert f"{answer}: the server {wait}\n" in out, out
        assert "the whole file instead of the rest" not in out
        assert "File too small" not in out
        assert "Program.bin" not in tmp_left
        if when == "head":
            # The head is asked for again and the version checked before the download.
            assert asked[:3] == [f"{path} bytes=0-2047"] * 2 + [f"{path} "], asked
            assert "Package head fetched by a range request" in log
        elif when == "first":
            assert asked == [f"{path} bytes=0-2047", f"{path} ", f"{path} "], asked
            assert "Download put off: nothing received yet, the download starts again.\n" in out
        else:
            half = len(pkg) // 2
            assert asked == [f"{path} bytes=0-2047", f"{path} "] + [f"{path} bytes={half}-"] * 2, \
                asked
            assert f"Download put off: resuming from byte {half} of {len(pkg)}.\n" in out
    else:
        assert status == 4, out + err
        assert f"Download failed: the server answers {answer}.\n" in out, out
        assert "File too small" not in out and "sub image count" not in out
        assert "Program.bin" not in tmp_left
        assert rec.flash_state() == before
        # Nothing is asked again after a final answer.
        assert asked[-1] == (f"{path} " if when == "first" else f"{path} bytes={len(pkg) // 2}-")
