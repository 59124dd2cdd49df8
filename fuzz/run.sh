#!/usr/bin/env bash
# Fuzz stage: builds the libFuzzer targets with clang, replays every saved
# regression input, then fuzzes each target for FUZZ_SECONDS seconds (default 20)
# starting from a scratch copy of its corpus, so the checkout is never changed.
# A failing input is saved under <build>/artifacts/<target>/; copy it into
# fuzz/regressions/<target>/ once the fault is fixed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-20}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
targets=(settings database strings script md5mb)

cxx=$(command -v clang++ || true)
probe=$(mktemp -d "${TMPDIR:-/tmp}/twinsweep-fuzz-probe-XXXXXX")
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if [ -z "$cxx" ] || ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "fuzz stage skipped: clang++ with libFuzzer (Debian: clang, libclang-rt-14-dev) is not available"
  exit 0
fi

cmake -S "$top" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTWINSWEEP_FUZZ=ON -DTWINSWEEP_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  log="$build/fuzz_$t.log"
  artifacts="$build/artifacts/$t"
  mkdir -p "$artifacts"

  shopt -s nullglob
  regressions=("$top/fuzz/regressions/$t"/*)
  shopt -u nullglob
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! "$bin" "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz_$t: a saved regression input fails again:"
      tail -n 60 "$log"
      failed=1
      continue
    fi
  fi

  corpus="$probe/corpus-$t"
  mkdir -p "$corpus"
  cp -r "$top/fuzz/corpus/$t/." "$corpus/"
  max_len=4096
  [ "$t" = script ] && max_len=600
  if "$bin" -max_total_time="$seconds" -timeout=25 -max_len="$max_len" -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} inputs in ${seconds}s, ${#regressions[@]} regression inputs replayed, corpus $(ls "$corpus" | wc -l) inputs: no failure"
  else
    echo "fuzz_$t: FAILED; the input is in $artifacts/"
    tail -n 80 "$log"
    failed=1
  fi
done
exit "$failed"
