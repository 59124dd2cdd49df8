#!/usr/bin/env bash
# Compares twinsweep's MD5 with OpenSSL's on one core: the scalar code on 16 KB
# blocks beside `openssl speed`, then the multi-buffer MD5 on each path the CPU has.
# Usage: bench/md5speed/run.sh [seconds]   (builds with the Release flags into build-md5speed/)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs="${1:-3}"
out="$root/build-md5speed"
mkdir -p "$out"
cxx=("${CXX:-g++}" -std=c++20 -O3 -DNDEBUG -I"$root/include")
objs=()
# The kernels are built for their instruction sets, as in CMakeLists.txt.
if [ "$(uname -m)" = x86_64 ]; then
  "${cxx[@]}" -mavx2 -c "$root/src/md5mb_avx2.cpp" -o "$out/md5mb_avx2.o"
  "${cxx[@]}" -mavx512f -mavx512bw -mavx512vl -c "$root/src/md5mb_avx512.cpp" -o "$out/md5mb_avx512.o"
  objs=("$out/md5mb_avx2.o" "$out/md5mb_avx512.o")
fi
"${cxx[@]}" "$here/md5speed.cpp" "$root/src/md5c.cpp" "$root/src/md5mb.cpp" "${objs[@]}" -o "$out/md5speed"
taskset -c 0 "$out/md5speed" "$secs" | tee "$out/md5speed.txt"
echo
line=$(taskset -c 0 openssl speed -evp md5 -bytes 16384 -seconds "$secs" 2>/dev/null | grep '^md5')
echo "$line"
# openssl prints 1000s of bytes per second.
echo "$line" | awk '{v=$NF; sub(/k$/, "", v); printf "openssl md5, 16 KB blocks: %.2f GB/s\n", v / 1e6}'
