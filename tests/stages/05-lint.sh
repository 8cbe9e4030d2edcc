#!/usr/bin/env bash
# Lint, before anything else runs: the C++ format (.clang-format) and clang-tidy (.clang-tidy, with
# the release build's compile commands, which this stage configures when they are missing).
set -uo pipefail
cd "$UPDATE_TOP"
failed=0
echo "--- format"
bash scripts/format.sh --check || failed=1
echo "--- clang-tidy"
if [[ ! -f build/compile_commands.json ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || failed=1
fi
bash scripts/tidy.sh build || failed=1
exit $failed
