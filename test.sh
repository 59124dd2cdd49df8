#!/usr/bin/env bash
# Builds twinsweep and runs every test: once in an optimised build (where every
# public header is also compiled on its own), once more under AddressSanitizer
# and UndefinedBehaviorSanitizer, the threaded ones under ThreadSanitizer; then
# the Debian package,
# the layout of the sources, clang-tidy and the fuzz targets. A stage that fails
# does not stop the ones after it (a build that fails does); the run fails at the
# end, naming the stages that failed.
set -euo pipefail
cd "$(dirname "$0")"
# The Debian packages it uses (.ci/packages.sh), installed first when missing,
# as root. Otherwise it prints the apt-get line that would, and stops when the
# build or the tests cannot do without one; a check that needs one of the
# others is skipped, with a message.
. .ci/packages.sh
twinsweep_need_packages "$0" build test extra
jobs=$(nproc)
failed=()

# Runs a stage (a function) with errexit on inside it, and says how long it took.
stage() {
  local name=$1 began=$SECONDS status=0
  shift
  echo "=== $name"
  set +e
  (set -e; "$@")
  status=$?
  set -e
  if [ "$status" -eq 0 ]; then
    echo "=== $name: done in $((SECONDS - began)) s"
  else
    echo "=== $name: FAILED (status $status) after $((SECONDS - began)) s"
    failed+=("$name")
  fi
}

# --- Optimised build -----------------------------------------------------------
# Compiler warnings are errors here (TWINSWEEP_WERROR). Its CTest tests: every
# test case in a process of its own, the install check (the build installed into
# a scratch DESTDIR, the installed executable run on the example tree) and the
# manual page lint (no warning from groff or mandoc).
# The tests are asked for by name: a build directory once configured without them
# (README's package build) must not leave ctest with nothing to run.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTWINSWEEP_TESTS=ON -DTWINSWEEP_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build -j "$jobs"
release_tests() { ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"; }
stage "tests, optimised build" release_tests

# --- Sanitizers ------------------------------------------------------------------
# The same test cases under ASan and UBSan, in a few processes (see
# tests/CMakeLists.txt), with the leak check at the end of each.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWINSWEEP_TESTS=ON -DTWINSWEEP_SANITIZE=ON
cmake --build build-asan -j "$jobs"
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"
}
stage "tests, ASan+UBSan build" asan_tests

# --- ThreadSanitizer -------------------------------------------------------------
# The tests whose runs use the pool's workers, under ThreadSanitizer: script and
# unattended mode, a limit of 32 descriptors, rings that fail, openat2 refused to
# every thread, the head start and the comparison with any thread count,
# removals against a writer of the kept copies, closed standard streams, one
# file under two identities, the large buffers taken and given back on several
# threads. The
# binary they run is the same build's; any race report fails the stage. (The
# count of threads left after a reset is not checked here: ThreadSanitizer's
# runtime keeps a thread of its own. liburing's rings are mapped, and the
# descriptors they open and close are made, out of its sight: tests/tsan.supp says
# why those accesses are not races.)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWINSWEEP_TSAN=ON
cmake --build build-tsan -j "$jobs" --target twinsweep twinsweep_tests
tsan_tests() {
  TSAN_OPTIONS=halt_on_error=1:exitcode=66:suppressions=$PWD/tests/tsan.supp TWINSWEEP_BIN=$PWD/build-tsan/twinsweep \
    build-tsan/tests/twinsweep_tests --gtest_brief=1 \
    --gtest_filter='BigMem.*:DescriptorBudget.*:Content.*:Progress.CountsTheBytesTheComparisonRead:Safety.*:Safety/SafetyRacer.*:Streams.*:Names/Identity.*:RunGuard.*:Switches.*-DescriptorBudget.ResetLeavesNoThreadOrDescriptor'
}
stage "tests, ThreadSanitizer build" tsan_tests

# --- Debian package ------------------------------------------------------------
# cpack -G DEB in the optimised build: the package's files and Depends, its
# unpacked executable run on the example tree, no lintian error (when lintian is
# installed), nor a hardening tag. Skipped with a message when dpkg-deb or
# dpkg-shlibdeps is missing.
stage "Debian package" tests/package_check.sh build

# --- Source layout -------------------------------------------------------------
# Every C++ source as .clang-format lays it out. Skipped with a message when
# clang-format is missing.
format_check() {
  if ! command -v clang-format >/dev/null 2>&1; then
    echo "clang-format stage skipped: clang-format (Debian package clang-format) is not installed"
    return 0
  fi
  local files
  mapfile -t files < <(find src include tests fuzz bench -type f \( -name '*.cpp' -o -name '*.h' \) \
    -not -path 'fuzz/corpus/*' -not -path 'fuzz/regressions/*' -not -path 'bench/corpus/*' -not -path 'bench/results/*' |
    LC_ALL=C sort)
  if ! clang-format --dry-run --Werror "${files[@]}" 2>build/clang-format.log; then
    local differ
    differ=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' build/clang-format.log | LC_ALL=C sort -u | tr '\n' ' ')
    echo "clang-format: laid out otherwise than .clang-format says (details in build/clang-format.log):"
    echo "  $differ"
    echo "to lay them out so: clang-format -i $differ"
    return 1
  fi
  echo "clang-format: ${#files[@]} files laid out as .clang-format says"
}
stage "clang-format" format_check

# --- clang-tidy ------------------------------------------------------------------
# The checks of .clang-tidy (bugprone-*, cert-*) over src/ with the optimised
# build's compile commands; any finding fails the run. Skipped with a message
# when clang-tidy is missing.
tidy_check() {
  if ! command -v run-clang-tidy >/dev/null 2>&1; then
    echo "clang-tidy stage skipped: run-clang-tidy (Debian package clang-tidy) is not installed"
    return 0
  fi
  if ! run-clang-tidy -p build -j "$jobs" -quiet 'src/.*\.cpp$' >build/clang-tidy.log 2>&1; then
    grep -E -A3 'warning:|error:' build/clang-tidy.log || tail -n 40 build/clang-tidy.log
    echo "clang-tidy: findings above (whole output in build/clang-tidy.log)"
    return 1
  fi
  echo "clang-tidy: no finding in src/"
}
stage "clang-tidy" tidy_check

# --- Fuzz stage ----------------------------------------------------------------
# libFuzzer targets (settings and database readers, token routines, script
# writer, multi-buffer MD5) for FUZZ_SECONDS each, after replaying
# fuzz/regressions/. Skipped with a message when clang++ with libFuzzer is missing.
stage "fuzz" fuzz/run.sh

echo "=== test.sh: $SECONDS s in all"
if [ ${#failed[@]} -gt 0 ]; then
  printf '=== failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "=== every stage passed"
