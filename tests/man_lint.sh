#!/usr/bin/env bash
# The manual page must format without a single warning: with groff (all
# warnings, typesetter and terminal), and with mandoc's linter when installed.
set -euo pipefail
page="$(cd "$(dirname "$0")/.." && pwd)/docs/twinsweep.1"
status=0
for dev in ps utf8; do
  msgs=$(groff -man -ww -z -T"$dev" "$page" 2>&1) || status=1
  if [ -n "$msgs" ]; then
    echo "man_lint: groff -T$dev:" >&2
    echo "$msgs" >&2
    status=1
  fi
done
if command -v mandoc >/dev/null; then
  # Style notes are taste; warnings and errors are faults.
  msgs=$(mandoc -T lint -W warning "$page" 2>&1) || status=1
  if [ -n "$msgs" ]; then
    echo "man_lint: mandoc:" >&2
    echo "$msgs" >&2
    status=1
  fi
fi
[ "$status" -eq 0 ] && echo "man_lint: docs/twinsweep.1 formats without warnings"
exit "$status"
