# Sourced by the instruction-count benchmarks (crc_arm_bench.sh, sha_arm_bench.sh, tls_arm_bench.sh,
# update_arm_bench.sh) after they set `top` to the tree. `cache`, the dependency cache, and `say`,
# a message on standard error, are the script's own when it sets them before; otherwise
# $UPDATE_DEPS_CACHE (default ~/.cache/update-deps) and the script's name before the message.
cache=${cache:-${UPDATE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/update-deps}}
declare -F say >/dev/null || say() { echo "$(basename "$0" .sh): $*" >&2; }

# insn_plugin_build OUT: builds bench/insn_count_plugin.c into OUT/insn_count_plugin.so against
# the plugin API header (qemu-plugin.h) of the installed qemu-user, taken from Debian's qemu
# source package of that very version, fetched with apt (a private source list with deb-src
# entries for the machine's Debian archive; apt checks the signed index and the files'
# checksums) and cached in $cache.
insn_plugin_build() {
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
  cc -O2 -Wall -Wextra -Werror -shared -fPIC -I"$hdr_dir" "$top/bench/insn_count_plugin.c" -o "$1/insn_count_plugin.so"
}

# insn_bench_build TARGET [BUILD_TYPE]: the plugin and the armhf benchmark program TARGET
# (bench/TARGET.cpp, on the target's shared libraries) with warnings as errors, in the folder
# build-armhf-bench of the tree, in BUILD_TYPE (default RelWithDebInfo, the project's default
# build type); sets `out` to that folder and `build_type` to that build type.
insn_bench_build() {
  out="$top/build-armhf-bench"
  build_type=${2:-RelWithDebInfo}
  mkdir -p "$out"
  insn_plugin_build "$out"
  cmake -S "$top" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE="$build_type" -DUPDATE_WERROR=ON >/dev/null
  cmake --build "$out" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target "$1" >/dev/null
}

# insn_bench_run TARGET COUNTS WHAT CPU LENGTH OFFSET: one run of the program TARGET built by
# insn_bench_build, under qemu-arm -cpu CPU with the plugin writing to $out/COUNTS, over LENGTH
# bytes at OFFSET; prints "NAME INSTRUCTIONS BYTES" of every implementation the CPU model runs,
# in the program's order. A wrong result of any of them ends the benchmark with a message
# ("wrong WHAT on -cpu CPU") and what the program printed.
insn_bench_run() {
  local counts="$out/$2" names
  names=$(qemu-arm -cpu "$4" -L / -plugin "$out/insn_count_plugin.so,out=$counts" \
    "$out/bench/$1" "$5" "$6") || { say "wrong $3 on -cpu $4:"; echo "$names" >&2; exit 1; }
  # The program prints "TAG NAME ok"; the plugin "TAG BYTES INSTRUCTIONS".
  join <(sort -k1,1 <<<"$names") <(sort -k1,1 "$counts") | sort -n -k1,1 | awk '{print $2, $5, $4}'
}
