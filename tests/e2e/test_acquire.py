"""Getting the package: the address check of the real updater, and the fetch and head read run
on simulated recorders against real servers (tftpd-hpa, pyftpdlib, an HTTP(S) server with fault
paths) inside the test's own network namespace, through the recorder's real busybox tools."""
import os
import pathlib
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
SERVERS = HERE / "acquire_servers.py"


def package(version="PUB:V3.2.1.10B230101", compat="NVR-3216;NVR-0816", size=300000):
    head = version.encode().ljust(256, b"\0") + compat.encode().ljust(1792, b"\0")
    return (head + os.urandom(max(0, size - len(head))))[:size]


@pytest.fixture(scope="session")
def driver(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("driver") / "acquire_driver"
    mxml = subprocess.run(["pkg-config", "--libs", "mxml"], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.split()
    # A sanitizer build's library needs the sanitizer's run-time in the driver too.
    cache = (build_dir / "CMakeCache.txt").read_text(errors="replace")
    sanitize = ["-fsanitize=address,undefined"] if "UPDATE_SANITIZE:STRING=address" in cache else []
    subprocess.run(["c++", "-O1", "-std=c++20", *sanitize, f"-I{REPO}", str(HERE / "acquire_driver.cpp"),
                    str(build_dir / "libupdatecore.a"), "-lcurl", *mxml, "-pthread", "-o",
                    str(out)], check=True)
    return out


def fetch(driver, rec, netns, kind, remote="127.0.0.1", user="admin", password="admin",
          file="Program.bin", url="", ca=None, scale="0.01", timeout=120):
    argv = [str(driver), str(rec.root), str(kind), remote, user, password, file, url]
    if ca is not None:
        # The recorder's trust store holds the test CA: bound over the system bundle in a
        # private mount namespace, so the download sets no TLS option of its own.
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"',
                str(ca)] + argv
    env = dict(os.environ, UPDATE_SIM_SLEEP_SCALE=scale)
    res = subprocess.run(["ip", "netns", "exec", netns] + argv, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=timeout, env=env)
    lines = dict(line.split("=", 1) for line in res.stdout.splitlines() if "=" in line)
    return int(lines.get("result", "999")), res.stdout, rec.log() or ""


def start(netns, argv, tmp_path):
    proc = netns.popen(argv, stdout=subprocess.PIPE, stderr=open(tmp_path / "server.err", "w"),
                       text=True)
    assert proc.stdout.readline().strip() == "ready", (tmp_path / "server.err").read_text()
    return proc


ADDRESS_CASES = [
    ("192.168.1.10", True, []),
    ("999.1.1.1", True, []),
    ("010.000.1.1", True, []),
    ("1.2.3", False, ["ip address  error(i)"]),
    ("1.2.3.4.5", False, ["ip address  error(i)"]),
    ("1.2.3.", False, ["ip address  error(i)"]),
    ("1..2.3", False, ["ip address  error(j)"]),
    ("1234.1.1.1", False, ["ip address  error(j)"]),
    ("recorder.local", False, []),
    ("1.2.3.4 ", False, []),
]


def test_address_check_of_the_real_updater(recorder):
    rec = recorder()
    for addr, ok, messages in ADDRESS_CASES:
        status, out, _ = rec.run("-tftp", addr, "all", "-w")
        if ok:
            assert "invalid remote address" not in out, addr
            continue
        assert status == 255, addr
        want = "".join(m + "\n" for m in messages) + f"invalid remote address: {addr}\n"
        assert out.endswith(want), (addr, out)
    # Local and cloud requests never look at the address.
    for words in (["-local", "/data", "all"], ["-mycloud", "http://127.0.0.1/x", "all"]):
        status, out, _ = rec.run(*words, "-w")
        assert "invalid remote address" not in out and "ip address" not in out, words


def test_tftp_fetch_from_tftpd_hpa(recorder, netns, tftp_root, driver):
    rec = recorder()
    pkg = package()
    # No file on the server: three failed runs, three pauses, the tool's errors in the log.
    result, out, log = fetch(driver, rec, netns, 0)
    assert result == -1
    assert "load bin file failed! please try again!\n" in out
    assert out.count("Get remote bin file failed.\n") == 1
    assert rec.sleeps().count(1.0) == 3
    assert log.count("loading cmd: /usr/bin/tftp -g -r Program.bin -l /tmp/Program.bin "
                     "-b 8192 127.0.0.1") == 1
    assert log.count("tftp: ") >= 3

    (tftp_root / "Program.bin").write_bytes(pkg)
    os.chmod(tftp_root / "Program.bin", 0o644)
    result, out, log = fetch(driver, rec, netns, 0)
    assert result == 0, out
    assert "done!\n" in out
    assert "version=PUB:V3.2.1.10B230101\n" in out
    assert rec.read("/tmp/Program.bin") == pkg
    assert "read head:PUB:V3.2.1.10B230101, compatlist: NVR-3216;NVR-0816" in log


def test_tftp_server_failing_twice_then_answering(recorder, netns, tftp_root, driver):
    rec = recorder()
    pkg = package()
    # The file appears on the server once the second run has failed (real 1 s pauses).
    import threading

    def place():
        deadline = time.time() + 30
        while time.time() < deadline:
            if (rec.log() or "").count("tftp: ") >= 2:
                (tftp_root / "Program.bin").write_bytes(pkg)
                os.chmod(tftp_root / "Program.bin", 0o644)
                return
            time.sleep(0.02)

    t = threading.Thread(target=place)
    t.start()
    result, out, log = fetch(driver, rec, netns, 0, scale="1")
    t.join()
    assert result == 0, out
    assert out.count("done!\n") == 1
    assert rec.sleeps().count(1.0) == 2
    assert rec.read("/tmp/Program.bin") == pkg


def test_ftp_credentials_reach_the_server_as_data(recorder, netns, driver, tmp_path):
    rec = recorder()
    srv_dir = tmp_path / "ftp"
    srv_dir.mkdir()
    (srv_dir / "fw dir").mkdir()
    pkg = package()
    (srv_dir / "fw dir" / "Program.bin").write_bytes(pkg)
    user, password = "op erator;id", "p\"a ss;w'd$(reboot)"
    record = tmp_path / "logins.txt"
    proc = start(netns, [sys.executable, SERVERS, "ftp", srv_dir, user, password, record], tmp_path)
    try:
        result, out, log = fetch(driver, rec, netns, 1, user=user, password=password,
                                 file="fw dir/Program.bin")
        assert result == 0, out + log
        assert rec.read("/tmp/Program.bin") == pkg
        assert record.read_text().splitlines() == [repr((user, password))]
        assert password not in log and password not in out
        assert "-p ****** -- 127.0.0.1 /tmp/Program.bin 'fw dir/Program.bin'" in log
        # Nothing ran from the values: no reboot journal entry, nothing outside the recorder.
        assert not any("reboot" in w[0] for w in rec.journal_words() if w)
    finally:
        proc.terminate()
        proc.wait()


def test_local_package_is_read_in_place(recorder, netns, driver):
    rec = recorder()
    rec.write("/data/Program.bin", package(size=100)[:100])
    result, out, log = fetch(driver, rec, netns, 3, remote="", file="/data/Program.bin")
    assert result == 0
    assert "open file:/data/Program.bin" in log
    assert not rec.path("/tmp/Program.bin").exists()


@pytest.fixture
def http_server(netns, tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    pkg = package(size=1500000)
    (www / "Program.bin").write_bytes(pkg)
    proc = start(netns, [sys.executable, SERVERS, "http", www], tmp_path)
    yield www, pkg
    proc.terminate()
    proc.wait()


@pytest.mark.parametrize("path,result,requests", [
    ("/Program.bin", 0, 1),
    ("/r/3/Program.bin", 0, 4),
    ("/r/4/Program.bin", 4, 4),
    # An error page is no package: nothing is written and the status is named.
    ("/missing", 4, 1),
    # Without a length the end of the body is the close: the whole package arrived.
    ("/nolen/Program.bin", 0, 1),
])
def test_http_download(recorder, netns, driver, http_server, path, result, requests):
    www, pkg = http_server
    rec = recorder()
    res, out, log = fetch(driver, rec, netns, 5, remote="", file="/tmp/Program.bin",
                          url="http://127.0.0.1" + path)
    assert res == result, out + log
    assert len((www / "requests.log").read_text().splitlines()) == requests
    if result == 0:
        assert rec.read("/tmp/Program.bin") == pkg
        assert rec.download_stat() == "Stat:0,DownladRate:100"
        assert rec.rate() == "50"
    else:
        assert not rec.path("/tmp/Program.bin").exists()
        assert not rec.path("/tmp/download_stat.log").exists()
        assert rec.rate() == "101"
        assert f"Download failed err is[{result}]" in log
        assert out.count("Get remote bin file failed.\n") == 2
    if path == "/missing":
        assert "Http breakpoint transmission fails. err is 23/404 (404 Not Found" in log
        assert ("Download failed: the server answers 404 Not Found: no such file on the "
                "server.\n") in out


def test_http_existing_package_means_no_request(recorder, netns, driver, http_server):
    www, _ = http_server
    rec = recorder()
    rec.write("/tmp/Program.bin", package(size=5000))
    res, _, _ = fetch(driver, rec, netns, 5, remote="", file="/tmp/Program.bin",
                      url="http://127.0.0.1/Program.bin")
    assert res == 0
    assert not (www / "requests.log").exists()
    assert rec.download_stat() is None


@pytest.mark.parametrize("path,result", [("/stall/Program.bin", 0), ("/norange/Program.bin", 4)])
def test_http_stall_after_a_million_bytes(recorder, netns, driver, http_server, path, result):
    # The real 30-second low-speed time of the updater.
    www, pkg = http_server
    rec = recorder()
    res, out, log = fetch(driver, rec, netns, 5, remote="", file="/tmp/Program.bin",
                          url="http://127.0.0.1" + path, timeout=150)
    assert res == result, out + log
    reqs = (www / "requests.log").read_text().splitlines()
    assert reqs == [f"{path} ", f"{path} bytes=1000000-"]
    assert "Http breakpoint transmission fails. err is 28/200" in log
    if result == 0:
        assert rec.read("/tmp/Program.bin") == pkg
    else:
        assert not rec.path("/tmp/Program.bin").exists()
        assert "Fail to call curl_easy_perform, err:33" in log


def test_https_with_the_test_ca(recorder, netns, driver, tmp_path, test_ca):
    ca, cert, key = test_ca
    www = tmp_path / "www"
    www.mkdir()
    pkg = package()
    (www / "Program.bin").write_bytes(pkg)
    proc = start(netns, [sys.executable, SERVERS, "http", www, "--port", "443", "--tls", cert, key],
                 tmp_path)
    try:
        rec = recorder()
        res, out, log = fetch(driver, rec, netns, 5, remote="", file="/tmp/Program.bin",
                              url="https://127.0.0.1/Program.bin", ca=ca)
        assert res == 0, out + log
        assert rec.read("/tmp/Program.bin") == pkg
        # Without the CA in the trust store the certificate is refused.
        rec2 = recorder()
        res, out, log = fetch(driver, rec2, netns, 5, remote="", file="/tmp/Program.bin",
                              url="https://127.0.0.1/Program.bin")
        assert res == 4
        assert "Fail to call curl_easy_perform, err:60" in log
        assert not rec2.path("/tmp/Program.bin").exists()
    finally:
        proc.terminate()
        proc.wait()
