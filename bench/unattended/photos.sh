#!/usr/bin/env bash
# Unattended mode on a tree like a photo folder: 400 pairs of 1-3 MB files in
# 20 folders, the copies in a/ and the kept files in b/, all older than the
# run by more than two seconds (so that no time of theirs is new). Each binary
# runs in turn on a fresh copy of the tree, RUNS times (default 5), alternating;
# prints each one's median wall and CPU seconds and, when strace is installed,
# its system calls per removal.
#
#   bench/unattended/photos.sh BINARY ...
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-5}
[ $# -gt 0 ] || { echo "usage: $0 BINARY ..." >&2; exit 2; }

python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
for i in range(400):
    data = rng.randbytes(rng.randint(1 << 20, 3 << 20))
    for top in ("a", "b"):
        d = os.path.join(root, top, "%02d" % (i % 20))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "IMG_%04d.JPG" % i), "wb") as f:
            f.write(data)
with open(os.path.join(root, "TWINSWEEP.CFG"), "w") as f:
    f.write("DIRECTORIES=a;b\nFILENAMES=jpg\nRECURSIVE=yes\nUNATTENDED=yes\n")
PY

fresh() { rm -rf "$work/run" && cp -a "$work/tree" "$work/run" && sync && sleep 3; }
median() { sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
for n in $(seq "$runs"); do
  i=0
  for bin in "$@"; do
    fresh
    (cd "$work/run" && /usr/bin/time -f "%e %U %S" -a -o "$work/times.$i" "$bin" >/dev/null 2>&1)
    [ -z "$(find "$work/run/a" -name '*.JPG' -print -quit)" ] || { echo "$bin: copies left in a/" >&2; exit 1; }
    i=$((i + 1))
  done
done
i=0
for bin in "$@"; do
  wall=$(awk '{print $1}' "$work/times.$i" | median)
  cpu=$(awk '{print $2 + $3}' "$work/times.$i" | median)
  line="$bin: 400 removals of 1-3 MB, median of $runs: ${wall} s wall, ${cpu} s CPU"
  if command -v strace >/dev/null; then
    fresh
    (cd "$work/run" && strace -f -c -o "$work/strace" "$bin" >/dev/null 2>&1)
    calls=$(awk '$NF == "total" {print $(NF-2)}' "$work/strace")
    line="$line, $(awk -v c="$calls" 'BEGIN{printf "%.1f", c / 400}') system calls per removal (walk and comparison included)"
  fi
  echo "$line"
  i=$((i + 1))
done
