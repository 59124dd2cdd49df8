#!/usr/bin/env bash
# Fuzz stage: builds the libFuzzer targets with clang, replays every saved
# regression input, then fuzzes each target for FUZZ_SECONDS seconds (default 20)
# starting from a scratch copy of its corpus, so the checkout is never changed.
# The targets fuzz side by side, FUZZ_JOBS at a time (default: one per core); each
# still gets its FUZZ_SECONDS.
# A failing input is saved under <build>/artifacts/<target>/; copy it into
# fuzz/regressions/<target>/ once the fault is fixed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-20}
parallel=${FUZZ_JOBS:-$(nproc)}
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

# Fuzzes target $1 from a scratch copy of its corpus; its output goes to its log.
fuzz_target() {
  local t=$1 corpus="$probe/corpus-$1" max_len=4096
  mkdir -p "$corpus"
  cp -r "$top/fuzz/corpus/$t/." "$corpus/"
  [ "$t" = script ] && max_len=600
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -max_len="$max_len" -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" "$corpus" >"$build/fuzz_$t.log" 2>&1
}

declare -A replayed pids
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  log="$build/fuzz_$t.log"
  mkdir -p "$build/artifacts/$t"

  shopt -s nullglob
  regressions=("$top/fuzz/regressions/$t"/*)
  shopt -u nullglob
  replayed[$t]=${#regressions[@]}
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! "$bin" "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz_$t: a saved regression input fails again:"
      tail -n 60 "$log"
      failed=1
      continue
    fi
  fi

  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  fuzz_target "$t" &
  pids[$t]=$!
done

for t in "${targets[@]}"; do
  [ -n "${pids[$t]:-}" ] || continue
  log="$build/fuzz_$t.log"
  if wait "${pids[$t]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} inputs in ${seconds}s, ${replayed[$t]} regression inputs replayed, corpus $(ls "$probe/corpus-$t" | wc -l) inputs: no failure"
  else
    echo "fuzz_$t: FAILED; the input is in $build/artifacts/$t/"
    tail -n 80 "$log"
    failed=1
  fi
done
exit "$failed"
