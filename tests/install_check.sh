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

. "$top/tests/support/example_run.sh"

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
