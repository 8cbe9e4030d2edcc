"""The layering checker run as the lint stage runs it, on small trees made for each case."""
import pathlib
import subprocess
import sys

import pytest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "lint" / "check_layers.py"

TABLE = """# Architecture

## Which folder may include which

| folder | may include |
|---|---|
| `platform/` | (nothing but itself) |
| `common/` | `platform/` |
| `package/` | `common/`, `platform/` |
| `run/` | `package/`, `common/`, `platform/` |
| `tests/` | `run/`, `package/`, `common/`, `platform/` |

## Next section

| `package/` | `run/` |
"""


def run_checker(top):
    done = subprocess.run([sys.executable, str(CHECKER), str(top)], capture_output=True,
                          text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


def make_tree(top, files, doc=TABLE):
    if doc is not None:
        (top / "docs").mkdir(parents=True)
        (top / "docs" / "architecture.md").write_text(doc)
    for rel, text in files.items():
        path = top / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


# (case, files, expected exit status, texts the output must hold)
CASES = [
    ("down and own folder", {
        "run/main.cpp": '#include "run/entry.h"\n#include "package/crc.h"\n#include <cstdio>\n',
        "package/crc.cpp": '#include "common/log.h"\n#include "platform/device.h"\n',
        "platform/device.cpp": '#include "platform/device.h"\n'}, 0,
     ["every include follows"]),
    ("upward include", {
        "package/crc.cpp": '#include "package/crc.h"\n\n#include "run/worker.h"\n'}, 1,
     ['package/crc.cpp:3: package/ may not include "run/worker.h"',
      "package/ may include common/, package/, platform/", "1 wrong include"]),
    ("the seam includes nothing above it", {
        "platform/device.cpp": '  #  include "common/log.h"\n'}, 1,
     ['platform/device.cpp:1: platform/ may not include "common/log.h"']),
    ("a row outside its section does not count", {
        "package/gate.cpp": '#include "run/options.h"\n'}, 1,
     ['package/gate.cpp:1: package/ may not include "run/options.h"']),
    ("include without its folder", {
        "common/log.cpp": '#include "log.h"\n'}, 1,
     ['common/log.cpp:1: "log.h" does not name a folder of the layering table']),
    ("include of a folder not in the table", {
        "common/log.cpp": '#include "vendor/x.h"\n'}, 1,
     ['common/log.cpp:1: "vendor/x.h" does not name a folder']),
    ("folder without a row", {
        "extra/thing.cpp": '#include "common/log.h"\n'}, 1,
     ["extra/thing.cpp: folder extra/ has no row in the layering table"]),
    ("tests may drive higher layers", {
        "package/crc_test.cpp": '#include "run/entry.h"\n#include "tests/unit/capture.h"\n',
        "package/package_test_util.h": '#include "run/worker.h"\n'}, 0,
     ["every include follows"]),
    ("product code never includes test support", {
        "run/worker.cpp": '#include "package/package_test_util.h"\n',
        "run/entry.cpp": '#include "tests/unit/capture.h"\n'}, 1,
     ['run/worker.cpp:1: product code includes the test-support header '
      '"package/package_test_util.h"',
      'run/entry.cpp:1: run/ may not include "tests/unit/capture.h"', "2 wrong include"]),
    ("build trees and hidden folders are not read", {
        "build/gen/x.cpp": '#include "run/worker.h"\n',
        ".git/x.h": '#include "run/worker.h"\n',
        "package/crc.cpp": '#include "common/log.h"\n'}, 0,
     ["every include follows"]),
]


@pytest.mark.parametrize("files,status,texts", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_includes_against_the_table(tmp_path, files, status, texts):
    make_tree(tmp_path, files)
    code, out = run_checker(tmp_path)
    assert code == status, out
    for text in texts:
        assert text in out, out


@pytest.mark.parametrize("doc,text", [
    (None, "missing; it holds the layering table"),
    ("# Architecture\n\nno table here\n", "no section '## Which folder may include which'"),
    ("## Which folder may include which\n\nprose only\n", "holds no table rows"),
], ids=["no document", "no section", "no rows"])
def test_a_missing_table_fails_the_check(tmp_path, doc, text):
    make_tree(tmp_path, {"common/log.cpp": '#include "common/log.h"\n'}, doc=doc)
    code, out = run_checker(tmp_path)
    assert code == 1, out
    assert text in out, out

