#!/usr/bin/env bash
# The 32-bit ARM target: the self-contained cross build (every program statically linked), the
# unit tests under qemu-arm, then the updater on Debian's armmp kernel with
# nandsim in qemu-system-arm, on a root that holds no shared library.
set -euo pipefail
cd "$UPDATE_TOP"
t0=$(date +%s)
# A build folder configured before for the dynamic build keeps the shared libraries it found in
# its cache; start it afresh so every library is looked up as a static archive.
if [[ -f build-armhf/CMakeCache.txt ]] && { ! grep -q '^UPDATE_STATIC:BOOL=ON$' build-armhf/CMakeCache.txt ||
    grep -q '^[A-Za-z_]*:FILEPATH=.*\.so$' build-armhf/CMakeCache.txt; }; then
  rm -rf build-armhf
fi
# The static libcurl is built once (scripts/build-static-deps.sh) and kept in ~/.cache/update-deps.
bash scripts/build.sh build-armhf -DCMAKE_TOOLCHAIN_FILE="$UPDATE_TOP/cmake/armhf-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_STATIC=ON
echo "--- the self-contained updater"
# No dynamic section, no program interpreter: the updater runs on a root without shared libraries.
readelf_out=$(arm-linux-gnueabihf-readelf -d build-armhf/update)
echo "readelf -d build-armhf/update: $readelf_out"
if grep -q NEEDED <<<"$readelf_out" || arm-linux-gnueabihf-readelf -l build-armhf/update | grep -q INTERP; then
  echo "build-armhf/update needs shared libraries"; exit 1
fi
arm-linux-gnueabihf-strip -o build-armhf/update.stripped build-armhf/update
size=$(stat -c %s build-armhf/update.stripped)
budget=$((3 << 19))  # 1.5 MiB
echo "stripped size: $size bytes ($(awk "BEGIN { printf \"%.2f\", $size / 1048576 }") MiB, budget $budget)"
((size <= budget)) || { echo "the stripped updater is over its budget"; exit 1; }
t1=$(date +%s)
echo "--- unit tests under qemu-arm"
# The cross build sets qemu-arm as the emulator, so ctest runs the armhf binary emulated.
# Left out under qemu-arm, each for a reason of the emulator, not of the code (the guest below
# runs the same code on a real ARM kernel):
# - AppletTest.EraseallFailuresEndWithTheirMessageAndStatusOne: qemu-user forwards no MTD
#   requests to the host kernel; an unknown request (MEMGETINFO on /dev/null) answers ENOSYS
#   instead of the kernel's ENOTTY.
# - WriterOnRecorder.*, InstallOnRecorder.*, AdmitOnRecorder.*, ProgramRoot.IsGoneWhenTheProgramEnds,
#   LandingTest.RunFoldersLeftBehindAreRemoved: they start programs of the build
#   (build-armhf/sim/updsim, the recorder's stand-in tools, the test program itself) through the
#   host's shell, which cannot execute armhf programs (qemu-user is not registered with binfmt).
skip='^(AppletTest\.EraseallFailuresEndWithTheirMessageAndStatusOne|WriterOnRecorder\..*|InstallOnRecorder\..*|AdmitOnRecorder\..*|ProgramRoot\.IsGoneWhenTheProgramEnds|LandingTest\.RunFoldersLeftBehindAreRemoved)$'
(cd build-armhf && ctest -j"${UPDATE_TEST_JOBS:-$(nproc)}" --output-on-failure --no-tests=error -E "$skip")
echo "--- TLS paths of the self-contained mbedTLS by CPU model"
# CPU=CHACHA20_POLY1305_PATH,GCM_PATH; each run tests every path the model runs against the
# reference code.
for run in cortex-a7=neon,mbedtls cortex-a15,neon=off=armv4,mbedtls max=neon,armv8; do
  cpu=${run%=*} paths=${run##*=}
  echo "-cpu $cpu: $paths"
  UPDATE_EXPECT_TLS_PATH=$paths qemu-arm -cpu "$cpu" build-armhf/unit_tests --gtest_filter='TlsArm.*' --gtest_brief=1
done
t2=$(date +%s)
echo "--- guest on the armmp kernel"
# Vendor files from the host simulator and packages from the host package tool (build/).
/usr/bin/python3 tests/target/make_data.py build build-armhf build-armhf/target-data build-armhf/target-net
/usr/bin/python3 tests/target/guest.py --build build-armhf --timeout 900 \
  --data build-armhf/target-data --tools updsim-tool updsim-peak \
  --expect nandsim static devroot version eraseall flashcp nandwrite debug badpkg full env \
  https-clock https-trusted https-untrusted https-unknown-name https-resumed budget-applets budget-update admit \
  worn
echo "--- the small recorder: 128 MiB of RAM, packages from the network"
/usr/bin/python3 tests/target/guest.py --build build-armhf --timeout 600 --mode small \
  --data build-armhf/target-data --net build-armhf/target-net --tools updsim-tool updsim-peak \
  --expect nandsim devroot small-install small-noroom
t3=$(date +%s)
echo "--- the reference rescue image under U-Boot"
# Debian's armmp kernel, an initramfs with busybox-static and the static updater (its /init runs
# update -resume) and the virt machine's device tree in one uImage, checked and started by
# Debian's U-Boot for the virt machine from its CFI flash bank.
/usr/bin/python3 tests/target/rescue_image.py --build build-armhf
t4=$(date +%s)
echo "target timings: cross build $((t1 - t0)) s, emulated unit tests $((t2 - t1)) s, guest $((t3 - t2)) s, rescue image $((t4 - t3)) s"
