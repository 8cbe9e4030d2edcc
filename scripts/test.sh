#!/usr/bin/env bash
# The whole test command: installs what is missing, builds the release and sanitizer builds, and
# runs every test stage in tests/stages in order. Exits non-zero when any stage fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh || exit 1
export UPDATE_TOP="$top"
# Every stage's build treats compiler warnings as errors (scripts/build.sh passes it on).
export UPDATE_WERROR=ON
failed=0
for stage in tests/stages/*.sh; do
  echo "=== stage $(basename "$stage")"
  start=$(date +%s)
  if bash "$stage"; then
    echo "=== stage $(basename "$stage") passed ($(( $(date +%s) - start )) s)"
  else
    echo "=== stage $(basename "$stage") FAILED ($(( $(date +%s) - start )) s)"
    failed=1
  fi
done
exit $failed
