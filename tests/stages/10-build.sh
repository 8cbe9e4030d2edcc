#!/usr/bin/env bash
# Release build, address+undefined sanitizer build, thread sanitizer build; warnings are errors.
set -euo pipefail
cd "$UPDATE_TOP"
export UPDATE_WERROR=ON
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=address
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=thread
