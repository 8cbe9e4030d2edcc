# Sourced by the download benchmarks (download_syscalls.sh, http_bench.sh), after they set `top`
# to the tree: the work folder, the download driver and what it downloads.
#
# download_bench_setup NAME BUILD_TOP SIZE_MIB
#   makes the work folder $work (/tmp/NAME.XXXXXX), removed at exit together with the server
#   whose process id the script puts in server_pid; links the download driver $work/driver from
#   this tree's bench/http_bench_driver.cpp against BUILD_TOP's release build; makes its device
#   root $work/root (tmp, var/log, bin with sh and rm) and the file it downloads,
#   $work/www/Program.bin, SIZE_MIB MiB of random bytes.
server_pid=
work=

# The server's status after the kill is not a failure of the benchmark: under set -e a failing
# wait would end the cleanup before the work folder is removed.
download_bench_cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [[ -z "$work" ]] || rm -rf "$work"
}

download_bench_setup() {
  local name=$1 build_top=$2 size_mib=$3 tool
  work=$(mktemp -d "/tmp/$name.XXXXXX")
  trap download_bench_cleanup EXIT
  c++ -O2 -std=c++20 -I"$build_top" "$top/bench/http_bench_driver.cpp" \
    "$build_top/build/libupdatecore.a" -lcurl $(pkg-config --libs mxml) -pthread -o "$work/driver"
  mkdir -p "$work/www" "$work/root/tmp" "$work/root/bin" "$work/root/var/log"
  for tool in sh rm; do ln -s /bin/busybox "$work/root/bin/$tool"; done
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/Program.bin"
}
