#!/usr/bin/env bash
# NOR platforms: the updater built for profile key 4 (8 MiB NOR, one environment copy) and its
# whole-program flash tests on a simulated NOR recorder (marker nor); then the build for profile
# key 3 (32 MiB NOR, two environment copies), only what the rescue scheme's tests need, and its
# rescue sweeps (marker nor3).
set -euo pipefail
cd "$UPDATE_TOP"
targets=(update updsim updsim-tool updsim-busybox updpkg)
cmake -S . -B build-nor -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_PLATFORM_KEY=4 -DUPDATE_WERROR=ON >/dev/null
cmake --build build-nor -j"$(nproc)" --target "${targets[@]}"
cmake -S . -B build-nor3 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_PLATFORM_KEY=3 -DUPDATE_WERROR=ON >/dev/null
cmake --build build-nor3 -j"$(nproc)" --target "${targets[@]}"
export UPDATE_NOR_BUILD=1
jobs="${UPDATE_TEST_JOBS:-$(nproc)}"
# The recorders' flash images (32 MiB of whole flash each on profile 3) go into a folder of the
# stage's own, removed when it ends (pytest would keep the last three runs' folders).
base=$(mktemp -d /tmp/update-nor.XXXXXX)
trap 'rm -rf "$base"' EXIT
UPDATE_BUILD_DIR="$UPDATE_TOP/build-nor" /usr/bin/python3 -m pytest -q -n "$jobs" -m "nor and not nor3" \
  --basetemp="$base/key4" tests/e2e/test_flash_nor.py tests/e2e/test_rescue.py tests/e2e/test_checked_bytes.py
UPDATE_BUILD_DIR="$UPDATE_TOP/build-nor3" /usr/bin/python3 -m pytest -q -n "$jobs" -m nor3 \
  --basetemp="$base/key3" tests/e2e/test_rescue.py
