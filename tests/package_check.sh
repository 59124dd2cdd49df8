#!/usr/bin/env bash
# Builds the Debian package in a build directory (cpack -G DEB), checks its name,
# its file list and its Depends, unpacks it into a scratch folder and runs the
# unpacked executable on a copy of the example tree with the packaged example
# settings. Runs lintian when installed and fails on any error it reports and on
# a hardening tag (an optimised build must have Debian's hardening flags). And
# configures the checkout as README.md's package command does, with GoogleTest
# out of sight: a person building only the package does not need it.
# Skipped with a message when dpkg-deb or dpkg-shlibdeps is missing.
# Usage: tests/package_check.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)

fail() { echo "package_check: FAIL: $*" >&2; exit 1; }

if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "package_check skipped: dpkg-deb and dpkg-shlibdeps (Debian package dpkg-dev) are needed"
  exit 0
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/twinsweep-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache CMAKE_BUILD_TYPE)" = Release ] || fail "$build is not a Release build"
version=$(cache CMAKE_PROJECT_VERSION)
deb="$build/twinsweep_${version}_$(dpkg --print-architecture).deb"

rm -f "$build"/twinsweep_*.deb
(cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1 || fail "cpack -G DEB: $(cat "$scratch/cpack.log")"
[ -f "$deb" ] || fail "no $(basename "$deb") after cpack: $(cd "$build" && echo twinsweep_*.deb)"

# Exactly these files, all owned by root: nothing of the tests comes along.
dpkg-deb -c "$deb" >"$scratch/contents"
files=$(awk '/^-/ { print $NF }' "$scratch/contents" | LC_ALL=C sort | tr '\n' ' ')
want='./usr/bin/twinsweep ./usr/share/doc/twinsweep/TWINSWEEP.CFG.example ./usr/share/doc/twinsweep/changelog.gz ./usr/share/doc/twinsweep/copyright ./usr/share/man/man1/twinsweep.1.gz '
[ "$files" = "$want" ] || fail "package files: $files"
owners=$(awk '{ print $2 }' "$scratch/contents" | sort -u | tr '\n' ' ')
[ "$owners" = 'root/root ' ] || fail "owners in the package: $owners"
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libc6* ]] || fail "Depends without libc6: '$depends'"
[[ "$depends" == *liburing* ]] || fail "Depends without liburing: '$depends'"
[[ "$depends" == *libxxhash* ]] || fail "Depends without libxxhash: '$depends'"

dpkg -x "$deb" "$scratch/root"
bin="$scratch/root/usr/bin/twinsweep"
if command -v file >/dev/null; then
  [[ "$(file -b "$bin")" == *", stripped"* ]] || fail "executable not stripped: $(file -b "$bin")"
fi
gzip -dc "$scratch/root/usr/share/man/man1/twinsweep.1.gz" | cmp -s - "$top/docs/twinsweep.1" ||
  fail "packaged manual page is not docs/twinsweep.1"

. "$top/tests/support/example_run.sh"
run_example packaged-settings "$scratch/root/usr/share/doc/twinsweep/TWINSWEEP.CFG.example"
[ "$("$bin" --version)" = "twinsweep $version" ] || fail "packaged twinsweep --version: $("$bin" --version 2>&1)"

# README's package command, up to its first &&, in a scratch build directory.
readme_cmake=$(grep -m1 -e '&& (cd build && cpack -G DEB)' "$top/README.md" | sed 's/ &&.*//')
[[ "$readme_cmake" == "cmake -S . -B build "* ]] || fail "no package command in README.md: '$readme_cmake'"
read -r -a words <<<"${readme_cmake/-B build/-B $scratch/no-gtest}"
(cd "$top" && "${words[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON) >"$scratch/no-gtest.log" 2>&1 ||
  fail "README's package configure without GoogleTest: $(tail -n 20 "$scratch/no-gtest.log")"

if command -v lintian >/dev/null; then
  status=0
  # -I: the hardening tags are of the informational kind.
  lintian -I "$deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err" || status=$?
  cat "$scratch/lintian.out"
  ! grep -q '^E:' "$scratch/lintian.out" || fail "lintian reports errors (above)"
  ! grep -q ' hardening-' "$scratch/lintian.out" || fail "the executable lacks Debian's hardening (lintian, above)"
  [ "$status" -eq 0 ] || fail "lintian exit status $status: $(cat "$scratch/lintian.err")"
else
  echo "package_check: lintian not found, package not linted" >&2
fi

echo "package_check: $(basename "$deb") holds the documented files; its executable runs the example as documented"
