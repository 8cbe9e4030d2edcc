#!/usr/bin/env bash
# The whole test command: installs what is missing, builds the release and sanitizer builds, and
# runs every test stage in tests/stages in order. Exits non-zero when any stage fails.
#
# --quick: the edit-test loop. Builds the release build (build/, warnings as errors as in the
# stages) and runs its unit tests side by side; installs nothing and runs no other stage.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [[ "${1:-}" == "--quick" ]]; then
  set -e
  start=$(date +%s)
  UPDATE_WERROR=ON bash scripts/build.sh build
  (cd build && ctest -j"${UPDATE_TEST_JOBS:-$(nproc)}" --output-on-failure --no-tests=error)
  echo "=== quick: build and unit tests passed ($(( $(date +%s) - start )) s)"
  exit 0
fi
if (($#)); then
  echo "usage: scripts/test.sh [--quick]" >&2
  exit 2
fi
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
