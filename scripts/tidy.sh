#!/usr/bin/env bash
# tidy.sh [BUILD]: clang-tidy (the checks of .clang-tidy) over the project's own sources with the
# compile commands of BUILD (default build/, the release build); fails on any finding. The
# path-sensitive analyzer runs over the product and the tools; the tests get the other checks (the
# analyzer would more than double the time spent in the expanded test macros).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$top/${1:-build}" && pwd)
[[ -f "$build/compile_commands.json" ]] || { echo "tidy: no $build/compile_commands.json: build first" >&2; exit 1; }
runner=${RUN_CLANG_TIDY:-run-clang-tidy}
command -v "$runner" >/dev/null || { echo "tidy: $runner is not installed (scripts/deps/tests.txt)" >&2; exit 1; }
log=$(mktemp /tmp/tidy.XXXXXX)
trap 'rm -f "$log"' EXIT
dirs='acquire|common|install|mtdtools|oem|package|platform|run|sim|tests|tools'
jobs=${UPDATE_TEST_JOBS:-$(nproc)}
status=0
"$runner" -p "$build" -j "$jobs" -quiet "^$top/($dirs)/(?!.*_test\.cpp\$).*\.cpp\$" >"$log" 2>&1 || status=1
"$runner" -p "$build" -j "$jobs" -quiet -checks=-clang-analyzer-* "^$top/($dirs)/.*_test\.cpp\$" >>"$log" 2>&1 || status=1
# The runner echoes every command and counts the warnings it suppressed; the findings are what
# is worth reading.
sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -vE '^(clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter|Running clang-tidy)' || true
echo "tidy: $(grep -cE '^clang-tidy' "$log" || true) files checked$( ((status)) && echo ", FINDINGS")"
exit "$status"
