#!/usr/bin/env bash
# tls_arm_bench.sh: the TLS record cost of the self-contained armhf build on ARM, instructions per
# byte counted exactly under qemu-arm by the TCG plugin (bench/insn_count_plugin.c), with
# ChaCha20-Poly1305 and AES-128-GCM against the same nginx (Debian's, on Debian's OpenSSL), and
# the suite the handshake chooses from the updater's own offer on each CPU model.
#
# The record cost is the difference of two downloads (17 MiB and 1 MiB) over 16 MiB: the
# handshake, the request and curl's set-up cancel out. nginx listens on 127.0.0.1 only, with a
# P-256 certificate of a CA made for the run; it offers, in its own order, AES-256-GCM,
# AES-128-GCM and ChaCha20-Poly1305 (ECDHE-ECDSA) and, as nginx does by default
# (ssl_prefer_server_ciphers off), takes the client's order: the suite chosen is the first of the
# client's list that it has. A second server on the next port keeps its own order
# (ssl_prefer_server_ciphers on, Debian's nginx.conf) with OpenSSL's PrioritizeChaCha option,
# which takes ChaCha20 when the client lists it first. Exit status 1 when a handshake chooses
# another suite than the updater's order must give on that CPU. nginx is stopped at exit, also
# when the benchmark fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source "$top/bench/lib/insn_plugin.sh"
source "$top/bench/lib/https_bench.sh"
https_bench_build tls_insn_bench
https_bench_work tls_arm_bench tls.bench.test
mkdir -p "$work/www"
head -c $((1 << 20)) /dev/urandom >"$work/www/small.bin"
head -c $((17 << 20)) /dev/urandom >"$work/www/big.bin"

port2=$((port + 1))
server() {  # PORT PREFER_SERVER [CONF_COMMAND]
  cat <<CONF
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers $2;
    ${3:-}
    root $work/www;
    access_log $work/logs/access-$1.log suites;
  }
CONF
}
https_bench_nginx "  log_format suites '\$ssl_cipher \$ssl_protocol \$status \$body_bytes_sent';
$(server "$port" off)
$(server "$port2" on "ssl_conf_command Options PrioritizeChaCha;")" \
  "https://tls.bench.test:$port/small.bin" tls.bench.test

# One download: "SUITE BYTES INSTRUCTIONS".
run() {  # CPU PORT FILE SUITES
  local counts="$work/counts.txt" line
  line=$(qemu-arm -cpu "$1" -plugin "$out/insn_count_plugin.so,out=$counts" \
    "$out/bench/tls_insn_bench" "https://tls.bench.test:$2/$3" "$work/ca.pem" "$4" "tls.bench.test:$2:127.0.0.1")
  echo "$line $(awk '{print $3}' "$counts")"
}

echo "TLS record cost under qemu-arm, self-contained armhf build (libcurl on mbedTLS 2.28 with OpenSSL's ARM ChaCha20, Poly1305 and ARMv8 AES-GCM), nginx $(nginx -v 2>&1 | sed 's|.*/||') on OpenSSL $(openssl version | awk '{print $2}')"
echo "instructions per byte of body, (17 MiB - 1 MiB download) / 16 MiB"
echo
printf '%-22s %22s %22s\n' cpu ChaCha20-Poly1305 AES-128-GCM
for cpu in cortex-a7 cortex-a15 max; do
  row=()
  for suites in chacha aes128gcm; do
    read -r _ b1 i1 < <(run "$cpu" "$port" small.bin "$suites")
    read -r _ b2 i2 < <(run "$cpu" "$port" big.bin "$suites")
    row+=("$(awk -v a="$i2" -v b="$i1" -v n="$((b2 - b1))" 'BEGIN { printf "%.1f", (a - b) / n }')")
  done
  printf '%-22s %22s %22s\n' "$cpu" "${row[0]}" "${row[1]}"
done
echo
echo "suite the handshake chose from the updater's offer:"
status=0
for cpu in cortex-a7 cortex-a15 max; do
  for p in "$port" "$port2"; do
    read -r suite _ _ < <(run "$cpu" "$p" small.bin updater)
    server_side=$(tail -n 1 "$work/logs/access-$p.log" | awk '{print $1, $2}')
    [[ $p == "$port" ]] && how="client's order" || how="server's order, PrioritizeChaCha"
    printf '  %-12s %-34s %-45s (nginx: %s)\n' "$cpu" "$how" "$suite" "$server_side"
    # The updater offers AES-GCM first where its mbedTLS runs AES-GCM on the AES and PMULL
    # instructions (max), ChaCha20-Poly1305 first elsewhere. With AES first, the client's order
    # gives AES-128-GCM and nginx's own order begins with AES-256-GCM (PrioritizeChaCha takes
    # ChaCha20 only when the client lists it first).
    if [[ $cpu != max ]]; then want=TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256
    elif [[ $p == "$port" ]]; then want=TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256
    else want=TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384; fi
    [[ $suite == "$want" ]] || status=1
  done
done
((status == 0)) || say "a handshake chose another suite than expected"
exit $status
