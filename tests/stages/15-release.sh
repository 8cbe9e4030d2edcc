#!/usr/bin/env bash
# The build types a product build uses, Release (-O3) and MinSizeRel (-Os), build the updater
# with warnings as errors, host and armhf. Optimisation levels change what GCC can prove and so
# which warnings it gives; only the executable is built here, which keeps the stage short.
set -euo pipefail
cd "$UPDATE_TOP"
for type in Release MinSizeRel; do
  for target in host armhf; do
    dir=build-check/$target-$type
    opts=(-DCMAKE_BUILD_TYPE=$type -DUPDATE_WERROR=ON -DUPDATE_BUILD_HOST_TOOLS=OFF)
    [[ $target == armhf ]] && opts+=(-DCMAKE_TOOLCHAIN_FILE="$UPDATE_TOP/cmake/armhf-toolchain.cmake")
    start=$(date +%s)
    # Quiet when it builds; the whole output when it does not.
    out=$(cmake -S . -B "$dir" -G Ninja "${opts[@]}" 2>&1 &&
          cmake --build "$dir" --target update -j"$(nproc)" 2>&1) || { echo "$out"; exit 1; }
    size=$(stat -c %s "$dir/update")
    echo "$target $type: update built, $size bytes ($(( $(date +%s) - start )) s)"
  done
done
