#!/usr/bin/env bash
# Release build, address+undefined sanitizer build, thread sanitizer build; warnings are errors.
# The release build's objects are checked for call circles inside a folder.
set -euo pipefail
cd "$UPDATE_TOP"
export UPDATE_WERROR=ON
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# No two sources of a folder call each other round a circle (the layering check sees folders only).
/usr/bin/python3 scripts/lint/check_circles.py build/CMakeFiles/updatecore.dir
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=address
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=thread
