#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed program, which must
# find its driver module and platform library without LIBPATH. Staged with DESTDIR, so a
# build configured with absolute directories (the Debian package's /etc and
# /lib/systemd/system) writes nothing outside the temporary directory either.
set -euo pipefail
build="$1"
stage="$(mktemp -d /tmp/ringwatch-install-XXXXXX)"
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /opt/ringwatch >/dev/null
prefix="$stage/opt/ringwatch"
for f in bin/ringwatch bin/ringwatch-follow bin/ringwatch-ring lib/ringwatch/CAPI.so \
         lib/ringwatch/libringwatch-os2.so share/man/man1/ringwatch.1 \
         share/man/man1/ringwatch-follow.1 share/man/man1/ringwatch-ring.1 \
         share/doc/ringwatch/README.md \
         lib/sysusers.d/ringwatch.conf; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The units and settings files under the prefix, or where the build names them.
for f in ringwatch.service ringwatch-follow.service default/ringwatch default/ringwatch-follow; do
  [ -n "$(find "$stage" -path "*/$f")" ] || { echo "not installed: $f"; exit 1; }
done
cd "$prefix"
printf 'listening\nring 0301234 eaz=3\n' > calls
# QUIT goes in once the call line is out (at most 30 s), so the run takes as long as it must.
mkfifo console
env -u LIBPATH CAPI_SIM_SCRIPT="$prefix/calls" "$prefix/bin/ringwatch" -LE:3 -LS:1 -EI:3:Fax \
  <console >output &
monitor=$!
exec 3>console
for _ in $(seq 300); do
  grep -q '  0301234 calling Fax' output && break
  sleep 0.1
done
echo QUIT >&3
exec 3>&-
status=0
wait "$monitor" || status=$?
out="$(cat output)"
printf '%s\n' "$out"
[ "$status" -eq 0 ] || { echo "status $status"; exit 1; }
grep -q 'ISDN Ringwatch for VIO, v1.7' <<<"$out" || { echo "no banner"; exit 1; }
grep -q '  0301234 calling Fax' <<<"$out" || { echo "no call line"; exit 1; }
echo "installed program works"
