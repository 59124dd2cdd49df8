#!/usr/bin/env bash
# Times the duplicate resolution on full tables (see resolve_bench.cpp).
# Usage: bench/resolve/run.sh [runs]   (builds with the Release flags into build-resolve-bench/)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="$root/build-resolve-bench"
mkdir -p "$out"
# The resolution as the program has it: the library, built with the Release
# flags (the MD5 kernels for their instruction sets, as CMakeLists.txt builds them).
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DTWINSWEEP_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target twinsweep_core >/dev/null
"${CXX:-g++}" -std=c++20 -O2 -DNDEBUG -Wall -Wextra -I"$root/include" "$here/resolve_bench.cpp" \
  "$out/libtwinsweep_core.a" $(pkg-config --libs liburing libxxhash) -pthread -o "$out/resolve_bench"
"$out/resolve_bench" "${1:-3}"
