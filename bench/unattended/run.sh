#!/usr/bin/env bash
# The cost of removing at once: 20000 copies in 200 folders, each removed in
# unattended mode (through its checked directory), on a fresh copy of the tree
# for every run. Prints the median wall and CPU seconds of twinsweep alone and,
# when strace is installed, its system calls per removal.
#
#   bench/unattended/run.sh [BINARY ...]     (default: a Release build of this tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-5}

bins=("$@")
if [ ${#bins[@]} -eq 0 ]; then
  cmake -S "$top" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTWINSWEEP_TESTS=OFF >/dev/null
  cmake --build "$work/build" -j 2 --target twinsweep >/dev/null
  bins=("$work/build/twinsweep")
fi

python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(20000):
    for top in ("a", "b"):
        d = os.path.join(root, top, "%03d" % (i % 200))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%d.jpg" % i), "w") as f:
            f.write("content %d" % i)
with open(os.path.join(root, "TWINSWEEP.CFG"), "w") as f:
    f.write("DIRECTORIES=a;b\nFILENAMES=jpg\nRECURSIVE=yes\nUNATTENDED=yes\n")
PY

median() { sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
for bin in "${bins[@]}"; do
  : >"$work/times"
  for _ in $(seq "$runs"); do
    rm -rf "$work/run" && cp -a "$work/tree" "$work/run" && sync
    (cd "$work/run" && /usr/bin/time -f "%e %U %S" -a -o "$work/times" "$bin" >/dev/null 2>&1)
    [ -z "$(find "$work/run/a" -name '*.jpg' -print -quit)" ] || { echo "copies left in a/" >&2; exit 1; }
  done
  wall=$(awk '{print $1}' "$work/times" | median)
  cpu=$(awk '{print $2 + $3}' "$work/times" | median)
  line="$bin: 20000 removals, median of $runs: ${wall} s wall, ${cpu} s CPU"
  if command -v strace >/dev/null; then
    rm -rf "$work/run" && cp -a "$work/tree" "$work/run"
    (cd "$work/run" && strace -f -c -o "$work/strace" "$bin" >/dev/null 2>&1)
    calls=$(awk '$NF == "total" {print $(NF-2)}' "$work/strace")
    line="$line, $(awk -v c="$calls" 'BEGIN{printf "%.1f", c / 20000}') system calls per removal (walk included)"
  fi
  echo "$line"
done
