#!/usr/bin/env bash
# crc_arm_bench.sh [BUILD_TYPE]: instructions per byte of the package checksum on 32-bit ARM,
# counted exactly under qemu-arm by a TCG plugin (bench/insn_count_plugin.c), side by side: the
# byte rule, the portable path, the vmull.p8 (NEON) and vmull.p64 (crypto extension) paths, the
# dispatching UPDATE_CountCrc and zlib's crc32, over a 256 KiB buffer (the updater's read size)
# aligned and one byte off. A second table shows the path the dispatcher takes on CPU models
# without the crypto extension and without NEON.
#
# The plugin is built against the plugin API header (qemu-plugin.h) of the installed qemu-user:
# it is taken from Debian's qemu source package of that very version, fetched with apt (a
# private source list with deb-src entries for the machine's Debian archive; apt checks the
# signed index and the files' checksums) and cached in $UPDATE_DEPS_CACHE (default
# ~/.cache/update-deps). The armhf benchmark program is built in build-armhf-bench (BUILD_TYPE,
# default RelWithDebInfo, the project's default build type).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build_type=${1:-RelWithDebInfo}
cache=${UPDATE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/update-deps}
say() { echo "crc_arm_bench: $*" >&2; }

# ---- the plugin API header of the installed QEMU --------------------------------------------
src_pkg=$(dpkg-query -W -f='${source:Package}' qemu-user)
src_ver=$(dpkg-query -W -f='${source:Version}' qemu-user)
hdr_dir="$cache/qemu-plugin-api-${src_ver//:/_}"
mkdir -p "$cache"
exec 9>"$cache/.qemu-plugin-api.lock"
flock 9
if [[ ! -f "$hdr_dir/qemu-plugin.h" ]]; then
  apt_dir="$cache/apt-qemu-src"
  rm -rf "$apt_dir" "$hdr_dir.tmp"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$hdr_dir.tmp"
  # The machine's deb822 source entries, as deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] && sed -E 's/^Types:.*\bdeb\b.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    sed -nE 's/^\s*deb(\s)/deb-src\1/p' /etc/apt/sources.list >"$apt_dir/parts/main.list"
  fi
  apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/parts"
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
  say "fetching the source package $src_pkg $src_ver through apt for qemu-plugin.h"
  apt-get "${apt_opts[@]}" -q update >&2
  (cd "$hdr_dir.tmp" && apt-get "${apt_opts[@]}" -q source --download-only "$src_pkg=$src_ver" >&2)
  orig=$(ls "$hdr_dir.tmp"/*.orig.tar.*)
  member=$(tar -tf "$orig" | grep -E '^[^/]+/include/qemu/qemu-plugin\.h$')
  tar -xOf "$orig" "$member" >"$hdr_dir.tmp/qemu-plugin.h"
  # Debian's own patches must leave the header alone, or it would not be the installed API.
  debian=$(ls "$hdr_dir.tmp"/*.debian.tar.*)
  if tar -xOf "$debian" --wildcards 'debian/patches/*' 2>/dev/null | grep -q '^+++ .*include/qemu/qemu-plugin\.h'; then
    say "a Debian patch changes qemu-plugin.h; the header from the upstream tarball would be wrong"
    exit 1
  fi
  mkdir -p "$hdr_dir"
  mv "$hdr_dir.tmp/qemu-plugin.h" "$hdr_dir/"
  rm -rf "$hdr_dir.tmp" "$apt_dir"
fi
flock -u 9

# ---- the plugin and the armhf program -------------------------------------------------------
out="$top/build-armhf-bench"
mkdir -p "$out"
cc -O2 -Wall -Wextra -Werror -shared -fPIC -I"$hdr_dir" bench/insn_count_plugin.c -o "$out/insn_count_plugin.so"
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE="$build_type" -DUPDATE_WERROR=ON >/dev/null
cmake --build "$out" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target crc_insn_bench >/dev/null
[[ -x "$out/bench/crc_insn_bench" ]] || { say "crc_insn_bench was not built (zlib1g-dev:armhf missing?)"; exit 1; }

# One run: "NAME INSTRUCTIONS BYTES" lines of every implementation the CPU model runs.
run() {  # CPU LENGTH OFFSET
  local counts="$out/counts.txt" names
  names=$(qemu-arm -cpu "$1" -L / -plugin "$out/insn_count_plugin.so,out=$counts" \
    "$out/bench/crc_insn_bench" "$2" "$3") || { say "wrong checksum on -cpu $1:"; echo "$names" >&2; exit 1; }
  # The program prints "TAG NAME ok"; the plugin "TAG BYTES INSTRUCTIONS".
  join <(sort -k1,1 <<<"$names") <(sort -k1,1 "$counts") | sort -n -k1,1 | awk '{print $2, $5, $4}'
}

len=262144
echo "package checksum under qemu-arm, armhf $build_type build: instructions per byte (exact count)"
echo
a=$(run max "$len" 0)
b=$(run max "$len" 1)
printf '%-10s %14s %14s\n' "impl" "$len aligned" "$len at +1"
join <(echo "$a") <(echo "$b") -o 1.1,1.2,1.3,2.2,2.3 --nocheck-order |
  awk '{printf "%-10s %14.3f %14.3f\n", $1, $2 / $3, $4 / $5}'
echo
echo "(-cpu max: NEON and the crypto extension; zlib is zlib's crc32, the standard CRC-32, for scale)"
echo
echo "dispatcher (updater) by CPU model, $len bytes aligned:"
for cpu in max cortex-a15 cortex-a7 cortex-a15,neon=off; do
  run "$cpu" "$len" 0 | awk -v cpu="$cpu" '$1 == "updater" {printf "  %-22s %8.3f\n", cpu, $2 / $3}'
done
