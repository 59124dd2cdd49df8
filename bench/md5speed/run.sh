#!/usr/bin/env bash
# Compares twinsweep's MD5 with OpenSSL's on one core, 16 KB blocks.
# Usage: bench/md5speed/run.sh [seconds]   (builds with the Release flags into build-md5speed/)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs="${1:-3}"
out="$root/build-md5speed"
mkdir -p "$out"
"${CXX:-g++}" -std=c++20 -O3 -DNDEBUG -I"$root/include" "$here/md5speed.cpp" "$root/src/md5c.cpp" -o "$out/md5speed"
taskset -c 0 "$out/md5speed" "$secs"
taskset -c 0 openssl speed -evp md5 -bytes 16384 -seconds "$secs" 2>/dev/null | grep '^md5'
