#!/usr/bin/env bash
# Whole-program tests: the real executable on simulated recorders.
set -euo pipefail
cd "$UPDATE_TOP"
if ! ls tests/e2e/test_*.py >/dev/null 2>&1; then
  echo "no whole-program tests yet"
  exit 0
fi
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$(nproc)" tests/e2e
