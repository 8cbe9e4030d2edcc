# What the cross builds' toolchain files share (armhf-toolchain.cmake, armel-toolchain.cmake):
# Debian's cross compilers of the triplet UPDATE_CROSS_TRIPLET, which the including file sets
# first, the library architecture of the triplet, programs found on the host, and qemu-arm found
# for the emulator each file then sets up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATE_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${UPDATE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATE_CROSS_TRIPLET}-g++)

# Programs (pkg-config...) are the host's; where libraries and headers are looked for is each
# file's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config answers from the directories each file names in PKG_CONFIG_LIBDIR, never the host's.
set(ENV{PKG_CONFIG_PATH} "")

find_program(UPDATE_QEMU_ARM NAMES qemu-arm qemu-arm-static)
