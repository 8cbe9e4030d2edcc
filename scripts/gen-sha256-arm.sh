#!/usr/bin/env bash
# gen-sha256-arm.sh [--check]: makes package/openssl_arm/sha256-armv4.S, the SHA-256 block
# functions for 32-bit ARM (integer ARMv4+, NEON, ARMv8 SHA-2 instructions), from OpenSSL's
# perlasm script crypto/sha/asm/sha256-armv4.pl of Debian's openssl source package at the
# version installed on this machine (package openssl), with the "linux32" flavour, as
# OpenSSL's own build generates it. The source package comes through apt from the machine's
# Debian archive (a private list of deb-src entries; apt checks the signed index and the files'
# checksums) and is kept in $UPDATE_DEPS_CACHE (default ~/.cache/update-deps).
# --check: generate into a temporary file and fail when the file in the tree differs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/package/openssl_arm/sha256-armv4.S"
cache=${UPDATE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/update-deps}
ver=$(dpkg-query -W -f='${source:Version}' openssl)
upstream=${ver%%-*}
dir="$cache/openssl-src-${ver//[:~]/_}"
mkdir -p "$cache"
if [[ ! -f "$dir/.done" ]]; then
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
  # Debian's patches must leave the script and its translator alone.
  if tar -xOf "$dir"/openssl_*.debian.tar.* --wildcards 'debian/patches/*' |
      grep -Eq '^\+\+\+ .*(sha256-armv4\.pl|arm-xlate\.pl)'; then
    echo "gen-sha256-arm: a Debian patch changes the perlasm sources" >&2; exit 1
  fi
  tar -xzf "$dir/openssl_$upstream.orig.tar.gz" -C "$dir" "openssl-$upstream/crypto/sha/asm/sha256-armv4.pl" \
    "openssl-$upstream/crypto/perlasm" "openssl-$upstream/LICENSE.txt"
  rm -rf "$apt_dir"
  touch "$dir/.done"
fi
tmp=$(mktemp --suffix=.S)
trap 'rm -f "$tmp"' EXIT
(cd "$dir/openssl-$upstream" && perl crypto/sha/asm/sha256-armv4.pl linux32 "$tmp")
if [[ ${1:-} == --check ]]; then
  cmp "$tmp" "$out" && echo "gen-sha256-arm: $out is OpenSSL $ver's output"
else
  cp "$tmp" "$out"
  cp "$dir/openssl-$upstream/LICENSE.txt" "$top/package/openssl_arm/LICENSE.txt"
  echo "gen-sha256-arm: wrote $out from OpenSSL $ver"
fi
