#!/usr/bin/env bash
# The whole-program tests once more, against the address + undefined sanitizer build: a run that
# leaks, overruns a buffer or trips undefined behaviour ends with another status than the test
# expects (LeakSanitizer is on). The NOR tests run in their own stage.
set -euo pipefail
cd "$UPDATE_TOP"
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$UPDATE_TOP/tests/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export UPDATE_BUILD_DIR="$UPDATE_TOP/build-asan"
# Twice as many workers as cores: many of these tests spend their time waiting on a stalled
# server, a slow link or a resumed download's pause, not computing.
# Each run's simulated recorders take many GiB (their flash images); pytest keeps the last three
# runs' folders, so the stage gives its own and removes it when it ends.
base=$(mktemp -d /tmp/update-e2e.XXXXXX)
trap 'rm -rf "$base"' EXIT
/usr/bin/python3 -m pytest -q -n "${UPDATE_TEST_JOBS:-$(( $(nproc) * 2 ))}" -m "not nor" \
  --basetemp="$base/t" tests/e2e
