#!/usr/bin/env bash
# Times the duplicate resolution on full tables (see resolve_bench.cpp).
# Usage: bench/resolve/run.sh [runs]   (builds into build-resolve-bench/ beside the source)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="$root/build-resolve-bench"
mkdir -p "$out"
srcs=()
for f in "$root"/src/*.cpp; do
  [ "$(basename "$f")" = main.cpp ] || srcs+=("$f")
done
"${CXX:-g++}" -std=c++20 -O2 -DNDEBUG -Wall -Wextra -I"$root/include" "$here/resolve_bench.cpp" "${srcs[@]}" \
  -pthread -o "$out/resolve_bench"
"$out/resolve_bench" "${1:-3}"
