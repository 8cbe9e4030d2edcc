#!/usr/bin/env bash
# format.sh [--check]: formats the tree's C++ sources in place by .clang-format; with --check,
# changes nothing, names each file that is not formatted and fails when there is one. The style is
# pinned to clang-format 14: another version formats some constructs differently.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fmt=${CLANG_FORMAT:-clang-format}
command -v "$fmt" >/dev/null || { echo "format: $fmt is not installed (scripts/deps/tests.txt)" >&2; exit 1; }
"$fmt" --version | grep -q "version 14\." || { echo "format: $fmt is not version 14: $("$fmt" --version)" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)
fi
((${#files[@]})) || { echo "format: no sources found" >&2; exit 1; }
if [[ "${1:-}" != "--check" ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$(nproc)" "$fmt" -i
  exit 0
fi
bad=0
for file in "${files[@]}"; do
  if ! "$fmt" "$file" | cmp -s - "$file"; then
    echo "not formatted: $file (scripts/format.sh formats it)"
    bad=$((bad + 1))
  fi
done
echo "format: ${#files[@]} files, $bad not formatted"
((bad == 0))
