#!/usr/bin/env bash
# Static checks of the tree, before anything is built: the include layering, the C++ format
# (.clang-format) and clang-tidy (.clang-tidy, with the release build's compile commands, which
# this stage configures when they are missing). The stage fails when any of them fails.
set -uo pipefail
cd "$UPDATE_TOP"
status=0
echo "--- layering"
# The includes follow the layering table of docs/architecture.md (and the checker does its job).
/usr/bin/python3 -m pytest -q tests/lint || status=1
/usr/bin/python3 scripts/lint/check_layers.py || status=1
echo "--- format"
bash scripts/format.sh --check || status=1
echo "--- clang-tidy"
if [[ ! -f build/compile_commands.json ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || status=1
fi
bash scripts/tidy.sh build || status=1
exit $status
