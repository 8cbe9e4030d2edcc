#!/usr/bin/env bash
# crc_arm_bench.sh [BUILD_TYPE]: instructions per byte of the package checksum on 32-bit ARM,
# counted exactly under qemu-arm by a TCG plugin (bench/insn_count_plugin.c), side by side: the
# byte rule, the portable path, the vmull.p8 (NEON) and vmull.p64 (crypto extension) paths, the
# dispatching UPDATE_CountCrc and zlib's crc32, over a 256 KiB buffer (the updater's read size)
# aligned and one byte off. A second table shows the path the dispatcher takes on CPU models
# without the crypto extension and without NEON.
#
# The plugin is built against the plugin API header (qemu-plugin.h) of the installed qemu-user
# (bench/lib/insn_plugin.sh):
# it is taken from Debian's qemu source package of that very version, fetched with apt (a
# private source list with deb-src entries for the machine's Debian archive; apt checks the
# signed index and the files' checksums) and cached in $UPDATE_DEPS_CACHE (default
# ~/.cache/update-deps). The armhf benchmark program is built in build-armhf-bench (BUILD_TYPE,
# default RelWithDebInfo, the project's default build type).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source "$top/bench/lib/insn_plugin.sh"

# ---- the plugin and the armhf program -------------------------------------------------------
insn_bench_build crc_insn_bench "${1:-}"
[[ -x "$out/bench/crc_insn_bench" ]] || { say "crc_insn_bench was not built (zlib1g-dev:armhf missing?)"; exit 1; }

# One run: "NAME INSTRUCTIONS BYTES" lines of every implementation the CPU model runs.
run() {  # CPU LENGTH OFFSET
  insn_bench_run crc_insn_bench counts.txt checksum "$@"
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
