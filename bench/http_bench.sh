#!/usr/bin/env bash
# One large download over loopback, side by side: the updater's HTTP code (with and without its
# 1 ms pause per chunk) and the curl command-line tool, all on the same URL in one run.
#
#   bash bench/http_bench.sh [SIZE_MIB]     (default 256; needs the release build in build/)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-256}
[[ -f "$top/build/libupdatecore.a" ]] || bash "$top/scripts/build.sh" build >/dev/null
# shellcheck source=bench/lib/download.sh
source "$top/bench/lib/download.sh"
download_bench_setup http_bench "$top" "$size_mib"

# A static file server on loopback, on a port the system picks; it stops with this script.
python3 - "$work/www" "$work/port" <<'PY' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(srv.server_address[1]))
srv.timeout = 600
srv.serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/Program.bin"

rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

t0=$(date +%s.%N)
curl -s -o "$work/curl.bin" "$url"
t1=$(date +%s.%N)
curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
cmp -s "$work/curl.bin" "$work/www/Program.bin" || { echo "curl copy differs"; exit 1; }
rm -f "$work/curl.bin"

run_driver() {
  rm -f "$work/root/tmp/Program.bin" "$work/root/tmp/download_stat.log"
  local out
  out=$("$work/driver" "$url" "$work/root" "$@")
  cmp -s "$work/root/tmp/Program.bin" "$work/www/Program.bin" || { echo "updater copy differs"; exit 1; }
  echo "$out"
}
upd=$(run_driver)
upd_s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$upd")
chunks=$(sed -n 's/.*pauses=\([0-9]*\).*/\1/p' <<<"$upd")
nop=$(run_driver --no-pause)
nop_s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$nop")

bytes=$((size_mib * 1024 * 1024))
echo "download of $size_mib MiB over loopback"
echo "  curl tool:                $(rate $bytes $curl_s) MiB/s ($curl_s s)"
echo "  updater:                  $(rate $bytes $upd_s) MiB/s ($upd_s s, $chunks chunks)"
echo "  updater without 1ms pause: $(rate $bytes $nop_s) MiB/s ($nop_s s)"
awk -v c="$curl_s" -v u="$upd_s" -v n="$nop_s" -v k="$chunks" 'BEGIN {
  printf "  updater / curl time ratio: %.2f (without the pause: %.2f)\n", u / c, n / c
  printf "  the pause costs %.2f s in all, %.3f ms per chunk (%.0f%% of the updater time)\n",
         u - n, (u - n) * 1000 / k, (u - n) * 100 / u }'
echo
