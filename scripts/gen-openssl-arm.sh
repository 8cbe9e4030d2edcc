#!/usr/bin/env bash
# gen-openssl-arm.sh [--check]: makes the OpenSSL assembly files for 32-bit ARM that the updater
# carries in package/openssl_arm/, from OpenSSL's perlasm scripts of Debian's openssl source
# package at the version installed on this machine (package openssl), with the "linux32"
# flavour, as OpenSSL's own build generates them:
#   sha256-armv4.S    crypto/sha/asm/sha256-armv4.pl     SHA-256 (integer ARMv4+, NEON, ARMv8)
#   chacha-armv4.S    crypto/chacha/asm/chacha-armv4.pl  ChaCha20 (integer ARMv4+, NEON)
#   poly1305-armv4.S  crypto/poly1305/asm/poly1305-armv4.pl  Poly1305 (integer ARMv4+, NEON)
#   aesv8-armx.S      crypto/aes/asm/aesv8-armx.pl       AES on the ARMv8 AES instructions
#   ghashv8-armx.S    crypto/modes/asm/ghashv8-armx.pl   GHASH on the ARMv8 PMULL instructions
# The SHA-256 code is the package hash; the others go into the self-contained build's mbedTLS
# (scripts/build-static-deps.sh, acquire/tls_arm/). The source package comes through apt
# from the machine's Debian archive (a private list of deb-src entries; apt checks the signed
# index and the files' checksums) and is kept in $UPDATE_DEPS_CACHE (default ~/.cache/update-deps).
# --check: generate into a temporary folder and fail when a file in the tree differs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
outdir="$top/package/openssl_arm"
scripts=(crypto/sha/asm/sha256-armv4.pl crypto/chacha/asm/chacha-armv4.pl
         crypto/poly1305/asm/poly1305-armv4.pl crypto/aes/asm/aesv8-armx.pl
         crypto/modes/asm/ghashv8-armx.pl)
cache=${UPDATE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/update-deps}
ver=$(dpkg-query -W -f='${source:Version}' openssl)
upstream=${ver%%-*}
dir="$cache/openssl-src-${ver//[:~]/_}"
mkdir -p "$cache"
# A folder made for an older list of scripts is made again.
if [[ ! -f "$dir/.done" ]] || [[ "$(cat "$dir/.done")" != "${scripts[*]}" ]]; then
  apt_dir="$cache/apt-openssl-src"
  rm -rf "$apt_dir" "$dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$dir"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] && sed -E 's/^Types:.*\bdeb\b.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    sed -nE 's/^\s*deb(\s)/deb-src\1/p' /etc/apt/sources.list >"$apt_dir/parts/main.list"
  fi
  opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/parts"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" -q update >&2
  (cd "$dir" && apt-get "${opts[@]}" -q source --download-only "openssl=$ver" >&2)
  # Debian's patches must leave the scripts and their translator alone.
  names=$(printf '%s|' "${scripts[@]##*/}" arm-xlate.pl)
  if tar -xOf "$dir"/openssl_*.debian.tar.* --wildcards 'debian/patches/*' |
      grep -Eq "^\+\+\+ .*(${names%|})"; then
    echo "gen-openssl-arm: a Debian patch changes the perlasm sources" >&2; exit 1
  fi
  tar -xzf "$dir/openssl_$upstream.orig.tar.gz" -C "$dir" "${scripts[@]/#/openssl-$upstream/}" \
    "openssl-$upstream/crypto/perlasm" "openssl-$upstream/LICENSE.txt"
  rm -rf "$apt_dir"
  echo "${scripts[*]}" >"$dir/.done"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rc=0
for s in "${scripts[@]}"; do
  name=$(basename "$s" .pl).S
  (cd "$dir/openssl-$upstream" && perl "$s" linux32 "$tmp/$name")
  if [[ ${1:-} == --check ]]; then
    if cmp "$tmp/$name" "$outdir/$name"; then
      echo "gen-openssl-arm: $outdir/$name is OpenSSL $ver's output"
    else
      rc=1
    fi
  else
    cp "$tmp/$name" "$outdir/$name"
    echo "gen-openssl-arm: wrote $outdir/$name from OpenSSL $ver"
  fi
done
[[ ${1:-} == --check ]] || cp "$dir/openssl-$upstream/LICENSE.txt" "$outdir/LICENSE.txt"
exit $rc
