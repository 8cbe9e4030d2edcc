#!/usr/bin/env bash
# flashcp on an emulated 32 MiB NOR device against dd + cmp of the same bytes on the same file
# system, one run each, side by side inside one simulated recorder (so both sides pay the same
# start-up of a recorder run). The shell inside a recorder sees this machine's paths, so dd and cmp
# are given host paths. Prints both times and the ratio.
#   bash bench/flashcp_bench.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
updsim="$build/sim/updsim"
[ -x "$updsim" ] || { echo "no simulator in $build: build first" >&2; exit 1; }
work=$(mktemp -d /tmp/flashcp-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
rec=$("$updsim" create "$work/rec" --profile 4)
size=$((32 * 1024 * 1024))

# The image, an emulated 32 MiB NOR device (64 KiB blocks) and a plain file of the same size.
head -c "$size" /dev/urandom > "$rec/tmp/image.bin"
head -c "$size" /dev/zero | tr '\0' '\377' > "$rec/dev/mtd9"
printf 'type=nor\nsize=%#x\nerasesize=0x10000\nwritesize=1\n' "$size" > "$rec/dev/.mtd9.flash"
cp "$rec/dev/mtd9" "$rec/tmp/plain.bin"
sync

now() { date +%s.%N; }
t0=$(now)
"$updsim" run "$rec" --timeout 600 -- flashcp /tmp/image.bin /dev/mtd9 >/dev/null
t1=$(now)
"$updsim" run "$rec" --timeout 600 --exe /bin/sh -- -c \
  "dd if='$rec/tmp/image.bin' of='$rec/tmp/plain.bin' bs=8192 conv=notrunc 2>/dev/null && cmp '$rec/tmp/image.bin' '$rec/tmp/plain.bin'"
t2=$(now)
"$updsim" run "$rec" --timeout 600 --exe /bin/sh -- -c true
t3=$(now)
cmp "$rec/tmp/image.bin" "$rec/dev/mtd9"

awk -v a="$t0" -v b="$t1" -v c="$t2" -v e="$t3" 'BEGIN {
  f = b - a; d = c - b; z = e - c;
  printf "flashcp (erase, write, verify) 32 MiB emulated NOR: %.3f s\n", f;
  printf "dd + cmp of the same bytes:                        %.3f s\n", d;
  printf "an empty recorder run (start-up in both):          %.3f s\n", z;
  printf "ratio flashcp / (dd + cmp):                        %.2f\n", f / d;
  if (d - z > 0) printf "ratio without the start-up:                        %.2f\n", (f - z) / (d - z);
}'
