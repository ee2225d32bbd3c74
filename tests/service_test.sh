#!/usr/bin/env bash
# Each systemd unit passes systemd-analyze verify without a complaint, and its sandbox
# keeps systemd-analyze's exposure rating at 2.0 or below; skipped (status 77) where the
# tool is not installed (Debian's systemd package brings it).
set -uo pipefail
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
for unit in "$@"; do
  # verify reports most faults (unknown keys, bad values) on standard error with status 0.
  report="$(systemd-analyze verify --man=no "$unit" 2>&1)"
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$report" ]; then
    printf 'systemd-analyze verify %s: status %s\n%s\n' "$unit" "$status" "$report"
    exit 1
  fi
  rating="$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1)"
  status=$?
  printf '%s\n' "$rating" | tail -1
  if [ "$status" -ne 0 ]; then
    printf '%s\n' "$rating"
    echo "$unit is rated above 2.0"
    exit 1
  fi
done
echo "the units verify"
