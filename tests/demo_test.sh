#!/usr/bin/env bash
# scripts/demo on a built tree: it works in a fresh private directory, never in one of a
# name known in advance that someone else may have made and filled with symlinks, rings
# its two calls, ends at QUIT and leaves nothing behind.
set -euo pipefail
source="$1"
build="$2"
tmp="$(mktemp -d /tmp/ringwatch-demo-test-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
export TMPDIR="$tmp" XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$tmp/run"
# What another user could have left at the name the demo once took.
echo precious >"$tmp/victim"
mkdir "$tmp/ringwatch-demo-$(id -un)"
for name in phonebook.txt calls; do ln -s "$tmp/victim" "$tmp/ringwatch-demo-$(id -un)/$name"; done

mkfifo "$tmp/console"
"$source/scripts/demo" "$build" <"$tmp/console" >"$tmp/output" 2>"$tmp/errors" &
demo=$!
exec 3>"$tmp/console"
for _ in $(seq 300); do
  grep -q '  Munich (ext 1717) calling Fax' "$tmp/output" && break
  sleep 0.1
done
dir="$(sed -n 's|.*ringwatch-ring \(.*\)/control ring.*|\1|p' "$tmp/errors")"
mode="$(stat -c '%a %u' "$dir" 2>/dev/null || true)"
echo QUIT >&3
exec 3>&-
status=0
wait "$demo" || status=$?

failed=0
check() { if ! eval "$1"; then echo "failed: $2"; failed=1; fi; }
check '[ "$status" = 0 ]' "the demo ends with status 0 at QUIT (it gave $status)"
check 'grep -q "  Office Berlin calling Office" "$tmp/output"' "the first call"
check 'grep -q "  Munich (ext 1717) calling Fax" "$tmp/output"' "the second call"
check 'case "$dir" in "$tmp"/ringwatch-demo-????????) true ;; *) false ;; esac' \
  "a fresh directory from mktemp -d in TMPDIR (the demo named '$dir')"
check '[ "$mode" = "700 $(id -u)" ]' "the directory is the user's own and owner-only ($mode)"
check '[ ! -e "$dir" ]' "the directory is removed at the end"
check '[ "$(cat "$tmp/victim")" = precious ]' "the planted symlinks are not followed"
[ "$failed" = 0 ] || { cat "$tmp/output" "$tmp/errors"; }
exit "$failed"
