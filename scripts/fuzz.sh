#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang in build-fuzz and runs each of them
# for SECONDS (default 60) in parallel. Corpora are kept in build-fuzz/corpus/<target>; a crash
# leaves its input in build-fuzz/ and makes the script fail.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUPDATE_SANITIZE=address -DCMAKE_CXX_FLAGS="-Wno-unknown-warning-option" >/dev/null
cmake --build "$top/build-fuzz" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target fuzz_package_table fuzz_version fuzz_gate
cd "$top/build-fuzz"
pids=()
for t in package_table version gate; do
  mkdir -p "corpus/$t"
  ./fuzz/fuzz_$t -max_total_time="$secs" -max_len=70000 -print_final_stats=1 "corpus/$t" \
    >"fuzz_$t.log" 2>&1 &
  pids+=($!)
done
rc=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || rc=1
done
for t in package_table version gate; do
  echo "== $t: $(grep -E 'stat::number_of_executed_units|Done ' fuzz_$t.log | tr '\n' ' ')"
  grep -E 'ERROR|SUMMARY|crash-' "fuzz_$t.log" || true
done
exit $rc
