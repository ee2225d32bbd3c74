#!/usr/bin/env bash
# Builds the Debian package from the build tree (cpack -G DEB), unpacks it into a temporary
# root (never onto the machine), checks its files and control fields, and runs the service's
# own command line from the unpacked files: the unpacked ringwatch with the unpacked
# simulated adapter, its options from the unpacked settings file, a call rung in and the
# monitor stopped with SIGTERM as systemd stops it.
set -euo pipefail
build="$1"
work="$(mktemp -d /tmp/ringwatch-package-XXXXXX)"
pid=""
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
arch="$(dpkg --print-architecture)"
deb="$work/packages/ringwatch_1.7_${arch}.deb"
[ -f "$deb" ] || { ls "$work/packages"; fail "no $deb"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ringwatch ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.7 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
# Package names of Depends, one a line, versions left out.
depends="$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')"
for dependency in libc6 libstdc++6; do
  grep -qxF "$dependency" <<<"$depends" || fail "Depends lacks $dependency: $(field Depends)"
done
# A tree built without libcapi20 has no bridge to pack.
bridge=""
[ ! -e "$build/bridge/CAPI.so" ] || bridge=usr/lib/ringwatch/bridge/CAPI.so
if [ -n "$bridge" ]; then
  [ "$(field Recommends)" = libcapi20-3 ] || fail "Recommends: $(field Recommends)"
fi
# Nor without sofia-sip a SIP line; the SIP line links it, so the package depends on it.
sip=""
if [ -e "$build/sip/CAPI.so" ]; then
  sip=usr/lib/ringwatch/sip/CAPI.so
  grep -q '^libsofia-sip-ua' <<<"$depends" || fail "Depends lacks libsofia-sip-ua: $(field Depends)"
fi
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/default/ringwatch ] || fail "conffiles"

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/ringwatch usr/bin/ringwatch-follow usr/bin/ringwatch-ring \
         usr/lib/ringwatch/libringwatch-os2.so usr/lib/ringwatch/CAPI.so \
         $bridge $sip usr/lib/ringwatch/callmonitor/CAPI.so usr/lib/systemd/system/ringwatch.service \
         etc/default/ringwatch usr/share/man/man1/ringwatch.1 \
         usr/share/man/man1/ringwatch-follow.1 usr/share/man/man1/ringwatch-ring.1; do
  [ -e "$root/$f" ] || fail "not in the package: $f"
done
unexpected="$(cd "$root" && find . -type f | grep -vE '^\./(usr/(bin|lib/ringwatch|lib/systemd/system|share/man/man1)|etc/default)/' || true)"
[ -z "$unexpected" ] || fail "unexpected files: $unexpected"

# The service's command line as systemd runs it: ExecStart with $$ made $, and the
# settings file read as systemd reads it. For a value in double quotes without \\ \" \$
# or \` (checked here) systemd's reading and the shell's are the same.
unit="$root/usr/lib/systemd/system/ringwatch.service"
script="$(sed -n "s|^ExecStart=/bin/sh -c '\(.*\)'\$|\1|p" "$unit" | sed 's/\$\$/$/g')"
[ -n "$script" ] || fail "no ExecStart=/bin/sh -c '...' in the unit"
settings="$root/etc/default/ringwatch"
! grep -qE '^[^#]*\\[\\"$`]' "$settings" || fail "an escape in $settings reads differently in systemd"
options="$(set -a; . "$settings"; printf '%s' "$RINGWATCH_OPTIONS")"

mkdir -p "$work/run" "$work/state"
chmod 700 "$work/run"
printf 'listening\nring 0301234 eaz=1\n' >"$work/calls"
(
  cd "$work/state"
  exec env -u LIBPATH -u CAPI_SIM_CONTROL -u CAPI_SIM_REGISTER -u CAPI_SIM_INSTALLED \
    -u CAPI_SIM_MANUFACTURER PATH="$root/usr/bin:/usr/bin:/bin" XDG_RUNTIME_DIR="$work/run" \
    CAPI_SIM_SCRIPT="$work/calls" CAPI_SIM_TRACE="$work/trace" RINGWATCH_OPTIONS="$options" \
    /bin/sh -c "$script" </dev/null >"$work/out" 2>"$work/err"
) &
pid=$!
for _ in $(seq 600); do
  grep -q '  0301234 calling Front desk' "$work/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
cat "$work/out"
grep -q '  0301234 calling Front desk' "$work/out" || { cat "$work/err"; fail "no call line"; }
# '-PN:\PIPE\RINGWATCH' reached the program with its backslashes: the pipe is served.
[ -S "$work/run/ringwatch-pipes/RINGWATCH" ] || fail "no pipe socket"
[ -f "$work/state/Ringwatch.ini" ] || fail "no profile in the working directory"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "status $status after SIGTERM"
grep -q '^release 1$' "$work/trace" || fail "registration not released"
[ ! -e "$work/run/ringwatch-pipes/RINGWATCH" ] || fail "pipe socket left"
[ ! -s "$work/err" ] || { cat "$work/err"; fail "standard error not empty"; }
echo "the package installs and its service command runs a call"
