"""Firmware packages for the whole-program tests, made by the host package tool
(build/tools/updpkg, docs/package-tool.md), so the tests and the updater share one implementation
of the package format."""
import os
import pathlib
import subprocess
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[2]


def updpkg_path():
    for build in (os.environ.get("UPDATE_BUILD_DIR"), REPO / "build"):
        if build and (pathlib.Path(build) / "tools" / "updpkg").exists():
            return pathlib.Path(build) / "tools" / "updpkg"
    return REPO / "build" / "tools" / "updpkg"


def build(images, *, profile=0, count=None, inner="IN2.0.0.1", skip="x", pub="R1010P02",
          compat="BRD-A100", bad_crc=False, version_text=None, out=None):
    """images: {role name or slot number: bytes or host path}. Returns the package's bytes, and
    leaves it at ``out`` as well when given."""
    with tempfile.TemporaryDirectory(prefix="updpkg-") as work:
        work = pathlib.Path(work)
        argv = [str(updpkg_path()), "build", "-o", str(out or work / "Program.bin"),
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
        res = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        if res.returncode != 0:
            raise RuntimeError(f"updpkg build failed: {res.stderr}")
        return pathlib.Path(out or work / "Program.bin").read_bytes()
