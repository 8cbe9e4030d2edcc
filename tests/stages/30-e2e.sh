#!/usr/bin/env bash
# Whole-program tests: the real executable on simulated recorders (pytest.ini at the top; the NOR
# tests run in their own stage).
set -euo pipefail
cd "$UPDATE_TOP"
# Twice as many workers as cores: many of these tests spend their time waiting on a stalled
# server, a slow link or a resumed download's pause, not computing.
exec /usr/bin/python3 -m pytest -q -n "${UPDATE_TEST_JOBS:-$(( $(nproc) * 2 ))}" -m "not nor" tests/e2e
