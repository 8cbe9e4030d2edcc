# Sourced by the HTTPS benchmarks on ARM (tls_arm_bench.sh, update_arm_bench.sh) after
# insn_plugin.sh: the self-contained build they count, the run's folder with a P-256 CA and server
# certificate, and Debian's nginx on the loopback, stopped with the folder removed at exit, also
# when the benchmark fails.

# https_bench_build TARGET: sets `out` to the self-contained armhf build (build-armhf, which the
# target stage makes) and builds TARGET and the counting plugin there.
https_bench_build() {
  out="$top/build-armhf"
  [[ -f "$out/CMakeCache.txt" ]] && grep -q '^UPDATE_STATIC:BOOL=ON$' "$out/CMakeCache.txt" ||
    { say "needs the self-contained build in build-armhf (tests/stages/50-target.sh makes it)"; exit 1; }
  cmake --build "$out" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target "$1" >/dev/null
  insn_plugin_build "$out"
}

# https_bench_work NAME SERVER_NAME: makes the run's folder `work` (/tmp/NAME.XXXXXX) with
# logs/, the CA ca.key/ca.pem and the server's srv.key/srv.pem for SERVER_NAME (P-256; the name
# is resolved to 127.0.0.1 by the client: mbedTLS 2.28 matches no IP address of a certificate),
# sets `port` to a free port of the loopback and arranges the clean-up at exit.
https_bench_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  nginx_pid=
  trap https_bench_cleanup EXIT
  mkdir -p "$work/logs"
  openssl ecparam -name prime256v1 -genkey -noout -out "$work/ca.key" 2>/dev/null
  openssl req -x509 -new -key "$work/ca.key" -subj "/CN=$1-ca" -days 2 -out "$work/ca.pem" 2>/dev/null
  openssl ecparam -name prime256v1 -genkey -noout -out "$work/srv.key" 2>/dev/null
  openssl req -new -key "$work/srv.key" -subj "/CN=$2" -out "$work/srv.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\n' "$2" >"$work/ext.txt"
  openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/ext.txt" -out "$work/srv.pem" 2>/dev/null
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
}

https_bench_cleanup() {
  if [[ -n "${nginx_pid:-}" ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# https_bench_nginx HTTP_BLOCK URL SERVER_NAME: starts nginx (one worker, no master, at most an
# hour) with the http { } contents HTTP_BLOCK from $work, and waits until URL answers over
# SERVER_NAME on the loopback.
https_bench_nginx() {
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
$1
}
CONF
  timeout 3600 nginx -e "$work/logs/error.log" -c "$work/nginx.conf" -p "$work" -g 'daemon off; master_process off;' &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s --cacert "$work/ca.pem" --resolve "$3:$port:127.0.0.1" -o /dev/null -r 0-0 "$2" && return 0
    sleep 0.1
  done
  say "nginx does not answer $2"
  exit 1
}
