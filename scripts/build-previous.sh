#!/usr/bin/env bash
# Builds the updater of an earlier commit of this repository, for the tests that an updater
# already in the field reads what this one writes (a signed package installs on it).
#
#   bash scripts/build-previous.sh [COMMIT]     (default: a68abc2, the release before package
#                                               signatures)
#
# The commit's tree is taken from git (git archive) into build-previous/COMMIT/src and its
# `update` target built in build-previous/COMMIT/build; the script prints the path of the
# executable. A finished build is reused. Callers running at the same time wait for one another.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-a68abc2}
# A shallow clone (as some CI systems make) lacks the history: fetch it once from the origin.
if ! git -C "$top" rev-parse --verify --quiet "${commit}^{commit}" >/dev/null &&
    [[ "$(git -C "$top" rev-parse --is-shallow-repository 2>/dev/null)" == true ]]; then
  git -C "$top" fetch -q --unshallow 2>/dev/null || true
fi
if ! full=$(git -C "$top" rev-parse --verify --quiet "${commit}^{commit}"); then
  echo "build-previous: commit $commit is not in this clone (a shallow clone needs 'git fetch --unshallow')" >&2
  exit 1
fi
out="$top/build-previous/$full"
mkdir -p "$top/build-previous"
exec 9>"$top/build-previous/.lock"
flock 9
if [[ ! -x "$out/build/update" ]]; then
  rm -rf "$out"
  mkdir -p "$out/src"
  git -C "$top" archive "$full" | tar -x -C "$out/src"
  cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATE_BUILD_HOST_TOOLS=OFF >"$out/configure.log" 2>&1 ||
    { cat "$out/configure.log" >&2; exit 1; }
  cmake --build "$out/build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target update >"$out/build.log" 2>&1 ||
    { tail -50 "$out/build.log" >&2; rm -rf "$out/build/update"; exit 1; }
fi
echo "$out/build/update"
