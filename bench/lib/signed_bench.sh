# Sourced by the benchmarks of a signed package on simulated recorders (checked_source_bench.sh,
# signature_bench.sh) after they set `work` to their work folder; run from the tree's top folder
# with the release build (build/tools/updpkg). Their recorders are made by signed_bench.py beside
# this file.
#
# signed_bench_package: the package they install, $work/Program.bin: "all" of profile 0 from a
# kernel of 7 MiB, a program of 52 MiB and a web image of 5 MiB of random bytes (in $work/img),
# 64 MiB in all, signed with a key made for the run, $work/bench.pem; its public half
# $work/bench.pub is the key of the recorders that check the signature.
signed_bench_package() {
  mkdir -p "$work/img"
  head -c $((7 << 20)) /dev/urandom >"$work/img/uImage"
  head -c $((52 << 20)) /dev/urandom >"$work/img/program"
  head -c $((5 << 20)) /dev/urandom >"$work/img/web"
  build/tools/updpkg keygen "$work/bench.pem" "$work/bench.pub" >/dev/null
  build/tools/updpkg build -o "$work/Program.bin" --profile 0 --inner IN2.0.0.1 --skip x \
    --pub R1010P02 --compat BRD-A100 --role kernel="$work/img/uImage" --role program="$work/img/program" \
    --role web="$work/img/web" --key "$work/bench.pem" >/dev/null
}
