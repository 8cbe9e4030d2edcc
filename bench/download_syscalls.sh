#!/usr/bin/env bash
# System calls of one cloud download on a shaped link: nginx on loopback sends the package at a
# fixed rate (limit_rate), the updater's download code fetches it once under `strace -c -f`, and
# the summary table plus the count of progress-file replacements are printed.
#
#   bash bench/download_syscalls.sh [SIZE_MIB] [RATE]   (default 32 MiB at 500k = 4 Mbit/s)
#   UPDATE_BENCH_TOP=DIR picks another tree's release build (to compare two versions).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_top=${UPDATE_BENCH_TOP:-$top}
size_mib=${1:-32}
rate=${2:-500k}
# shellcheck source=bench/lib/download.sh
source "$top/bench/lib/download.sh"
download_bench_setup download_syscalls "$build_top" "$size_mib"

chmod 755 "$work"
mkdir -p "$work/nginx"
chmod 755 "$work/www"; chmod 644 "$work/www/Program.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    limit_rate $rate;
  }
}
CONF
# The server stops by itself after ten minutes at the latest.
timeout 600 nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
server_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

strace -c -f -o "$work/strace.txt" "$work/driver" "http://127.0.0.1:$port/Program.bin" "$work/root"
cmp "$work/root/tmp/Program.bin" "$work/www/Program.bin"
echo "download of $size_mib MiB at $rate per second"
cat "$work/strace.txt"
