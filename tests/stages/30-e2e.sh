#!/usr/bin/env bash
# Whole-program tests: the real executable on simulated recorders (pytest.ini at the top; the NOR
# tests run in their own stage).
set -euo pipefail
cd "$UPDATE_TOP"
exec /usr/bin/python3 -m pytest -q -n "${UPDATE_TEST_JOBS:-$(nproc)}" -m "not nor" tests/e2e
