"""The compatibility and version gate in check-only runs on the simulated recorder, with packages
built by the package tool."""
import os

import pytest


def check_run(rec, *extra):
    return rec.run("update", "-local", "/data", "all", "-check", *extra, timeout=120)


@pytest.mark.parametrize("board,pub,compat,extra,status,message", [
    ("BRD-A100", "B3105P02", "BRD-X$BRD-A100", [], 0, None),
    ("BRD-C300", "B3105P02", "BRD-A100$BRD-B200", [], 256 - 3, "Board type is not compatible."),
    ("BRD-C300", "B3105P02", "BRD-A100$BRD-B200", ["-f"], 256 - 3, "Board type is not compatible."),
    ("BRD-A100", "B3105P01", "BRD-A100", [], 256 - 2,
     "Local version bigger than or equal as update version, not need update!"),
    ("BRD-A100", "B3105P00", "BRD-A100", ["-f"], 0, None),
])
def test_gate_in_a_check_only_run(recorder, pkgtool, board, pub, compat, extra, status, message):
    rec = recorder(profile=0, board_type=board, version="B3105P01")
    # Every image an "all" request writes on profile 0: a check run admits the package as a whole.
    images = {"kernel": os.urandom(20000), "program": os.urandom(30000), "web": os.urandom(10000)}
    rec.write("/data/Program.bin", pkgtool.build(images, inner="IN-NEW", pub=pub, compat=compat))
    returncode, stdout, stderr = check_run(rec, *extra)
    assert returncode == status, stdout + stderr
    if message:
        assert message in stdout
        assert "check update valid failed." in stdout
    else:
        assert "check update valid failed." not in stdout
