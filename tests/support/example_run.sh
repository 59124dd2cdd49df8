# Sourced by tests/install_check.sh and tests/package_check.sh: the example run
# that an installed twinsweep must reproduce. Expects $top (the checkout),
# $scratch (a scratch folder), $bin (the executable under test) and fail().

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

# Runs $bin in a copy of the example tree with the given settings and compares
# standard output and twinsweep.cmd byte for byte with the expected ones.
run_example() { # $1: name of the run, $2: settings file to use
  local dir="$scratch/$1"
  mkdir "$dir"
  cp -r "$top/example/." "$dir/"
  rm -f "$dir/run"
  cp "$2" "$dir/TWINSWEEP.CFG"
  local status=0
  (cd "$dir" && "$bin" </dev/null >"$scratch/$1.out" 2>"$scratch/$1.err") || status=$?
  [ "$status" -eq 0 ] || fail "$1: exit status $status"
  # The summary at the end of the run is all standard error may hold.
  ! grep -v '^twinsweep: summary: ' "$scratch/$1.err" >/dev/null ||
    fail "$1: unexpected standard error: $(cat "$scratch/$1.err")"
  cmp -s "$scratch/$1.out" "$scratch/expected.out" ||
    fail "$1: standard output differs:$(diff "$scratch/expected.out" "$scratch/$1.out" || true)"
  cmp -s "$dir/twinsweep.cmd" "$scratch/expected.cmd" ||
    fail "$1: twinsweep.cmd differs:$(diff "$scratch/expected.cmd" "$dir/twinsweep.cmd" || true)"
}
