#!/usr/bin/env bash
# Whole-program tests: the real executable on simulated recorders (pytest.ini at the top; the NOR
# tests run in their own stage).
set -euo pipefail
cd "$UPDATE_TOP"
# Twice as many workers as cores: many of these tests spend their time waiting on a stalled
# server, a slow link or a resumed download's pause, not computing.
# Each run's simulated recorders take many GiB (their flash images); pytest keeps the last three
# runs' folders, so the stage gives its own and removes it when it ends.
base=$(mktemp -d /tmp/update-e2e.XXXXXX)
trap 'rm -rf "$base"' EXIT
/usr/bin/python3 -m pytest -q -n "${UPDATE_TEST_JOBS:-$(( $(nproc) * 2 ))}" -m "not nor" \
  --basetemp="$base/t" tests/e2e
