# Cross build for ARMv5TE boards without a hardware FPU (Debian armel: soft-float ABI, ARM
# state) with Debian's arm-linux-gnueabi toolchain. The C library, the C++ runtime and the loader
# are the toolchain's (/usr/arm-linux-gnueabi). The other libraries (libcurl, Mini-XML,
# GoogleTest and what they depend on) are Debian's armel packages unpacked into a sysroot by
# scripts/armel-sysroot.sh, whose path is UPDATE_ARMEL_SYSROOT (cache variable or environment):
#
#   cmake -S . -B build-armel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armel-toolchain.cmake \
#     -DUPDATE_ARMEL_SYSROOT="$(bash scripts/armel-sysroot.sh)" [-DUPDATE_STATIC=ON]
#
# Programs built here run on the host under qemu-arm with an ARMv5TE CPU model (arm926: no
# FPU, no NEON, no Thumb-2), so ctest in the cross build directory runs the unit tests there.
set(UPDATE_CROSS_TRIPLET arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)

if(NOT UPDATE_ARMEL_SYSROOT AND DEFINED ENV{UPDATE_ARMEL_SYSROOT})
  set(UPDATE_ARMEL_SYSROOT $ENV{UPDATE_ARMEL_SYSROOT})
endif()
if(NOT UPDATE_ARMEL_SYSROOT OR NOT EXISTS "${UPDATE_ARMEL_SYSROOT}/usr/lib/${UPDATE_CROSS_TRIPLET}")
  message(FATAL_ERROR "UPDATE_ARMEL_SYSROOT must name the armel library sysroot (bash scripts/armel-sysroot.sh)")
endif()
set(UPDATE_ARMEL_SYSROOT "${UPDATE_ARMEL_SYSROOT}" CACHE PATH "Sysroot of the armel libraries")
# Toolchain files run again for try_compile projects; they see the value through the environment.
set(ENV{UPDATE_ARMEL_SYSROOT} "${UPDATE_ARMEL_SYSROOT}")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPDATE_ARMEL_SYSROOT)

set(_libdirs "${UPDATE_ARMEL_SYSROOT}/usr/lib/${UPDATE_CROSS_TRIPLET}" "${UPDATE_ARMEL_SYSROOT}/lib/${UPDATE_CROSS_TRIPLET}")
# Headers: the multiarch directory first (curl's system-dependent header lives there).
set(_flags "-isystem ${UPDATE_ARMEL_SYSROOT}/usr/include/${UPDATE_CROSS_TRIPLET} -isystem ${UPDATE_ARMEL_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_flags}")
# -Wno-psabi: GCC notes that the passing of some arguments changed in GCC 7.1; that concerns
# objects built by older compilers, which this build never links.
set(CMAKE_CXX_FLAGS_INIT "${_flags} -Wno-psabi")
# The libraries' own dependencies (libcurl's TLS and authentication libraries) are found at link
# time through -rpath-link.
set(_link "")
foreach(_dir ${_libdirs})
  string(APPEND _link " -L${_dir} -Wl,-rpath-link,${_dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")

# Look for libraries and headers of the target only.
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATE_CROSS_TRIPLET} "${UPDATE_ARMEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the sysroot's packages, with their paths moved into it.
set(ENV{PKG_CONFIG_LIBDIR} "${UPDATE_ARMEL_SYSROOT}/usr/lib/${UPDATE_CROSS_TRIPLET}/pkgconfig:${UPDATE_ARMEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${UPDATE_ARMEL_SYSROOT}")

if(UPDATE_QEMU_ARM)
  # -L: the toolchain's loader and C library; the sysroot's libraries by the loader's path.
  string(JOIN ":" _ldpath ${_libdirs})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_ARM} -cpu arm926 -L /usr/${UPDATE_CROSS_TRIPLET}
      -E LD_LIBRARY_PATH=${_ldpath})
endif()
