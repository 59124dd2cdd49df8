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
# The MD5 code as the program has it: the library, built with the Release flags
# (the kernels for their instruction sets, as CMakeLists.txt builds them).
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DTWINSWEEP_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target twinsweep_core >/dev/null
"${CXX:-g++}" -std=c++20 -O3 -DNDEBUG -I"$root/include" "$here/md5speed.cpp" "$out/libtwinsweep_core.a" \
  $(pkg-config --libs liburing libxxhash) -pthread -o "$out/md5speed"
taskset -c 0 "$out/md5speed" "$secs" | tee "$out/md5speed.txt"
echo
line=$(taskset -c 0 openssl speed -evp md5 -bytes 16384 -seconds "$secs" 2>/dev/null | grep '^md5')
echo "$line"
# openssl prints 1000s of bytes per second.
echo "$line" | awk '{v=$NF; sub(/k$/, "", v); printf "openssl md5, 16 KB blocks: %.2f GB/s\n", v / 1e6}'
