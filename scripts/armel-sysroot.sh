#!/usr/bin/env bash
# armel-sysroot.sh: prints the path of a sysroot holding Debian's armel builds of the libraries
# in scripts/deps/armel-sysroot.list and of everything they depend on (progress on standard
# error). The packages are downloaded with apt from the configured Debian archive (apt checks
# the signed index and each file's checksum) and unpacked with dpkg -x, not installed. The C
# library, the C++ runtime and the loader come from the cross toolchain
# (/usr/arm-linux-gnueabi), so the packages that provide them are left out.
#
# The sysroot is cached outside the source tree, in $UPDATE_DEPS_CACHE (default
# ~/.cache/update-deps), under a name keyed by the packages and their versions: a second run
# with the same archive prints the path at once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${UPDATE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/update-deps}
say() { echo "armel-sysroot: $*" >&2; }
# Provided by the cross toolchain.
toolchain_provides=" libc6 libgcc-s1 gcc-12-base libstdc++6 libatomic1 "

dpkg --print-foreign-architectures | grep -qx armel || { say "adding the armel architecture"; dpkg --add-architecture armel; }
if ! apt-cache show libc6:armel >/dev/null 2>&1; then
  say "updating the package lists"
  apt-get update -qq >&2
fi
roots=()
while read -r pkg _; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  roots+=("$pkg:armel")
done <"$here/deps/armel-sysroot.list"

# The dependency closure, without recommendations, and each package's candidate version.
mapfile -t closure < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${roots[@]}" | grep -E '^[a-z0-9][^ ]*:armel$' | sort -u)
wanted=()
for pkg in "${closure[@]}"; do
  [[ "$toolchain_provides" == *" ${pkg%:armel} "* ]] || wanted+=("$pkg")
done
# One policy query for all of them: "NAME:armel=CANDIDATE" lines.
mapfile -t pins < <(apt-cache policy "${wanted[@]}" | awk '
  /^[^ ].*:$/ { pkg = substr($0, 1, length($0) - 1) }
  /^  Candidate:/ { print pkg "=" $2 }')
for pin in "${pins[@]}"; do
  [[ "$pin" != *"=(none)" ]] || { say "no candidate version of ${pin%=*}"; exit 1; }
done
((${#pins[@]} == ${#wanted[@]})) || { say "apt-cache gave ${#pins[@]} versions for ${#wanted[@]} packages"; exit 1; }
key=$(printf '%s\n' "${pins[@]}" | sha256sum | cut -c1-16)
root="$cache/armel-sysroot-$key"
mkdir -p "$cache"
exec 9>"$cache/.armel-sysroot.lock"
flock 9
if [[ -f "$root/.complete" ]]; then
  echo "$root"
  exit 0
fi
rm -rf "$root" "$root.debs"
mkdir -p "$root.debs"
say "downloading ${#pins[@]} armel packages"
(cd "$root.debs" && apt-get -q -o APT::Sandbox::User=root download "${pins[@]}" >&2)
for deb in "$root.debs"/*.deb; do dpkg -x "$deb" "$root"; done
rm -rf "$root.debs"
printf '%s\n' "${pins[@]}" >"$root/.packages"
touch "$root/.complete"
echo "$root"
