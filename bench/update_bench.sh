#!/usr/bin/env bash
# Whole-run benchmark on the simulated recorder: an "all" update (in-process, "-loop -w") from a
# local 16 MiB and a 256 MiB package, side by side. Reports wall time, the time of the pauses the
# updater asked for (scaled as the simulator runs them), and the updater's peak resident memory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[[ -x build/update && -x build/sim/updsim ]] || bash scripts/build.sh build
work=$(mktemp -d /tmp/update-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
scale=0.01

run_one() {  # SIZE_MIB -> "wall pauses peak_kib"
  local mib=$1 rec="$work/rec$1"
  build/sim/updsim create "$rec" --profile 0 --exe build/update >/dev/null
  mkdir -p "$rec/data"
  MIB=$mib OUT="$rec/data/Program.bin" python3 - <<'PY'
import os, sys
sys.path.insert(0, "tests/e2e")
import pkgbuild
mib = int(os.environ["MIB"])
blk = os.urandom(1 << 20)
k = max(1, mib // 8)
w = max(1, mib // 8)
p = mib - k - w - 1
open(os.environ["OUT"], "wb").write(pkgbuild.build({3: blk * k, 4: blk * p, 5: blk * w}))
PY
  local peak=0 start end
  start=$(date +%s.%N)
  build/sim/updsim run "$rec" --sleep-scale "$scale" -- update -local /data all -w -loop >"$work/out$mib" 2>&1 &
  local runner=$!
  while kill -0 "$runner" 2>/dev/null; do
    for st in /proc/[0-9]*/status; do
      exe=$(readlink "${st%/status}/exe" 2>/dev/null || true)
      [[ "$exe" == "$rec/tmp/memupdate" ]] || continue
      hwm=$(awk '/VmHWM/{print $2}' "$st" 2>/dev/null || echo 0)
      (( hwm > peak )) && peak=$hwm
    done
    sleep 0.05
  done
  wait "$runner" || true
  end=$(date +%s.%N)
  local pauses
  pauses=$(awk -v s="$scale" '{t+=$1} END {printf "%.3f", t*s}' "$rec/sim/sleeps.log" 2>/dev/null || echo 0)
  echo "$(echo "$end - $start" | bc) $pauses $peak"
}

read -r w16 p16 m16 < <(run_one 16)
read -r w256 p256 m256 < <(run_one 256)
printf '%-8s %10s %12s %14s\n' package "wall [s]" "pauses [s]" "peak RSS [KiB]"
printf '%-8s %10.2f %12s %14s\n' 16MiB "$w16" "$p16" "$m16"
printf '%-8s %10.2f %12s %14s\n' 256MiB "$w256" "$p256" "$m256"
echo "ratio wall 256/16: $(echo "scale=2; $w256 / $w16" | bc)"
echo "peak RSS difference: $(( m256 - m16 )) KiB"
