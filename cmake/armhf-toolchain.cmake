# Cross build for the recorder's 32-bit ARM CPU with Debian's arm-linux-gnueabihf toolchain.
# Libraries (libcurl, Mini-XML, GoogleTest, mbedTLS, c-ares) come from Debian's armhf packages
# installed through multiarch (dpkg --add-architecture armhf), so they live in
# /usr/lib/arm-linux-gnueabihf. With -DUPDATE_STATIC=ON the programs are linked statically
# (cmake/static.cmake), libcurl then being the one scripts/build-static-deps.sh builds.
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake -DUPDATE_STATIC=ON
#
# Programs built here run on the host under qemu-arm (CMAKE_CROSSCOMPILING_EMULATOR), so ctest
# in the cross build directory runs the unit tests emulated.
set(UPDATE_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)

# Libraries and headers: the toolchain's and the multiarch installation's.
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the armhf packages, never for the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPDATE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

if(UPDATE_QEMU_ARM)
  # -L: the armhf loader and libraries of the multiarch installation (/lib/ld-linux-armhf.so.3)
  # for dynamically linked programs; static ones need none.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_ARM} -L /)
endif()
