"""The compatibility and version gate in check-only runs on the simulated recorder, with packages
built by the package tool."""
import os
import subprocess

import pytest

TOP = os.environ.get("UPDATE_TOP", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("UPDATE_BUILD_DIR", os.path.join(TOP, "build"))
UPDSIM = os.path.join(BUILD, "sim", "updsim")
UPDPKG = os.path.join(BUILD, "tools", "updpkg")
UPDATE_EXE = os.path.join(BUILD, "update")

pytestmark = pytest.mark.skipif(not os.path.exists(UPDSIM), reason="simulator not built")


def make_recorder(tmp_path, board, version):
    root = str(tmp_path / "rec")
    subprocess.run([UPDSIM, "create", root, "--profile", "0", "--exe", UPDATE_EXE,
                    "--board-type", board, "--version", version], check=True, capture_output=True)
    return root


def package(tmp_path, root, pub, compat):
    # Every image an "all" request writes on profile 0: a check run admits the package as a whole.
    roles = []
    for role, size in (("kernel", 20000), ("program", 30000), ("web", 10000)):
        (tmp_path / f"{role}.bin").write_bytes(os.urandom(size))
        roles += ["--role", f"{role}={tmp_path / (role + '.bin')}"]
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    res = subprocess.run([UPDPKG, "build", "-o", os.path.join(root, "data", "Program.bin"),
                          "--inner", "IN-NEW", "--pub", pub, "--compat", compat, "--profile", "0",
                          *roles], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr


def check_run(root, *extra):
    return subprocess.run([UPDSIM, "run", root, "--timeout", "120", "--", "update", "-local", "/data",
                           "all", "-check", *extra], capture_output=True, text=True, errors="replace",
                          timeout=150)


@pytest.mark.parametrize("board,pub,compat,extra,status,message", [
    ("BRD-A100", "B3105P02", "BRD-X$BRD-A100", [], 0, None),
    ("BRD-C300", "B3105P02", "BRD-A100$BRD-B200", [], 256 - 3, "Board type is not compatible."),
    ("BRD-C300", "B3105P02", "BRD-A100$BRD-B200", ["-f"], 256 - 3, "Board type is not compatible."),
    ("BRD-A100", "B3105P01", "BRD-A100", [], 256 - 2,
     "Local version bigger than or equal as update version, not need update!"),
    ("BRD-A100", "B3105P00", "BRD-A100", ["-f"], 0, None),
])
def test_gate_in_a_check_only_run(tmp_path, board, pub, compat, extra, status, message):
    root = make_recorder(tmp_path, board, "B3105P01")
    package(tmp_path, root, pub, compat)
    res = check_run(root, *extra)
    assert res.returncode == status, res.stdout + res.stderr
    if message:
        assert message in res.stdout
        assert "check update valid failed." in res.stdout
    else:
        assert "check update valid failed." not in res.stdout
