#!/usr/bin/env bash
# The systemd unit passes systemd-analyze verify without a complaint; skipped (status 77)
# where the tool is not installed (Debian's systemd package brings it).
set -uo pipefail
unit="$1"
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
# verify reports most faults (unknown keys, bad values) on standard error with status 0.
report="$(systemd-analyze verify --man=no "$unit" 2>&1)"
status=$?
if [ "$status" -ne 0 ] || [ -n "$report" ]; then
  printf 'systemd-analyze verify %s: status %s\n%s\n' "$unit" "$status" "$report"
  exit 1
fi
echo "the unit verifies"
