# The self-contained build (UPDATE_STATIC=ON): every program is linked statically, so a recorder
# root with no shared library at all runs it. mbedTLS (with OpenSSL's ARM ChaCha20 and Poly1305
# behind its interfaces, acquire/tls_arm/) and libcurl (HTTP and HTTPS only, that mbedTLS,
# c-ares, the CA bundle UPDATE_CA_BUNDLE compiled in) come from scripts/build-static-deps.sh,
# which builds them once from Debian's source packages and keeps them outside the source tree;
# c-ares, Mini-XML, libstdc++ and glibc are Debian's static libraries of the target architecture:
# the installed multiarch packages (armhf), or the sysroot UPDATE_ARMEL_SYSROOT of the armel
# toolchain file, against which libcurl is then built too.
if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "UPDATE_STATIC=ON needs a cross toolchain file (cmake/armhf-toolchain.cmake, cmake/armel-toolchain.cmake)")
endif()
set(update_deps_sysroot "")
if(UPDATE_ARMEL_SYSROOT)
  set(update_deps_sysroot --sysroot ${UPDATE_ARMEL_SYSROOT})
endif()

if(UPDATE_STATIC_CURL)
  set(update_curl_prefix ${UPDATE_STATIC_CURL})
else()
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-static-deps.sh
      --triplet ${CMAKE_LIBRARY_ARCHITECTURE} ${update_deps_sysroot} --ca-bundle ${UPDATE_CA_BUNDLE}
    OUTPUT_VARIABLE update_curl_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE update_deps_rc)
  if(NOT update_deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-static-deps.sh failed (${update_deps_rc})")
  endif()
endif()
foreach(file lib/libcurl.a include/curl/curl.h lib/libmbedtls.a lib/libmbedx509.a
    lib/libmbedcrypto.a include/mbedtls/chacha20_alt.h)
  if(NOT EXISTS ${update_curl_prefix}/${file})
    message(FATAL_ERROR "no ${file} under ${update_curl_prefix} (scripts/build-static-deps.sh)")
  endif()
endforeach()
message(STATUS "static mbedTLS and libcurl: ${update_curl_prefix}")
# Every program of the build sees that mbedTLS's headers (its configuration sets the ALT
# contexts' layout), never the system's.
set(MBEDTLS_INCLUDE_DIR ${update_curl_prefix}/include CACHE PATH "mbedTLS headers" FORCE)
set(MBEDCRYPTO_LIBRARY ${update_curl_prefix}/lib/libmbedcrypto.a CACHE FILEPATH "mbedTLS crypto" FORCE)
foreach(lib mbedtls mbedx509 mbedcrypto)
  set(UPDATE_STATIC_LIB_${lib} ${update_curl_prefix}/lib/lib${lib}.a)
endforeach()

# Only static archives, here and for every library found later (zlib of the benchmarks...):
# a shared library would defeat the build.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
foreach(lib cares mxml)
  find_library(UPDATE_STATIC_LIB_${lib} NAMES lib${lib}.a REQUIRED)
endforeach()

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${update_curl_prefix}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${update_curl_prefix}/include
  # mbedTLS's libraries in link order: TLS, X.509, crypto.
  INTERFACE_LINK_LIBRARIES "${UPDATE_STATIC_LIB_mbedtls};${UPDATE_STATIC_LIB_mbedx509};${UPDATE_STATIC_LIB_mbedcrypto};${UPDATE_STATIC_LIB_cares}")

pkg_check_modules(MXML_HEADERS REQUIRED mxml)
add_library(PkgConfig::MXML STATIC IMPORTED)
set_target_properties(PkgConfig::MXML PROPERTIES
  IMPORTED_LOCATION ${UPDATE_STATIC_LIB_mxml}
  INTERFACE_INCLUDE_DIRECTORIES "${MXML_HEADERS_INCLUDE_DIRS}")

# Pieces of code the program never calls are dropped at the link.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static -Wl,--gc-sections)
