# Sourced by the instruction-count benchmarks (crc_arm_bench.sh, sha_arm_bench.sh) after they set
# `top` to the tree and `cache` to the dependency cache, and define `say`.
#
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
