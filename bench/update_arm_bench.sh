#!/usr/bin/env bash
# update_arm_bench.sh [SIZE_MIB]: a signed package's way to its verdict on ARM, instructions per
# package byte, counted exactly under qemu-arm by the TCG plugin (bench/insn_count_plugin.c),
# side by side with the peer pipeline that does the same work with Debian's armhf tools:
#
#   cloud  the updater's cloud download of an HTTPS address from Debian's nginx on the loopback,
#          then the package's verdict (checksum and signature, the key on the recorder), in the
#          self-contained armhf build (bench/update_insn_bench.cpp); peer: `curl -o` the package
#          then `openssl dgst -sha256` it (Debian's curl and openssl for armhf on their libcurl4
#          and libssl3);
#   local  the verdict of a package in a local folder; peer: `openssl dgst -sha256` of it.
#
# Default 64 MiB (SIZE_MIB). The peer tools are counted as whole processes (the plugin's total=1,
# start-up and dynamic linking included); the updater's side between the program's markers
# (download and verdict; its expected checksum is computed before them). The updater's program runs in a private mount namespace in which the test
# CA is bound over the system bundle and a hosts file names the server (the updater sets no TLS
# option; mbedTLS 2.28 matches no IP address of a certificate); curl is given the CA and the
# name with --cacert and --resolve. Debian's armhf curl and openssl packages are fetched with
# `apt-get download` and unpacked with `dpkg -x` into $UPDATE_DEPS_CACHE. nginx listens on
# 127.0.0.1 only and is stopped at exit, also when the benchmark fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
size_mib=${1:-64}
source "$top/bench/lib/insn_plugin.sh"
source "$top/bench/lib/https_bench.sh"
[[ -x build/tools/updpkg ]] || bash scripts/build.sh build >/dev/null
https_bench_build update_insn_bench

# Debian's armhf curl and openssl tools, of the versions installed for the host.
peer="$cache/peer-armhf-$(dpkg-query -W -f='${Version}' curl)-$(dpkg-query -W -f='${Version}' openssl)"
if [[ ! -x "$peer/usr/bin/curl" || ! -x "$peer/usr/bin/openssl" ]]; then
  rm -rf "$peer.tmp" && mkdir -p "$peer.tmp/debs"
  (cd "$peer.tmp/debs" && apt-get download -q "curl:armhf=$(dpkg-query -W -f='${Version}' curl)" \
    "openssl:armhf=$(dpkg-query -W -f='${Version}' openssl)" >&2)
  for deb in "$peer.tmp"/debs/*.deb; do dpkg -x "$deb" "$peer.tmp"; done
  rm -rf "$peer.tmp/debs" "$peer" && mv "$peer.tmp" "$peer"
fi

name=updates.bench.test
https_bench_work update_arm_bench "$name"

# The signed package and the recorder's root with the key.
mkdir -p "$work/img" "$work/www" "$work/root/tmp" "$work/root/bin" "$work/root/var/log" \
  "$work/root/data" "$work/root/etc/update/keys"
k=$(( size_mib * 7 / 64 )) w=$(( size_mib * 5 / 64 ))
head -c $(( k << 20 )) /dev/urandom >"$work/img/uImage"
head -c $(( (size_mib - k - w) << 20 )) /dev/urandom >"$work/img/program"
head -c $(( w << 20 )) /dev/urandom >"$work/img/web"
build/tools/updpkg keygen "$work/bench.pem" "$work/bench.pub" >/dev/null
build/tools/updpkg build -o "$work/www/Program.bin" --profile 0 --inner IN2.0.0.1 --skip x \
  --pub R1010P02 --compat BRD-A100 --role kernel="$work/img/uImage" --role program="$work/img/program" \
  --role web="$work/img/web" --key "$work/bench.pem" >/dev/null
rm -rf "$work/img"
cp "$work/www/Program.bin" "$work/root/data/Program.bin"
cp "$work/bench.pub" "$work/root/etc/update/keys/bench.pem"
for tool in sh rm; do ln -s /bin/busybox "$work/root/bin/$tool"; done
bytes=$(stat -c %s "$work/www/Program.bin")

# nginx on the loopback with the server's certificate for updates.bench.test.
printf '127.0.0.1 %s\n' "$name" >"$work/hosts"
url="https://$name:$port/Program.bin"
https_bench_nginx "  log_format suites '\$ssl_protocol \$ssl_cipher \$status \$body_bytes_sent';
  access_log $work/logs/access.log suites;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    root $work/www;
  }" "$url" "$name"

counted() {  # COUNTS_FILE TAG: the count the plugin wrote under TAG ("total": the whole run)
  awk -v t="$2" '$1 == t {print $3}' "$1"
}
ours() {  # CPU WAY
  local c="$work/ours.txt" res
  rm -f "$work/root/tmp/Program.bin"
  res=$(unshare -m sh -c 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && mount --bind "$2" /etc/hosts &&
    shift 2 && exec "$@"' sh "$work/ca.pem" "$work/hosts" \
    qemu-arm -cpu "$1" -plugin "$out/insn_count_plugin.so,out=$c" "$out/bench/update_insn_bench" \
    "$work/root" "$2" ${3:+"$3"}) || { say "the updater's $2 run failed on -cpu $1: $res"; exit 1; }
  [[ $2 != cloud ]] || cmp -s "$work/root/tmp/Program.bin" "$work/www/Program.bin" ||
    { say "the downloaded package differs"; exit 1; }
  counted "$c" 0
}
peer_tool() {  # CPU TOOL ARGS...
  local c="$work/peer.txt" cpu=$1 tool=$2
  shift 2
  qemu-arm -cpu "$cpu" -L / -E LD_LIBRARY_PATH="$peer/usr/lib/arm-linux-gnueabihf" \
    -plugin "$out/insn_count_plugin.so,out=$c,total=1" "$peer/usr/bin/$tool" "$@" >/dev/null
  counted "$c" total
}
per_byte() { awk -v n="$1" -v b="$bytes" 'BEGIN { printf "%.1f", n / b }'; }

want=$(sha256sum "$work/www/Program.bin" | awk '{print $1}')
echo "signed package of $bytes bytes ($size_mib MiB) on ARM under qemu-arm: instructions per package byte"
echo
printf '%-12s %-6s %10s %12s %12s %10s %8s\n' cpu way updater "peer curl" "peer dgst" "peer" ratio
for cpu in cortex-a7 max; do
  o_cloud=$(ours "$cpu" cloud "$url")
  suite_ours=$(tail -n 1 "$work/logs/access.log" | awk '{print $1, $2}')
  rm -f "$work/peer.bin"
  p_curl=$(peer_tool "$cpu" curl -s --cacert "$work/ca.pem" --resolve "$name:$port:127.0.0.1" -o "$work/peer.bin" "$url")
  suite_peer=$(tail -n 1 "$work/logs/access.log" | awk '{print $1, $2}')
  cmp -s "$work/peer.bin" "$work/www/Program.bin" || { say "curl's copy differs"; exit 1; }
  p_dgst=$(peer_tool "$cpu" openssl dgst -sha256 "$work/peer.bin")
  qemu-arm -cpu "$cpu" -L / -E LD_LIBRARY_PATH="$peer/usr/lib/arm-linux-gnueabihf" "$peer/usr/bin/openssl" dgst -sha256 \
    "$work/peer.bin" | grep -q "$want" || { say "openssl's digest is wrong"; exit 1; }
  o_local=$(ours "$cpu" local)
  printf '%-12s %-6s %10s %12s %12s %10s %8s\n' "$cpu" cloud "$(per_byte "$o_cloud")" "$(per_byte "$p_curl")" \
    "$(per_byte "$p_dgst")" "$(per_byte $((p_curl + p_dgst)))" "$(awk -v a="$o_cloud" -v b="$((p_curl + p_dgst))" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-12s %-6s %10s %12s %12s %10s %8s\n' "$cpu" local "$(per_byte "$o_local")" - \
    "$(per_byte "$p_dgst")" "$(per_byte "$p_dgst")" "$(awk -v a="$o_local" -v b="$p_dgst" 'BEGIN { printf "%.2f", a / b }')"
  echo "  TLS (nginx's log): updater $suite_ours; peer curl $suite_peer"
done
echo
echo "ratio: updater / peer (at most 1: the updater costs the board no more than the peer tools)"
