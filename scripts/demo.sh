#!/usr/bin/env bash
# The main job on a simulated recorder. Installs what is missing, builds, then shows a run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh build
work=$(mktemp -d /tmp/update-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
rec=$(build/sim/updsim create "$work/rec" --board-type NVR-DEMO --version V1.0.0.1B240101)
echo "== update -v"
build/sim/updsim run "$rec" -- -v
echo "== update -tftp 1.2.3 all (a refused address)"
build/sim/updsim run "$rec" -- -tftp 1.2.3 all || echo "exit status $?"
echo "== the log file"
cat "$rec/var/log/update.log"
