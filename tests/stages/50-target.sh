#!/usr/bin/env bash
# The 32-bit ARM target: cross build (warnings are errors), the unit tests under qemu-arm, then
# the updater on Debian's armmp kernel with nandsim in qemu-system-arm.
set -euo pipefail
cd "$UPDATE_TOP"
t0=$(date +%s)
bash scripts/build.sh build-armhf -DCMAKE_TOOLCHAIN_FILE="$UPDATE_TOP/cmake/armhf-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
t1=$(date +%s)
echo "--- unit tests under qemu-arm"
# The cross build sets qemu-arm as the emulator, so ctest runs the armhf binary emulated.
# Left out under qemu-arm, each for a reason of the emulator, not of the code (the guest below
# runs the same code on a real ARM kernel):
# - AppletTest.EraseallFailuresEndWithTheirMessageAndStatusOne: qemu-user forwards no MTD
#   requests to the host kernel; an unknown request (MEMGETINFO on /dev/null) answers ENOSYS
#   instead of the kernel's ENOTTY.
# - WriterOnRecorder.*, InstallOnRecorder.*, ProgramRoot.IsGoneWhenTheProgramEnds: they start
#   programs of the build (build-armhf/sim/updsim, the test program itself) through the host's
#   shell, which cannot execute armhf programs (qemu-user is not registered with binfmt).
skip='^(AppletTest\.EraseallFailuresEndWithTheirMessageAndStatusOne|WriterOnRecorder\..*|InstallOnRecorder\..*|ProgramRoot\.IsGoneWhenTheProgramEnds)$'
(cd build-armhf && ctest -j"${UPDATE_TEST_JOBS:-$(nproc)}" --output-on-failure --no-tests=error -E "$skip")
t2=$(date +%s)
echo "--- guest on the armmp kernel"
# Vendor files from the host simulator and packages from the host package tool (build/).
/usr/bin/python3 tests/target/make_data.py build build-armhf build-armhf/target-data
/usr/bin/python3 tests/target/guest.py --build build-armhf --timeout 900 \
  --data build-armhf/target-data --tools updsim-tool \
  --expect nandsim devroot version eraseall flashcp nandwrite debug badpkg full env
t3=$(date +%s)
echo "target timings: cross build $((t1 - t0)) s, emulated unit tests $((t2 - t1)) s, guest $((t3 - t2)) s"
