#!/usr/bin/env bash
# Unit tests in every build, each test a process of its own and as many side by side as there are
# cores (the sanitizer builds abort on the first report); then a 30-second run of each fuzz target
# in the clang build.
set -euo pipefail
cd "$UPDATE_TOP"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1
# Twice as many tests at a time as cores: the download tests wait on their servers' stalls.
jobs=${UPDATE_TEST_JOBS:-$(( $(nproc) * 2 ))}
for dir in build build-asan build-tsan; do
  echo "--- unit tests in $dir"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --no-tests=error)
done
echo "--- fuzz targets, 30 s each"
bash scripts/fuzz.sh 30
