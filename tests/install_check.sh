#!/usr/bin/env bash
# Installs twinsweep from a build directory into a scratch DESTDIR, checks that
# the executable, the manual page (gzip'd) and the example settings land where
# they belong, then runs the installed executable on a copy of the example tree
# (with its own settings, then with the installed example settings) and compares
# standard output and twinsweep.cmd byte for byte. Finally runs the script with
# Regina REXX, when it is there, and checks which files are left.
# Usage: tests/install_check.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/twinsweep-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() { echo "install_check: FAIL: $*" >&2; exit 1; }

DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr/local >/dev/null
root="$scratch/root/usr/local"
bin="$root/bin/twinsweep"
[ -x "$bin" ] || fail "no executable at bin/twinsweep"
gzip -dc "$root/share/man/man1/twinsweep.1.gz" 2>/dev/null | cmp -s - "$top/docs/twinsweep.1" ||
  fail "gzip'd manual page not installed in share/man/man1"
cmp -s "$root/share/doc/twinsweep/TWINSWEEP.CFG.example" "$top/docs/TWINSWEEP.CFG.example" ||
  fail "example settings not installed in share/doc/twinsweep"

# What a run on the example tree prints and writes (comment lines and the
# "max Runs" line end with a blank).
printf '%s\n' \
  'ReadSettings dirs : <incoming;archive>' \
  'Searching Directory <incoming>' \
  'File # 0  incoming/IMG_0001.jpg' \
  'Searching Directory <archive>' \
  'max Runs 36 ' >"$scratch/expected.out"
printf '%s\n' \
  '/*                                              */ ' \
  '/* Quorvanteldisbrunace                         */ ' \
  '/*                                              */ ' \
  '/* by oskavendrumlie                            */ ' \
  '/*                                              */ ' \
  '' \
  '/* incoming/IMG_0001.jpg == archive/2019/sunset.jpg */ ' \
  '"rm -- ""incoming/IMG_0001.jpg"""' \
  '' \
  '/* incoming/IMG_0002.JPG == archive/2020/lake-copy.jpg */ ' \
  '"rm -- ""incoming/IMG_0002.JPG"""' \
  '' \
  '/* archive/2020/lake-copy.jpg == archive/2020/trip/lake.jpg */ ' \
  '"rm -- ""archive/2020/lake-copy.jpg"""' >"$scratch/expected.cmd"

run_example() { # $1: name of the run, $2: settings file to use
  local dir="$scratch/$1"
  mkdir "$dir"
  cp -r "$top/example/." "$dir/"
  rm -f "$dir/run"
  cp "$2" "$dir/TWINSWEEP.CFG"
  local status=0
  (cd "$dir" && "$bin" ignored arguments </dev/null >"$scratch/$1.out" 2>"$scratch/$1.err") || status=$?
  [ "$status" -eq 0 ] || fail "$1: exit status $status"
  [ ! -s "$scratch/$1.err" ] || fail "$1: unexpected standard error: $(cat "$scratch/$1.err")"
  cmp -s "$scratch/$1.out" "$scratch/expected.out" ||
    fail "$1: standard output differs:$(diff "$scratch/expected.out" "$scratch/$1.out" || true)"
  cmp -s "$dir/twinsweep.cmd" "$scratch/expected.cmd" ||
    fail "$1: twinsweep.cmd differs:$(diff "$scratch/expected.cmd" "$dir/twinsweep.cmd" || true)"
}

run_example example-settings "$top/example/TWINSWEEP.CFG"
run_example installed-settings "$root/share/doc/twinsweep/TWINSWEEP.CFG.example"

if command -v rexx >/dev/null; then
  dir="$scratch/installed-settings"
  (cd "$dir" && rexx ./twinsweep.cmd </dev/null >"$scratch/rexx.out" 2>&1) || fail "rexx ./twinsweep.cmd: $(cat "$scratch/rexx.out")"
  left=$(cd "$dir" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
  want='./TWINSWEEP.CFG ./archive/2019/sunset.jpg ./archive/2020/trip/lake.jpg ./archive/2020/trip/notes.txt ./incoming/IMG_0003.jpg ./incoming/notes.txt ./twinsweep.cmd '
  [ "$left" = "$want" ] || fail "after running the script: $left"
else
  echo "install_check: rexx not found, script not run" >&2
fi

echo "install_check: installed files and the installed executable's example run are as documented"
