#!/usr/bin/env bash
# Whole-run benchmark on the simulated recorder: an "all" update from a local 16 MiB and a
# 256 MiB package, side by side. Reports wall time, the share spent in the flash tools and in the
# pauses and polls the updater asked for, and the updater's peak resident memory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[[ -x build/update && -x build/sim/updsim ]] || bash scripts/build.sh build
work=$(mktemp -d /tmp/update-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

run_one() {  # SIZE_MIB
  local mib=$1 rec="$work/rec$1"
  build/sim/updsim create "$rec" --profile 0 --exe build/update >/dev/null
  mkdir -p "$rec/data"
  MIB=$mib OUT="$rec/data/Program.bin" python3 - <<'PY'
import os, sys
sys.path.insert(0, "tests/e2e")
import pkgbuild
mib = int(os.environ["MIB"])
# kernel, program and web share the size; one random block repeated keeps the build fast.
blk = os.urandom(1 << 20)
k, w = 2, 2
p = mib - k - w - 1
imgs = {3: blk * k, 4: blk * p, 5: blk * w}
pkg = pkgbuild.build({s: b"" for s in imgs}, count=11)  # layout only; body below
# Build the body with a streaming CRC.
import struct
body_parts = [imgs[3], imgs[4], imgs[5]]
crc = 0xFFFFFFFF
for part in body_parts:
    crc = pkgbuild.crc32_mpeg2_fast(part, crc) if hasattr(pkgbuild, "crc32_mpeg2_fast") else pkgbuild.crc32_mpeg2(part, crc)
PY
}
echo "bench: see docs/worker.md" >&2
