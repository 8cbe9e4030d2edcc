#!/usr/bin/env bash
# ARMv5TE boards without an FPU: the self-contained armel (soft-float) cross build with warnings
# as errors (every program statically linked, libcurl built against the armel sysroot's mbedTLS
# and c-ares), its ELF attributes, no dynamic section, its stripped size, and the unit tests
# under qemu-arm with an ARMv5TE CPU model (arm926). Then the
# armhf checksum tests on the CPU models that give each of its paths: vmull.p8 (Cortex-A15,
# Cortex-A7: NEON, no crypto extension), vmull.p64 (max: crypto extension) and the portable path
# (Cortex-A15 with NEON switched off); each run names the path it must take, so a CPU model that
# gives another path fails the stage.
set -euo pipefail
cd "$UPDATE_TOP"
t0=$(date +%s)
sysroot=$(bash scripts/armel-sysroot.sh)
# A build folder configured before for the dynamic build keeps the shared libraries it found in
# its cache; start it afresh so every library is looked up as a static archive.
if [[ -f build-armel/CMakeCache.txt ]] && { ! grep -q '^UPDATE_STATIC:BOOL=ON$' build-armel/CMakeCache.txt ||
    grep -q '^[A-Za-z_]*:FILEPATH=.*\.so$' build-armel/CMakeCache.txt; }; then
  rm -rf build-armel
fi
# The static libcurl is built once for the sysroot (scripts/build-static-deps.sh) and cached.
cmake -S . -B build-armel -G Ninja -DCMAKE_TOOLCHAIN_FILE="$UPDATE_TOP/cmake/armel-toolchain.cmake" \
  -DUPDATE_ARMEL_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WERROR=ON \
  -DUPDATE_STATIC=ON >/dev/null
cmake --build build-armel -j"$(nproc)" --target update unit_tests
t1=$(date +%s)

echo "--- the self-contained armel updater"
# No dynamic section, no program interpreter, in the updater and in the test program that runs
# under the emulator without a library path.
for prog in build-armel/update build-armel/unit_tests; do
  readelf_out=$(arm-linux-gnueabi-readelf -d "$prog")
  echo "readelf -d $prog: $readelf_out"
  if grep -q NEEDED <<<"$readelf_out" || arm-linux-gnueabi-readelf -l "$prog" | grep -q INTERP; then
    echo "$prog needs shared libraries"; exit 1
  fi
done
arm-linux-gnueabi-strip -o build-armel/update.stripped build-armel/update
size=$(stat -c %s build-armel/update.stripped)
# Reported, not bounded: ARMv5TE code is in ARM state (no Thumb-2), so the armhf budget does not
# carry over; docs/target.md keeps the measured figure.
echo "stripped size: $size bytes ($(awk "BEGIN { printf \"%.2f\", $size / 1048576 }") MiB)"

echo "--- ELF attributes of the armel build"
for prog in build-armel/update build-armel/unit_tests; do
  attrs=$(readelf -A -h "$prog")
  grep -q "Tag_CPU_arch: v5TE" <<<"$attrs" || { echo "$prog is not built for ARMv5TE"; exit 1; }
  grep -q "soft-float ABI" <<<"$attrs" || { echo "$prog does not use the soft-float ABI"; exit 1; }
  if grep -E "Tag_(FP|Advanced_SIMD)_arch" <<<"$attrs"; then echo "$prog uses FPU or SIMD instructions"; exit 1; fi
  echo "$prog: ARMv5TE, soft-float, no FPU or SIMD instructions"
done

echo "--- unit tests under qemu-arm -cpu arm926"
# Left out under qemu-arm for the reasons given in 50-target.sh (the emulator forwards no MTD
# requests; the host shell cannot start ARM programs of the build).
skip='^(AppletTest\.EraseallFailuresEndWithTheirMessageAndStatusOne|WriterOnRecorder\..*|InstallOnRecorder\..*|AdmitOnRecorder\..*|ProgramRoot\.IsGoneWhenTheProgramEnds|LandingTest\.RunFoldersLeftBehindAreRemoved)$'
(cd build-armel && UPDATE_EXPECT_CRC_PATH=portable UPDATE_EXPECT_SHA_PATH=armv4 ctest -j"${UPDATE_TEST_JOBS:-$(nproc)}" --output-on-failure \
  --no-tests=error -E "$skip")
t2=$(date +%s)

echo "--- armhf checksum and SHA-256 paths by CPU model"
if [[ ! -f build-armhf/CMakeCache.txt ]]; then
  cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE="$UPDATE_TOP/cmake/armhf-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WERROR=ON >/dev/null
fi
cmake --build build-armhf -j"$(nproc)" --target unit_tests >/dev/null
# CPU=CHECKSUM_PATH=SHA256_PATH; each run tests every path the model runs against the reference.
for run in cortex-a15=neon=neon cortex-a7=neon=neon max=pmull=armv8 cortex-a15,neon=off=portable=armv4; do
  sha=${run##*=} rest=${run%=*}
  cpu=${rest%=*} path=${rest##*=}
  echo "-cpu $cpu: checksum $path, SHA-256 $sha"
  UPDATE_EXPECT_CRC_PATH=$path UPDATE_EXPECT_SHA_PATH=$sha qemu-arm -cpu "$cpu" -L / build-armhf/unit_tests \
    --gtest_filter='Crc.*:CrcFileTest.*:Sha256.*' --gtest_brief=1
done
t3=$(date +%s)
echo "armel timings: cross build $((t1 - t0)) s, emulated unit tests $((t2 - t1)) s, armhf checksum paths $((t3 - t2)) s"
