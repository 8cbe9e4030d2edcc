#!/usr/bin/env bash
# sha_arm_bench.sh [BUILD_TYPE]: instructions per byte of SHA-256 on 32-bit ARM, counted exactly
# under qemu-arm by the TCG plugin (bench/insn_count_plugin.c), over a 256 KiB buffer (the
# updater's read size) aligned and one byte off, side by side: every path of the updater's
# SHA-256 (portable = mbedTLS's C code through UPDATE_Sha256, armv4, neon, armv8 = OpenSSL's block
# functions), the path a new hash takes ("updater"), mbedTLS's one-call hash and OpenSSL's
# SHA256() of Debian's armhf libcrypto (libssl3:armhf, which picks its own path for the CPU), on
# each CPU model: cortex-a7, cortex-a15 (NEON, no crypto extension), cortex-a15 with NEON off,
# max (ARMv8 SHA-2 instructions). The armhf program is built in build-armhf-bench as
# crc_arm_bench.sh builds its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source "$top/bench/lib/insn_plugin.sh"

insn_bench_build sha_insn_bench "${1:-}"

# One run: "NAME INSTRUCTIONS BYTES" of every implementation the CPU model runs.
run() {  # CPU LENGTH OFFSET
  insn_bench_run sha_insn_bench sha-counts.txt digest "$@"
}

len=262144
echo "SHA-256 under qemu-arm, armhf $build_type build: instructions per byte (exact count), $len bytes"
echo
cpus=(cortex-a7 cortex-a15 cortex-a15,neon=off max)
for off in 0 1; do
  echo "buffer at +$off:"
  printf '%-10s' impl; for c in "${cpus[@]}"; do printf ' %20s' "$c"; done; echo
  tables=()
  for c in "${cpus[@]}"; do tables+=("$(run "$c" "$len" "$off" | awk '{printf "%s %.2f\n", $1, $2 / $3}')"); done
  for impl in portable armv4 neon armv8 updater mbedtls openssl; do
    printf '%-10s' "$impl"
    for t in "${tables[@]}"; do
      v=$(awk -v i="$impl" '$1 == i {print $2}' <<<"$t"); printf ' %20s' "${v:--}"
    done
    echo
  done
  echo
done
echo "updater: the path a new hash takes on that CPU; -: the CPU model does not run that path"
