#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the project into DIR.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}; shift || true
# UPDATE_WERROR (ON or OFF) in the environment sets the warnings-as-errors option; the test
# command turns it on for every stage. CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs.
cmake -S "$top" -B "$top/$dir" -G Ninja ${UPDATE_WERROR:+-DUPDATE_WERROR=$UPDATE_WERROR} "$@" >/dev/null
cmake --build "$top/$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
