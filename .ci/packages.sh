# The Debian packages twinsweep needs, in one place; sourced by example/run,
# test.sh and .ci/run. Each package goes with what shows that it is there: a
# command (looked for in /usr/sbin and /sbin too) or a file.
#
#   twinsweep_need_packages WHO SET...
#
# makes sure the packages of each SET (build, test, extra) are there. As root
# it installs what is missing with apt-get; otherwise it prints the one apt-get
# line that would. Returns 1 when a package of build or test is still missing;
# extra packages only widen the tests (they skip what needs one that is missing).

# What ./example/run needs to build twinsweep.
twinsweep_packages_build=(
  "g++ command g++"
  "cmake command cmake"
  "make command make"
  "pkg-config command pkg-config"
  "libxxhash-dev file /usr/include/xxhash.h"
  "liburing-dev file /usr/include/liburing.h"
)
# What the tests need besides: GoogleTest, groff for the manual page lint.
twinsweep_packages_test=(
  "libgtest-dev file /usr/include/gtest/gtest.h"
  "groff-base command groff"
)
# What the tests use where it is there: REXX to run scripts, the package check,
# a terminal for the status line, file systems with coarse clocks.
twinsweep_packages_extra=(
  "regina-rexx command rexx"
  "dpkg-dev command dpkg-shlibdeps"
  "lintian command lintian"
  "file command file"
  "tmux command tmux"
  "e2fsprogs command mkfs.ext2"
  "exfatprogs command mkfs.exfat"
  "exfat-fuse command mount.exfat-fuse"
)

# Prints the packages of the sets given that are not there, one a line.
twinsweep_missing_packages() {
  local set entry package kind what
  for set in "$@"; do
    local -n list="twinsweep_packages_$set"
    for entry in "${list[@]}"; do
      read -r package kind what <<<"$entry"
      case $kind in
        command) PATH="$PATH:/usr/sbin:/sbin" command -v "$what" >/dev/null 2>&1 || echo "$package" ;;
        file) [ -e "$what" ] || echo "$package" ;;
      esac
    done
    unset -n list
  done
}

# The missing packages of the sets given but extra.
twinsweep_missing_required() {
  local set
  for set in "$@"; do
    [ "$set" = extra ] || twinsweep_missing_packages "$set"
  done
}

twinsweep_need_packages() {
  local who=$1
  shift
  local missing=() required=()
  mapfile -t missing < <(twinsweep_missing_packages "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  mapfile -t required < <(twinsweep_missing_required "$@")
  local line="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    local how="install them as root with"
    [ "$(id -u)" -ne 0 ] || how="there is no apt-get here; on Debian it would be"
    if [ ${#required[@]} -gt 0 ]; then
      echo "$who: Debian packages missing: ${missing[*]}; $how:" >&2
      echo "  $line" >&2
      return 1
    fi
    echo "$who: the tests that need ${missing[*]} are skipped; to run them, $how:" >&2
    echo "  $line" >&2
    return 0
  fi
  echo "$who: installing the missing Debian packages: ${missing[*]}" >&2
  # The package lists of a fresh machine are empty or old: fetched when the
  # install fails without them.
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null; then
    apt-get update -q </dev/null || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null || true
  fi
  mapfile -t required < <(twinsweep_missing_required "$@")
  if [ ${#required[@]} -gt 0 ]; then
    echo "$who: still missing after apt-get: ${required[*]}" >&2
    return 1
  fi
}
