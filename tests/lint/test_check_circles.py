"""The call-circle checker on objects compiled for each case from a few small sources."""
import pathlib
import shutil
import subprocess
import sys

import pytest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "lint" / "check_circles.py"
CXX = shutil.which("c++") or shutil.which("g++")


def build(top, sources):
    """Compiles each source (relative path -> text) to OBJ/path.cpp.o, as CMake names them."""
    assert CXX, "no C++ compiler (scripts/deps/base.txt installs it)"
    for rel, text in sources.items():
        src = top / "src" / rel
        src.parent.mkdir(parents=True, exist_ok=True)
        src.write_text(text)
        obj = top / "obj" / (rel + ".o")
        obj.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([CXX, "-c", str(src), "-o", str(obj)], check=True, timeout=60)
    return top / "obj"


def run_checker(objdir):
    done = subprocess.run([sys.executable, str(CHECKER), str(objdir)], capture_output=True,
                          text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


CASES = [
    # Two files of a folder that call each other.
    ({"a/x.cpp": "int y(); int x() { return y(); }",
      "a/y.cpp": "int x(); int y() { return x() + 1; }"},
     ["call circle inside a/: a/x.cpp -> a/y.cpp"]),
    # Round three files.
    ({"a/x.cpp": "int y(); int x() { return y(); }",
      "a/y.cpp": "int z(); int y() { return z(); }",
      "a/z.cpp": "int x(); int z() { return x(); }"},
     ["call circle inside a/: a/x.cpp -> a/y.cpp -> a/z.cpp"]),
    # A chain is no circle.
    ({"a/x.cpp": "int y(); int x() { return y(); }",
      "a/y.cpp": "int z(); int y() { return z(); }",
      "a/z.cpp": "int z() { return 1; }"},
     []),
    # Between folders the layering check decides, not this one.
    ({"a/x.cpp": "int y(); int x() { return y(); }",
      "b/y.cpp": "int x(); int y() { return x(); }"},
     []),
    # A circle in another folder is still found beside a clean one.
    ({"a/x.cpp": "int x() { return 1; }",
      "b/p.cpp": "int q(); int p() { return q(); }",
      "b/q.cpp": "int p(); int q() { return p(); }"},
     ["call circle inside b/: b/p.cpp -> b/q.cpp"]),
]


@pytest.mark.parametrize("sources,expected", CASES)
def test_circles_are_found_and_chains_pass(tmp_path, sources, expected):
    rc, out = run_checker(build(tmp_path, sources))
    found = [line for line in out.splitlines() if line.startswith("call circle")]
    assert found == expected, out
    assert rc == (1 if expected else 0), out


def test_a_folder_without_objects_fails(tmp_path):
    rc, out = run_checker(tmp_path)
    assert rc != 0 and "build first" in out
