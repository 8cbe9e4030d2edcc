#!/usr/bin/env bash
# NOR platform: the updater built for profile key 4 and its whole-program flash tests on a
# simulated NOR recorder.
set -euo pipefail
cd "$UPDATE_TOP"
cmake -S . -B build-nor -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_PLATFORM_KEY=4 -DUPDATE_WERROR=ON >/dev/null
cmake --build build-nor -j"$(nproc)" --target update updsim updsim-tool updsim-busybox updpkg
export UPDATE_BUILD_DIR="$UPDATE_TOP/build-nor" UPDATE_NOR_BUILD=1
exec /usr/bin/python3 -m pytest -q -n "${UPDATE_TEST_JOBS:-$(nproc)}" -m nor tests/e2e/test_flash_nor.py \
  tests/e2e/test_rescue.py tests/e2e/test_checked_bytes.py
