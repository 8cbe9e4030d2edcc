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
cache=${UPDATE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/update-deps}
say() { echo "tls_arm_bench: $*" >&2; }
source "$top/bench/lib/insn_plugin.sh"

out="$top/build-armhf"
[[ -f "$out/CMakeCache.txt" ]] && grep -q '^UPDATE_STATIC:BOOL=ON$' "$out/CMakeCache.txt" ||
  { say "needs the self-contained build in build-armhf (tests/stages/50-target.sh makes it)"; exit 1; }
cmake --build "$out" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target tls_insn_bench >/dev/null
insn_plugin_build "$out"

work=$(mktemp -d /tmp/tls_arm_bench.XXXXXX)
nginx_pid=
cleanup() {
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The CA and the server's certificate (P-256, for the name tls.bench.test, which the program
# resolves to 127.0.0.1 itself: mbedTLS 2.28 matches no IP address of a certificate).
openssl ecparam -name prime256v1 -genkey -noout -out "$work/ca.key" 2>/dev/null
openssl req -x509 -new -key "$work/ca.key" -subj /CN=tls-bench-ca -days 2 -out "$work/ca.pem" 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out "$work/srv.key" 2>/dev/null
openssl req -new -key "$work/srv.key" -subj /CN=tls.bench.test -out "$work/srv.csr" 2>/dev/null
printf 'subjectAltName=DNS:tls.bench.test\n' >"$work/ext.txt"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext.txt" -out "$work/srv.pem" 2>/dev/null
mkdir -p "$work/www" "$work/logs"
head -c $((1 << 20)) /dev/urandom >"$work/www/small.bin"
head -c $((17 << 20)) /dev/urandom >"$work/www/big.bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  log_format suites '\$ssl_cipher \$ssl_protocol \$status \$body_bytes_sent';
$(server "$port" off)
$(server "$port2" on "ssl_conf_command Options PrioritizeChaCha;")
}
CONF
nginx -e "$work/logs/error.log" -c "$work/nginx.conf" -p "$work" -g 'daemon off; master_process off;' &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s --cacert "$work/ca.pem" --resolve "tls.bench.test:$port:127.0.0.1" -o /dev/null \
    "https://tls.bench.test:$port/small.bin" && break
  sleep 0.1
done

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
