#!/usr/bin/env bash
# Builds twinsweep and runs every test: once in an optimised build, once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
# Every test case in a process of its own, the install check (the build installed
# into a scratch DESTDIR, the installed executable run on the example tree) and
# the manual page lint (no warning from groff or mandoc).
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWINSWEEP_SANITIZE=ON
cmake --build build-asan -j "$jobs"
# The same test cases in a few processes (see tests/CMakeLists.txt).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# --- Debian package ------------------------------------------------------------
# cpack -G DEB in the optimised build: the package's files and Depends, its
# unpacked executable run on the example tree, no lintian error (when lintian is
# installed). Skipped with a message when dpkg-deb or dpkg-shlibdeps is missing.
tests/package_check.sh build

# --- clang-tidy ------------------------------------------------------------------
# The checks of .clang-tidy (bugprone-*, cert-*) over src/ with the optimised
# build's compile commands; any finding fails the run. Skipped with a message
# when clang-tidy is missing.
if command -v run-clang-tidy >/dev/null 2>&1; then
  cmake -S . -B build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  if ! run-clang-tidy -p build -j "$jobs" -quiet 'src/.*\.cpp$' >build/clang-tidy.log 2>&1; then
    grep -E -A3 'warning:|error:' build/clang-tidy.log || tail -n 40 build/clang-tidy.log
    echo "clang-tidy: findings above (whole output in build/clang-tidy.log)"
    exit 1
  fi
  echo "clang-tidy: no finding in src/"
else
  echo "clang-tidy stage skipped: run-clang-tidy (Debian package clang-tidy) is not installed"
fi

# --- Fuzz stage ----------------------------------------------------------------
# libFuzzer targets (settings and database readers, token routines, script
# writer) for FUZZ_SECONDS each, after replaying fuzz/regressions/. Skipped with a
# message when clang++ with libFuzzer is missing.
fuzz/run.sh
