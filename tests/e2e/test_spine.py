"""The updater's spine on a simulated recorder: usage and version texts, the RAM copy, the
single-instance rule, the log line prefix, the address check, and the reboot sequence."""
import re

USAGE_HEAD = "Update v2.01\nupdate software of device.\n\n"
LOG_PREFIX = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[[A-Za-z_]+\.cpp \d+\]")


def test_no_words_prints_usage_and_exits_255(recorder):
    rec = recorder()
    status, out, _ = rec.run()
    assert status == 255
    assert out.startswith(USAGE_HEAD)
    assert "        -help     print help\n" in out
    assert "slaveuboot" not in out


def test_informational_words_answer_without_log_copy_or_count(recorder):
    rec = recorder(board_type="NVR-3216", version="V3.2.1.10B230101", inner="INNER-7",
                   uboot_rev="V1.57")
    status, out, _ = rec.run("-v")
    assert status == 0
    lines = out.splitlines()
    assert lines[0] == "Current version: V3.2.1.10B230101"
    assert lines[1] == "Inerversion: INNER-7"
    assert lines[2] == "Board type: NVR-3216"
    assert lines[3] == "Uboot version: V1.57"
    assert lines[4].startswith("Build date: ")
    assert len(lines) == 5
    assert not rec.path("/var/log/update.log").exists()
    assert not rec.path("/tmp/memupdate").exists()
    assert not rec.path("/tmp/psResult").exists()
    for words in (["-h"], ["-help"], ["-loop"]):
        status, out, _ = rec.run(*words)
        assert status == 0, words
        assert out.startswith(USAGE_HEAD), words
    status, out, _ = rec.run("-fix", "1")
    assert (status, out) == (0, "")
    assert not rec.path("/tmp/memupdate").exists()


def test_invalid_address_after_the_ram_copy_with_prefixed_log_lines(recorder):
    rec = recorder()
    status, out, _ = rec.run("-tftp", "1.2.3", "all")
    assert status == 255
    # A watcher of the progress learns of the refusal; the kept failure record is gone.
    assert rec.rate() == "101"
    assert rec.read("/tmp/update_rate.101") is None
    assert out == ("Start update process: update -tftp 1.2.3 all \n"
                   "ip address  error(i)\ninvalid remote address: 1.2.3\n")
    # The run re-executed from its RAM copy, a byte-for-byte copy of the installed updater.
    assert rec.read("/tmp/memupdate") == rec.read("/bin/update")
    log = rec.log().splitlines()
    assert log, "the log file holds the run"
    for line in log:
        assert LOG_PREFIX.match(line), line
    assert any(line.endswith("invalid remote address: 1.2.3") for line in log)
    assert any("TransType:0, UpdateType:227, ForceFlag:0, remote:1.2.3, user:admin, password:"
               in line for line in log)
    # An address check failure does not reboot.
    assert rec.signals() == []


def test_first_word_count_failure_ends_with_the_usage_text(recorder):
    rec = recorder()
    status, out, _ = rec.run("-tftp", "192.168.1.10")
    assert status == 255
    assert out.startswith(USAGE_HEAD)


def test_second_update_is_refused_while_one_runs(recorder):
    rec = recorder()
    # A process called "update" keeps running while a second update starts.
    # The shell here is the harness, not the updater: it names the recorder's files by their
    # paths on this machine. The first "update" is a stand-in that just keeps running.
    exe = rec.path("/bin/update")
    script = f"(exec -a update /usr/bin/sleep 5 &) ; sleep 0.3 ; exec -a update {exe} -local /data all"
    status, out, _ = rec.run("-c", script, exe="/bin/sh", argv0="sh")
    assert status == 255
    assert out == "Update is running, please wait.\n"
    assert not rec.path("/var/log/update.log").exists()
    assert rec.signals() == []


def test_failed_update_in_normal_mode_reboots(recorder):
    rec = recorder()
    rec.write("/proc/rmc/test", "")
    # Pauses a tenth of their length: the stand-in init sees each signal on its own.
    status, out, _ = rec.run("-local", "/nonexistent", "all", "-w", sleep_scale=0.1)
    assert status == 255
    assert "Update failed. System reboot soon...\n" in out
    assert "success" not in out
    assert rec.signals() == ["SIGTERM", "SIGTERM", "SIGTERM"]
    assert rec.read("/proc/rmc/test") == b"r"
    assert rec.read("/tmp/update_rate.log") == b"101"


def test_unreadable_log_and_missing_proc_files(recorder):
    rec = recorder(no_proc=["board_type", "uboot_rev"])
    status, out, _ = rec.run("-v")
    assert status == 0
    assert "Board type: Unknown\n" in out
    assert "Uboot version: Unknown\n" in out
    # A log file that cannot be opened is reported and the run goes on without it.
    rec.path("/var/log/update.log").mkdir()
    status, out, _ = rec.run("-tftp", "1..2.3", "all")
    assert status == 255
    assert out.startswith("Open log file /var/log/update.log failed\n"
                          "Start update process: update -tftp 1..2.3 all \n")
    assert out.endswith("ip address  error(j)\ninvalid remote address: 1..2.3\n")


def test_over_long_words_are_cut_and_nothing_lands_outside_the_root(recorder, tmp_path):
    rec = recorder()
    long_addr = "1" * 40
    status, out, _ = rec.run("-tftp", long_addr, "all", "-u", "u" * 300, "-p", "p" * 300)
    assert status == 255
    # The address field keeps 31 characters.
    assert f"invalid remote address: {'1' * 31}\n" in out
    assert "p" * 32 not in rec.log()
    outside = {p.name for p in tmp_path.iterdir()}
    assert outside == {"rec0"}
