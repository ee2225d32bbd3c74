#!/usr/bin/env bash
# No binary of the build tree searches the working directory for libraries: no RUNPATH
# holds an empty or relative entry, and libraries planted in the working directory under
# the names the programs, the simulated adapter and the bridge load are never loaded.
set -euo pipefail
build="$1"
planted="$2"
failed=0

while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  paths="$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')"
  [ -n "$paths" ] || continue
  # Every entry absolute or from $ORIGIN: an empty one (a colon at either end, or two in a
  # row) or a relative one is a search of the working directory.
  bad=0
  case ":$paths:" in *::*) bad=1 ;; esac
  IFS=: read -r -a entries <<<"$paths"
  for entry in "${entries[@]}"; do
    case "$entry" in /* | '$ORIGIN' | '$ORIGIN/'*) ;; *) bad=1 ;; esac
  done
  if [ "$bad" = 1 ]; then
    echo "$file: RUNPATH '$paths' makes the loader search the working directory"
    failed=1
  fi
done < <(find "$build" -path '*/CMakeFiles' -prune -o -type f \( -perm -u+x -o -name '*.so*' \) -print0)

work="$(mktemp -d /tmp/ringwatch-runpath-XXXXXX)"
trap 'rm -rf "$work"' EXIT
for name in libgcc_s.so.1 libstdc++.so.6 libc.so.6 libm.so.6 libringwatch-os2.so \
            libcapi20.so.3 libmosquitto.so.1; do
  cp "$planted" "$work/$name"
done
mkdir "$work/home"
cd "$work"
# The monitor with the simulated adapter and with the bridge (which opens libcapi20 at
# run time), and the follower (libmosquitto): each is started from the directory.
for libpath in "$build/bin" "$build/bridge"; do
  [ -e "$libpath/CAPI.so" ] || continue
  echo QUIT | env HOME="$work/home" LIBPATH="$libpath" "$build/bin/ringwatch" -LE:1 -LS:1 \
    >output 2>&1 || { echo "ringwatch with $libpath failed:"; tail -3 output; failed=1; }
done
"$build/bin/ringwatch-follow" >output 2>&1 || true
if [ -e PLANTED_LIBRARY_RAN ]; then
  echo "a library planted in the working directory was loaded"
  failed=1
fi
exit "$failed"
