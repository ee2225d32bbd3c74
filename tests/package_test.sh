#!/usr/bin/env bash
# The Debian package as an admin gets it. Builds it with scripts/package (which fails on
# any lintian error or warning), installs it with dpkg into a throwaway root (this
# machine's own root under a copy-on-write overlay, in a mount namespace of its own, gone
# when the test ends), and checks there: the users and groups, the files and their modes,
# which unit is enabled, the service's own command run as the user ringwatch with the
# simulated adapter, a member of the group ringwatch following the calls while a
# non-member is refused (and a monitor of the member's is refused the service's
# directory), a reinstall that keeps the settings, and the purge.
# Needs root, unshare and overlayfs (CI has them): skipped with status 77 without them.
# Takes about a minute, most of it the package's build.
#   tests/package_test.sh SOURCE_DIR
set -euo pipefail
fail() { echo "FAILED: $*"; exit 1; }

if [ "${1:-}" != --inside ]; then
  source="$1"
  if [ "$(id -u)" -ne 0 ]; then echo "needs root: skipped"; exit 77; fi
  for tool in unshare chroot setpriv useradd dpkg-buildpackage lintian systemd-sysusers; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
  done
  work="$(mktemp -d /tmp/ringwatch-package-XXXXXX)"
  trap 'rm -rf "$work"' EXIT
  DEB_BUILD_OPTIONS="nocheck parallel=4" "$source/scripts/package" "$work/deb" \
    >"$work/package.log" 2>&1 || { tail -60 "$work/package.log"; fail "scripts/package"; }
  grep -A20 '^running with root\|^[EWIP]: ' "$work/package.log" || true
  # The overlay is mounted in a namespace of its own and goes away with it.
  status=0
  unshare --mount --propagation private "$0" --inside "$work" || status=$?
  exit "$status"
fi

work="$2"
deb="$(echo "$work"/deb/ringwatch_*_"$(dpkg --print-architecture)".deb)"
[ -f "$deb" ] || fail "no package in $work/deb"
[ -f "$(echo "$work"/deb/ringwatch-dbgsym_*.deb)" ] || fail "no -dbgsym package"
root="$work/root"
mkdir -p "$work/upper" "$work/scratch" "$root"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/scratch" "$root" 2>/dev/null; then
  echo "overlayfs cannot be mounted here: skipped"
  exit 77
fi
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# A /run and a /tmp of their own: no service manager is seen (so nothing is started),
# and nothing of this machine's runtime state is touched.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
in_root() { chroot "$root" "$@"; }
cp "$deb" "$root/tmp/ringwatch.deb"

in_root useradd --no-create-home member
in_root useradd --no-create-home outsider
in_root dpkg -i /tmp/ringwatch.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }

# The users and groups sysusers made: the service's, and the follower service's in its group.
[ "$(in_root getent passwd ringwatch | cut -d: -f6)" = /var/lib/ringwatch ] ||
  fail "user ringwatch: $(in_root getent passwd ringwatch)"
in_root getent group ringwatch >/dev/null || fail "no group ringwatch"
in_root id -nG ringwatch-follow | grep -qw ringwatch || fail "ringwatch-follow is not in the group ringwatch"
in_root usermod -a -G ringwatch member

# Files, modes and the units: the monitor enabled, the follower not.
for f in usr/bin/ringwatch usr/bin/ringwatch-follow usr/bin/ringwatch-ring; do
  [ "$(stat -c %a:%U "$root/$f")" = 755:root ] || fail "$f: $(stat -c %a:%U "$root/$f")"
done
for f in usr/lib/ringwatch/CAPI.so usr/lib/ringwatch/bridge/CAPI.so usr/lib/ringwatch/callmonitor/CAPI.so \
         usr/lib/ringwatch/sip/CAPI.so \
         usr/lib/ringwatch/libringwatch-os2.so etc/default/ringwatch \
         etc/default/ringwatch-follow lib/systemd/system/ringwatch.service \
         lib/systemd/system/ringwatch-follow.service usr/lib/sysusers.d/ringwatch.conf \
         usr/share/man/man1/ringwatch.1.gz usr/share/doc/ringwatch/copyright \
         usr/share/doc/ringwatch/README.md.gz; do
  [ "$(stat -c %a:%U "$root/$f")" = 644:root ] || fail "$f: $(stat -c %a:%U "$root/$f" 2>&1)"
done
wants="$root/etc/systemd/system/multi-user.target.wants"
[ -L "$wants/ringwatch.service" ] || fail "ringwatch.service is not enabled"
[ ! -e "$wants/ringwatch-follow.service" ] || fail "ringwatch-follow.service is enabled"
[ "$(dpkg-deb -f "$deb" Recommends)" = libcapi20-3 ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
# The SIP line links sofia-sip, so the package depends on it (found by dpkg-shlibdeps).
dpkg-deb -f "$deb" Depends | grep -q 'libsofia-sip-ua' || fail "Depends lacks libsofia-sip-ua: $(dpkg-deb -f "$deb" Depends)"

# The directories systemd makes for the unit, with the owner and modes the unit names.
unit="$root/lib/systemd/system/ringwatch.service"
setting() { sed -n "s/^$1=//p" "$unit"; }
[ "$(setting User)" = ringwatch ] || fail "the unit does not run as ringwatch"
mode="$(setting RuntimeDirectoryMode)"
for d in $(setting RuntimeDirectory); do
  in_root install -d -m "$mode" -o ringwatch -g ringwatch "/run/$d"
done
in_root install -d -m "$(setting StateDirectoryMode)" -o ringwatch -g ringwatch /var/lib/ringwatch
# The unit's command as systemd runs it: ExecStart with $$ made $, the options read from
# the settings file as the shell reads them (alike for a value without \\ \" \$ or \`).
script="$(setting ExecStart | sed -n "s|^/bin/sh -c '\(.*\)'\$|\1|p" | sed 's/\$\$/$/g')"
[ -n "$script" ] || fail "no ExecStart=/bin/sh -c '...' in the unit"
! grep -qE '^[^#]*\\[\\"$`]' "$root/etc/default/ringwatch" || fail "an escape reads differently in systemd"
options="$(set -a; . "$root/etc/default/ringwatch"; printf '%s' "$RINGWATCH_OPTIONS")"

runtime="$(setting Environment | sed -n 's/^XDG_RUNTIME_DIR=//p')"
as() {  # as USER COMMAND...: in the root, as USER with the groups the root gives it; the
        # caller's (sub)shell becomes the command, so $! of "as ... &" is the program
  local user="$1"
  shift
  exec chroot "$root" setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i -C /tmp PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" "$@"
}
pids=()
cleanup() { for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
waitfor() {  # waitfor FILE TEXT: until FILE holds TEXT (at most 30 s)
  for _ in $(seq 300); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

chroot "$root" setpriv --reuid=ringwatch --regid=ringwatch --init-groups \
  env -i -C "$(setting WorkingDirectory)" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" \
  CAPI_SIM_CONTROL=/tmp/control CAPI_SIM_TRACE=/tmp/trace RINGWATCH_OPTIONS="$options" \
  /bin/sh -c "$script" </dev/null >"$work/monitor.out" 2>"$work/monitor.err" &
monitor=$!
pids+=("$monitor")
waitfor "$work/monitor.out" "ISDN-Interface started" || { cat "$work/monitor."*; fail "the monitor did not start"; }
in_root ringwatch-ring /tmp/control listening >/dev/null || fail "no LISTEN_REQ"
pipes=/run/ringwatch/ringwatch-pipes
[ "$(in_root stat -c %a:%U:%G "$pipes")" = 750:ringwatch:ringwatch ] || fail "$pipes: $(in_root stat -c %a:%U:%G "$pipes")"
[ "$(in_root stat -c %a:%U:%G "$pipes/RINGWATCH")" = 660:ringwatch:ringwatch ] ||
  fail "the pipe: $(in_root stat -c %a:%U:%G "$pipes/RINGWATCH" 2>&1)"
[ -f "$root/var/lib/ringwatch/Ringwatch.ini" ] || fail "no profile in the state directory"

# A member follows the calls; a non-member cannot even reach the directory.
as member ringwatch-follow '\PIPE\RINGWATCH' >"$work/member.out" 2>"$work/member.err" &
pids+=("$!")
waitfor "$work/member.err" "following \PIPE\RINGWATCH" || { cat "$work/member.err"; fail "the member was not connected"; }
[ "$(in_root stat -c %a:%U:%G "$pipes/RINGWATCH.events")" = 660:ringwatch:ringwatch ] ||
  fail "the event feed: $(in_root stat -c %a:%U:%G "$pipes/RINGWATCH.events" 2>&1)"
in_root ringwatch-ring /tmp/control ring 0301234 eaz=1 >/dev/null || fail "ring"
waitfor "$work/member.out" "  0301234 calling Front desk" || { cat "$work/member."*; fail "the member saw no call"; }
status=0
(as outsider ringwatch-follow '\PIPE\RINGWATCH') >"$work/outsider.out" 2>"$work/outsider.err" || status=$?
[ "$status" -eq 1 ] || fail "the outsider's follower ended with $status"
grep -qF "refusing \\PIPE\\RINGWATCH: /run/ringwatch/ringwatch-pipes cannot be examined: Permission denied" \
  "$work/outsider.err" || { cat "$work/outsider.err"; fail "the outsider was not refused"; }
[ ! -s "$work/outsider.out" ] || fail "the outsider saw: $(cat "$work/outsider.out")"

# The follower trusts the service's directory, a monitor of the member's does not serve in it.
printf 'QUIT\n' | (as member ringwatch -LE:1 -LS:1 '-PN:\PIPE\OTHER') >"$work/member-monitor.out" 2>&1 ||
  fail "the member's monitor ended with $?"
grep -qF "Pipe \PIPE\OTHER not served: $pipes belongs to another user" "$work/member-monitor.out" ||
  { cat "$work/member-monitor.out"; fail "the member's monitor was not refused the directory"; }
! grep -qF "Event feed" "$work/member-monitor.out" ||
  { cat "$work/member-monitor.out"; fail "the feed said more than the pipe"; }

kill -TERM "$monitor"
status=0
wait "$monitor" || status=$?
[ "$status" -eq 0 ] || fail "status $status after SIGTERM"
grep -q '^release 1$' "$root/tmp/trace" || fail "registration not released"
[ ! -e "$root$pipes/RINGWATCH" ] || fail "pipe socket left"
[ ! -e "$root$pipes/RINGWATCH.events" ] || fail "event feed socket left"
[ ! -s "$work/monitor.err" ] || { cat "$work/monitor.err"; fail "standard error not empty"; }
cat "$work/monitor.out"

# A reinstall (as an upgrade runs) keeps changed settings; the purge takes everything.
echo '# changed' >>"$root/etc/default/ringwatch"
in_root dpkg -i /tmp/ringwatch.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "reinstall"; }
grep -q '^# changed$' "$root/etc/default/ringwatch" || fail "the reinstall lost the settings"
in_root dpkg --purge ringwatch >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge"; }
for f in etc/default/ringwatch var/lib/ringwatch etc/systemd/system/multi-user.target.wants/ringwatch.service \
         usr/bin/ringwatch; do
  [ ! -e "$root/$f" ] && [ ! -L "$root/$f" ] || fail "left after the purge: /$f"
done
echo "the package installs, its service runs a call that a member follows, and it purges"
