#!/usr/bin/env bash
# Unit tests in every build (the sanitizer builds abort on the first report).
set -euo pipefail
cd "$UPDATE_TOP"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1
for dir in build build-asan build-tsan; do
  echo "--- unit tests in $dir"
  (cd "$dir" && ctest --output-on-failure)
done
