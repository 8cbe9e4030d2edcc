#!/usr/bin/env bash
# build-static-deps.sh [--triplet TRIPLET] [--sysroot DIR] [--ca-bundle PATH]
#
# Builds the static mbedTLS and libcurl of the self-contained recorder updater for the GNU system
# type TRIPLET (default arm-linux-gnueabihf, Debian's armhf; Debian's cross compiler TRIPLET-gcc
# and the libraries of the matching Debian architecture are used) and prints their install prefix
# (the only line on standard output; progress goes to standard error): include/ and lib/ with
# libmbedtls.a, libmbedx509.a, libmbedcrypto.a and libcurl.a.
#
# With --sysroot, the target's other libraries (c-ares) are taken from DIR, a sysroot made by
# scripts/armel-sysroot.sh (unpacked Debian packages, listed with their versions in
# DIR/.packages), instead of the machine's installed multiarch packages: armel's cannot be
# installed beside this machine's C library.
#
# Both libraries come from Debian's own source packages of the versions Debian ships, fetched
# with apt from the machine's configured Debian archive (a private source list with deb-src
# entries for the same archive and suites, so apt checks the signed index and the files'
# checksums), versions pinned below.
# - mbedTLS is configured as Debian's rules configure it, plus MBEDTLS_CHACHA20_ALT,
#   MBEDTLS_POLY1305_ALT and MBEDTLS_GCM_ALT: ChaCha20 and Poly1305 are OpenSSL's ARM code
#   (package/openssl_arm/) behind mbedTLS's interfaces (acquire/tls_arm/tls_arm.c), AES-GCM is
#   OpenSSL's ARMv8 code where the core has the AES and PMULL instructions and mbedTLS's own GCM
#   elsewhere (acquire/tls_arm/tls_arm_gcm.c; a second copy of gcm.c compiled without the ALT
#   option, its names renamed), all compiled into libmbedcrypto: the TLS record layer runs on
#   NEON or the AES instructions where the core has them.
# - libcurl is configured for HTTP and HTTPS only: that mbedTLS as the one TLS library, c-ares
#   (Debian's static libcares) as the resolver, which needs no NSS module at run time, and the
#   CA bundle PATH compiled in as the library's default trust store.
#
# The result is cached outside the source tree, in $UPDATE_DEPS_CACHE (default
# ~/.cache/update-deps, or /var/cache/update-deps without a home), under a name keyed by the
# source versions, the configure options, the files of this tree built into mbedTLS, the CA
# bundle, the compiler and the versions of the libraries it is built against: a second run with
# the same inputs prints the prefix at once.
set -euo pipefail

CURL_VERSION=7.88.1-10+deb12u15
MBEDTLS_VERSION=2.28.3-1
TRIPLET=arm-linux-gnueabihf
ca_bundle=/etc/ssl/certs/ca-certificates.crt
sysroot=
while (($#)); do
  case "$1" in
    --triplet) TRIPLET=$2; shift 2 ;;
    --sysroot) sysroot=$2; shift 2 ;;
    --ca-bundle) ca_bundle=$2; shift 2 ;;
    *) echo "usage: $0 [--triplet TRIPLET] [--sysroot DIR] [--ca-bundle PATH]" >&2; exit 2 ;;
  esac
done
ARCH=$(dpkg-architecture -t "$TRIPLET" -qDEB_HOST_ARCH 2>/dev/null)
case "$ca_bundle" in
  /*) ;;
  *) echo "build-static-deps: the CA bundle path must be absolute: $ca_bundle" >&2; exit 2 ;;
esac

if [[ -n "${UPDATE_DEPS_CACHE:-}" ]]; then
  cache=$UPDATE_DEPS_CACHE
elif [[ -n "${XDG_CACHE_HOME:-}" || -n "${HOME:-}" ]]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/update-deps
else
  cache=/var/cache/update-deps
fi
jobs=${UPDATE_DEPS_JOBS:-4}
say() { echo "build-static-deps: $*" >&2; }

# Everything but HTTP and HTTPS is left out: other protocols, authentication schemes the
# updater never asks for, content codings, HTTP/2 and /3, IDN, PSL, cookies, netrc (which would
# look up the user's home in the password database, an NSS service a static program lacks).
CONFIGURE_OPTS=(
  --host="$TRIPLET" --disable-shared --enable-static --disable-dependency-tracking
  --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb
  --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-libcurl-option
  --disable-ntlm --disable-ntlm-wb --disable-crypto-auth --disable-tls-srp --disable-cookies
  --disable-netrc --disable-doh --disable-mime --disable-alt-svc --disable-hsts
  --disable-unix-sockets --disable-progress-meter --disable-dnsshuffle --disable-sspi
  --disable-headers-api --disable-websockets
  --enable-ares --enable-ipv6 --disable-threaded-resolver
  --with-mbedtls --without-openssl --without-gnutls --without-wolfssl --without-bearssl
  --without-rustls --without-nss
  --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh --without-gssapi
  --without-libgsasl --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche
  --without-msh3 --without-hyper
  --with-ca-bundle="$ca_bundle" --without-ca-path --without-ca-fallback
)
# Small code: the updater links with --gc-sections.
CFLAGS_DEPS="-Os -ffunction-sections -fdata-sections"
# mbedTLS at Debian's optimisation level (the record layer and the handshake's arithmetic are
# hot), with its hardening.
CFLAGS_MBEDTLS="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -ffunction-sections -fdata-sections"
# mbedTLS's options: Debian's rules set these (debian/rules of the source package)...
MBEDTLS_DEBIAN_SET=(MBEDTLS_DEPRECATED_WARNING MBEDTLS_HAVEGE_C MBEDTLS_MD2_C MBEDTLS_MD4_C
  MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD MBEDTLS_CMAC_C MBEDTLS_SSL_DTLS_SRTP)
# ...and this build adds its ARM ChaCha20, Poly1305 and AES-GCM.
MBEDTLS_OWN_SET=(MBEDTLS_CHACHA20_ALT MBEDTLS_POLY1305_ALT MBEDTLS_GCM_ALT)
top=$(cd "$(dirname "$0")/.." && pwd)
ALT_FILES=(acquire/tls_arm/tls_arm.c acquire/tls_arm/tls_arm_gcm.c acquire/tls_arm/tls_arm.h
  acquire/tls_arm/chacha20_alt.h acquire/tls_arm/poly1305_alt.h acquire/tls_arm/gcm_alt.h
  acquire/tls_arm/soft_gcm.h acquire/tls_arm/soft_gcm_glue.c package/openssl_arm/arm_arch.h
  package/openssl_arm/chacha-armv4.S package/openssl_arm/poly1305-armv4.S
  package/openssl_arm/aesv8-armx.S package/openssl_arm/ghashv8-armx.S)

# Versions of the host's installed packages (toolchain, autotools).
pkgver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }
# Versions of the target's libraries: installed multiarch packages, or the sysroot's list.
libver() {
  if [[ -n "$sysroot" ]]; then
    sed -n "s/^$1=//p" "$sysroot/.packages" | grep . || echo none
  else
    pkgver "$1"
  fi
}
for pkg in "gcc-$TRIPLET" autoconf automake libtool; do
  [[ $(pkgver "$pkg") != none ]] || { say "$pkg is not installed (scripts/install-deps.sh)"; exit 1; }
done
if [[ -n "$sysroot" ]]; then
  sysroot=$(cd "$sysroot" && pwd)
  [[ -f "$sysroot/.complete" && -f "$sysroot/.packages" ]] ||
    { say "$sysroot is not a finished sysroot (scripts/armel-sysroot.sh)"; exit 1; }
fi
for pkg in "libc-ares-dev:$ARCH"; do
  [[ $(libver "$pkg") != none ]] || {
    if [[ -n "$sysroot" ]]; then say "$pkg is not in the sysroot $sysroot (scripts/deps/armel-sysroot.list)"
    else say "$pkg is not installed (scripts/install-deps.sh)"; fi
    exit 1; }
done
recipe=$(printf '%s\n' "curl $CURL_VERSION" "${CONFIGURE_OPTS[@]}" "CFLAGS $CFLAGS_DEPS" \
  "mbedtls $MBEDTLS_VERSION" "${MBEDTLS_DEBIAN_SET[@]}" "${MBEDTLS_OWN_SET[@]}" "CFLAGS $CFLAGS_MBEDTLS" \
  "$(cd "$top" && sha256sum "${ALT_FILES[@]}")" \
  "gcc $("$TRIPLET-gcc" -dumpfullversion) $(pkgver "gcc-$TRIPLET")" \
  "c-ares $(libver "libc-ares-dev:$ARCH")" \
  "autotools $(pkgver autoconf) $(pkgver automake) $(pkgver libtool)")
key=$(printf '%s' "$recipe" | sha256sum | cut -c1-12)
prefix="$cache/curl-$CURL_VERSION-$TRIPLET-$key"
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One build of a recipe at a time; a second caller waits and then finds it done.
exec 9>"$cache/.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

# ---- the source packages, through apt -------------------------------------------------------
# fetch_source NAME VERSION: unpacks Debian's source package NAME at VERSION (its patches applied
# by dpkg-source) under $cache/src/NAME-VERSION and prints the unpacked tree.
fetch_source() {
  local name=$1 version=$2 src="$cache/src/$1-$2" apt_dir="$cache/apt" tree
  if [[ ! -f "$src/.unpacked" ]]; then
    rm -rf "$apt_dir" "$src"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$src"
    # deb-src entries for the archives and suites of this machine's own Debian source list.
    python3 - "$apt_dir/sources.list" <<'PY'
import glob, os, re, sys
codename = ""
for line in open("/etc/os-release"):
    if line.startswith("VERSION_CODENAME="):
        codename = line.split("=", 1)[1].strip().strip('"')
entries = []
def keep(suite):
    return suite == codename or suite.startswith(codename + "-")
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(path).read()):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line:
                continue
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
        if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes") == "no":
            continue
        opts = f" [signed-by={fields['signed-by']}]" if "signed-by" in fields else ""
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                if keep(suite):
                    entries.append(f"deb-src{opts} {uri} {suite} {fields.get('components', 'main')}")
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    if not os.path.exists(path):
        continue
    for line in open(path):
        m = re.match(r"\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)", line)
        if m and keep(m.group(3)):
            entries.append(f"deb-src {m.group(1) or ''}{m.group(2)} {m.group(3)} {m.group(4).strip()}")
if not entries:
    sys.exit(f"build-static-deps: no Debian archive for {codename!r} in the apt sources")
open(sys.argv[1], "w").write("\n".join(entries) + "\n")
PY

    local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o "APT::Sandbox::User=root")
    say "fetching the source package $name $version through apt"
    apt-get "${apt_opts[@]}" -q update >&2
    if ! (cd "$src" && apt-get "${apt_opts[@]}" -q source --only-source "$name=$version" >&2); then
      # The archive keeps only the current version of a package: when Debian has replaced the
      # pinned one, the pin moves to the version Debian ships now.
      say "$name $version cannot be fetched; the archive has:"
      apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null | grep '^Version:' >&2 || true
      say "update the pinned $name version in $0 to the version Debian ships"
      exit 1
    fi
    touch "$src/.unpacked"
  fi
  tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -1)
  [[ -n "$tree" ]] || { say "no unpacked $name source under $src"; exit 1; }
  echo "$tree"
}
tree=$(fetch_source curl "$CURL_VERSION")
[[ -x "$tree/configure" ]] || { say "no configure script in $tree"; exit 1; }
mbedtls_tree=$(fetch_source mbedtls "$MBEDTLS_VERSION")
[[ -f "$mbedtls_tree/library/Makefile" ]] || { say "no library Makefile in $mbedtls_tree"; exit 1; }

# ---- configure and build the library --------------------------------------------------------
work="$cache/build-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work"
log="$cache/build-$key.log"
: >"$log"
if [[ -n "$sysroot" ]]; then
  # pkg-config answers for the sysroot's packages, their paths moved into it; the compiler
  # looks there for headers (the multiarch directory first) and libraries.
  export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$TRIPLET/pkgconfig:$sysroot/usr/share/pkgconfig"
  export PKG_CONFIG_SYSROOT_DIR="$sysroot" PKG_CONFIG_PATH=""
  deps_cppflags="-isystem $sysroot/usr/include/$TRIPLET -isystem $sysroot/usr/include"
  deps_ldflags="-L$sysroot/usr/lib/$TRIPLET -Wl,-rpath-link,$sysroot/usr/lib/$TRIPLET"
else
  export PKG_CONFIG_LIBDIR="/usr/lib/$TRIPLET/pkgconfig:/usr/share/pkgconfig" PKG_CONFIG_PATH=""
  deps_cppflags=""
  deps_ldflags="-L/usr/lib/$TRIPLET"
fi

# mbedTLS: Debian's configuration and this build's ALT options set with the source's own
# config.py, the three context headers beside its own, the library Makefile's static archives,
# the ARM code added to libmbedcrypto with the second copy of gcm.c. OpenSSL's capability word
# and function names are renamed so that they never meet OpenSSL's own.
say "building mbedTLS $MBEDTLS_VERSION ($key), log in $log"
mw="$work/mbedtls"
asm_names=(-DOPENSSL_armcap_P=UPDATE_TlsOpensslCap -DChaCha20_ctr32=UPDATE_ChaCha20Ctr32
  -Dpoly1305_init=UPDATE_Poly1305Init -Dpoly1305_blocks=UPDATE_Poly1305Blocks
  -Dpoly1305_emit=UPDATE_Poly1305Emit -Daes_v8_set_encrypt_key=UPDATE_AesV8SetEncryptKey
  -Daes_v8_set_decrypt_key=UPDATE_AesV8SetDecryptKey -Daes_v8_encrypt=UPDATE_AesV8Encrypt
  -Daes_v8_decrypt=UPDATE_AesV8Decrypt -Daes_v8_ecb_encrypt=UPDATE_AesV8EcbEncrypt
  -Daes_v8_cbc_encrypt=UPDATE_AesV8CbcEncrypt -Daes_v8_ctr32_encrypt_blocks=UPDATE_AesV8Ctr32
  -Dgcm_init_v8=UPDATE_GcmInitV8 -Dgcm_gmult_v8=UPDATE_GcmGmultV8 -Dgcm_ghash_v8=UPDATE_GcmGhashV8)
# The second copy of gcm.c: mbedTLS's GCM under names of its own.
soft_gcm=('-DMBEDTLS_USER_CONFIG_FILE="soft_gcm.h"' -Dmbedtls_gcm_context=UPDATE_SoftGcmContext)
for f in init setkey starts update finish crypt_and_tag auth_decrypt free self_test; do
  name=$(sed -E 's/(^|_)([a-z])/\U\2/g' <<<"$f")
  soft_gcm+=("-Dmbedtls_gcm_$f=UPDATE_SoftGcm$name")
done
if ! (mkdir -p "$mw" && tar -C "$mbedtls_tree" -cf - --exclude=./.pc . | tar -C "$mw" -xf - &&
      cd "$mw" &&
      for opt in "${MBEDTLS_DEBIAN_SET[@]}" "${MBEDTLS_OWN_SET[@]}"; do
        python3 scripts/config.py set "$opt" || exit 1; done &&
      cp "$top/acquire/tls_arm/chacha20_alt.h" "$top/acquire/tls_arm/poly1305_alt.h" \
        "$top/acquire/tls_arm/gcm_alt.h" include/mbedtls/ &&
      make -j"$jobs" -C library CC="$TRIPLET-gcc" AR="$TRIPLET-ar" CFLAGS="$CFLAGS_MBEDTLS" \
        libmbedcrypto.a libmbedx509.a libmbedtls.a &&
      for f in tls_arm.c tls_arm_gcm.c; do
        "$TRIPLET-gcc" $CFLAGS_MBEDTLS "${asm_names[@]}" -Iinclude -I"$top" -I"$top/package/openssl_arm" \
          -c "$top/acquire/tls_arm/$f" -o "library/alt_${f%.c}.o" || exit 1; done &&
      "$TRIPLET-gcc" $CFLAGS_MBEDTLS "${soft_gcm[@]}" -Iinclude -I"$top/acquire/tls_arm" \
        -c library/gcm.c -o library/alt_soft_gcm.o &&
      "$TRIPLET-gcc" $CFLAGS_MBEDTLS "${soft_gcm[@]}" -Iinclude -I"$top/acquire/tls_arm" \
        -c "$top/acquire/tls_arm/soft_gcm_glue.c" -o library/alt_soft_gcm_glue.o &&
      for f in chacha-armv4 poly1305-armv4 aesv8-armx ghashv8-armx; do
        "$TRIPLET-gcc" "${asm_names[@]}" -I"$top/package/openssl_arm" -Wa,--noexecstack \
          -c "$top/package/openssl_arm/$f.S" -o "library/alt_$f.o" || exit 1; done &&
      "$TRIPLET-ar" rcs library/libmbedcrypto.a library/alt_*.o &&
      mkdir -p "$prefix/include" "$prefix/lib" &&
      cp -r include/mbedtls include/psa "$prefix/include/" &&
      cp library/libmbedcrypto.a library/libmbedx509.a library/libmbedtls.a "$prefix/lib/") >>"$log" 2>&1; then
  tail -40 "$log" >&2
  say "mbedTLS build failed (whole log in $log)"
  exit 1
fi

say "building libcurl ($key), log in $log"
cw="$work/curl"
# The tree is prepared the way Debian's own rules prepare the libcurl of its OpenSSL flavour:
# every patch of the series except the last two (they rename the library for the GnuTLS and NSS
# flavours), the build system regenerated from the patched sources, the shipped ltmain.sh.
# It is built against the mbedTLS above (its headers and archives first on the search paths).
if ! (mkdir -p "$cw" && tar -C "$tree" -cf - --exclude=./.pc . | tar -C "$cw" -xf - &&
      cd "$cw" &&
      for p in 99_nss.patch 90_gnutls.patch; do patch -R -p1 -s <"debian/patches/$p" || exit 1; done &&
      ./buildconf && cp "$tree/ltmain.sh" . &&
      ./configure --prefix="$prefix" "${CONFIGURE_OPTS[@]}" \
        CC="$TRIPLET-gcc" AR="$TRIPLET-ar" RANLIB="$TRIPLET-ranlib" NM="$TRIPLET-nm" \
        STRIP="$TRIPLET-strip" CFLAGS="$CFLAGS_DEPS" CPPFLAGS="-I$prefix/include $deps_cppflags" \
        LDFLAGS="-L$prefix/lib $deps_ldflags" &&
      make -j"$jobs" -C lib && make -C lib install && make -C include install) >>"$log" 2>&1; then
  tail -40 "$log" >&2
  say "libcurl build failed (whole log in $log)"
  exit 1
fi
if grep -q "unrecognized options" "$log"; then
  grep "unrecognized options" "$log" | head -1 >&2
  say "configure does not know every option of the recipe"
  exit 1
fi
printf '%s\n' "$recipe" >"$prefix/recipe.txt"
# The mark of a finished build: a prefix without it is rebuilt from scratch.
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
