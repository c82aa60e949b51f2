#!/usr/bin/env bash
# Link registration on Windows (x86_64 under wine64), in the build tree's own
# wine prefix (build/mingw-x86_64/wineprefix, never ~/.wine): "/REGSERVER"
# writes the registry table for both schemes, qeva-launcher:// and
# qeva-launcher-s://, below HKLM\Software\Classes, a second run gives the
# same values, a copy at a path with blanks writes quoted entries that point
# at it, and the shell's own "start" of a qeva-launcher:// link served by
# "qeva-publish serve" starts that copy, which runs the launch (the started
# test application leaves a marker). "/REGUSER" and "/UNREGSERVER" are checked
# the same way, also one after the other with "/REGSERVER": the machine's
# entries then still go to the machine, and unregistering removes both.
# The prefix is left without registration. Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The shell and the launched programs need a display: one virtual X server
# for the whole script.
if [[ -z ${QEVA_REG_DISPLAY:-} ]]; then
  if ! command -v xvfb-run >/dev/null ||
    ! { [[ -x ${QEVA_WINE64:-/usr/lib/wine/wine64} ]] || command -v wine64 >/dev/null; }; then
    echo "skipped: no xvfb-run or wine64 here"
    echo "0 passed, 0 failed"
    exit 0
  fi
  exec xvfb-run -a env QEVA_REG_DISPLAY=1 bash "${BASH_SOURCE[0]}" "$@"
fi

WIN_BUILD=${QEVA_REG_WIN_BUILD:-$ROOT/build/mingw-x86_64}
TOOL_BUILD=${QEVA_REG_BUILD:-$ROOT/build/linux-release}
LAUNCHER=$WIN_BUILD/src/app/qeva-launcher.exe
CHILD=$WIN_BUILD/tests/child/qeva_launch_child.exe
PUBLISH=$TOOL_BUILD/tools/qeva-publish
source "$ROOT/scripts/lib/checks.bash"
build_programs mingw-x86_64 "$WIN_BUILD" src/app/qeva-launcher.exe tests/child/qeva_launch_child.exe
build_programs linux-release "$TOOL_BUILD" tools/qeva-publish
[[ -x $LAUNCHER && -x $CHILD && -x $PUBLISH ]] ||
  cannot_start "the Windows launcher, its test application or qeva-publish could not be built"

PREFIX=$WIN_BUILD/wineprefix
export WINEPREFIX=$PREFIX
WINE=("$ROOT/scripts/wine-run" "$PREFIX")
"${WINE[@]}" || {
  echo "the wine prefix could not be booted"
  echo "0 passed, 1 failed"
  exit 1
}

WORK=$(mktemp -d)
SERVER=
COPY_DIR="$PREFIX/drive_c/Qeva Launcher Copy"
COPY='C:\Qeva Launcher Copy\qeva-launcher.exe'
ORIGINAL=$(WINEDEBUG=-all "${WINE[@]}" winepath -w "$LAUNCHER" 2>/dev/null | tr -d '\r')
cleanup() {
  [[ -n $SERVER ]] && { kill "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null; }
  # Leaves the prefix as it was for the test suites.
  [[ -f $COPY_DIR/qeva-launcher.exe ]] && "${WINE[@]}" "$COPY" /UNREGSERVER >/dev/null 2>&1
  "${WINE[@]}" "$LAUNCHER" /UNREGSERVER >/dev/null 2>&1
  "${WINE[@]}" reg delete 'HKCU\Software\Classes\qeva-launcher' /f >/dev/null 2>&1
  "${WINE[@]}" reg delete 'HKCU\Software\Classes\qeva-launcher-s' /f >/dev/null 2>&1
  rm -rf "$COPY_DIR" "$WORK"
  "${QEVA_WINESERVER:-/usr/lib/wine/wineserver64}" -k 2>/dev/null || true
}
trap cleanup EXIT

# value, value_is, key_exists, key_missing, entries_for, gone_below
source "$ROOT/scripts/lib/wine-registry.bash"
table() {
  "${WINE[@]}" reg query 'HKCR\qeva-launcher' /s 2>/dev/null | tr -d '\r'
  "${WINE[@]}" reg query 'HKCR\qeva-launcher-s' /s 2>/dev/null | tr -d '\r'
}
same_table_again() {
  table >"$WORK/first"
  "${WINE[@]}" "$LAUNCHER" /REGSERVER || return 1
  table >"$WORK/second"
  diff "$WORK/first" "$WORK/second"
}

# The launch site: the test application as the application; its "args="
# action writes the arguments it got into the marker.
mkdir -p "$WORK/site/files/bin"
cp "$CHILD" "$WORK/site/files/bin/child.exe"
"$PUBLISH" serve --key "$WIN_BUILD/development-key/qeva-dev-private.pem" --dir "$WORK/site" \
  --port 0 >"$WORK/serve.log" 2>&1 &
SERVER=$!
if ! BASE=$(served_base "$WORK/serve.log" "$SERVER"); then
  echo "0 passed, 1 failed"
  exit 1
fi
child_descriptor "$WORK/site" "$BASE" qeva-registration
LINK=${BASE/http:/qeva-launcher:}/launch.qeva.xml
# The launcher's cache in the prefix: C:\users\<user>\AppData\Local.
CACHE=$PREFIX/drive_c/users/$(id -un)/AppData/Local/QevaLauncher/qeva-registration
open_link_starts_copy() {
  rm -rf "$CACHE"
  "${WINE[@]}" start "$LINK" || return 1
  wait_until 300 test -s "$CACHE/started.txt"
  grep -q '^args=' "$CACHE/started.txt" || { echo "no marker in $CACHE"; return 1; }
}

check "/REGSERVER ends with 0" "${WINE[@]}" "$LAUNCHER" /REGSERVER
check "the six entries and the second scheme's name the launcher, quoted" \
  entries_for HKCR "$ORIGINAL"
check "they are the machine's" entries_for 'HKLM\Software\Classes' "$ORIGINAL"
check "a second run gives the same values" same_table_again

mkdir -p "$COPY_DIR"
cp "$LAUNCHER" "$COPY_DIR/qeva-launcher.exe"
check "the copy at a path with blanks registers" "${WINE[@]}" "$COPY" /REGSERVER
check "the entries point at the copy, quoted" entries_for HKCR "$COPY"
check "the shell's start of a link runs the copy, which runs the launch" open_link_starts_copy
check "/UNREGSERVER of another program leaves the copy's entries" \
  "${WINE[@]}" "$LAUNCHER" /UNREGSERVER
check "the copy's entries are still there" entries_for HKCR "$COPY"
check "/UNREGSERVER of the copy ends with 0" "${WINE[@]}" "$COPY" /UNREGSERVER
check "the scheme keys and the extension key are gone" gone_below HKCR

check "/REGUSER ends with 0" "${WINE[@]}" "$LAUNCHER" /REGUSER
check "the user's entries name the launcher" entries_for 'HKCU\Software\Classes' "$ORIGINAL"
check "/UNREGSERVER removes the user's entries" "${WINE[@]}" "$LAUNCHER" /UNREGSERVER
check "the user's keys are gone" gone_below 'HKCU\Software\Classes'

# The user's keys exist when the machine's are written: they still go to the
# machine, and unregistering finds and removes both.
check "/REGUSER, then /REGSERVER" \
  bash -c '"$@" /REGUSER && "$@" /REGSERVER' _ "${WINE[@]}" "$LAUNCHER"
check "the machine holds its own entries" entries_for 'HKLM\Software\Classes' "$ORIGINAL"
check "the user keeps theirs" entries_for 'HKCU\Software\Classes' "$ORIGINAL"
check "/UNREGSERVER removes both" "${WINE[@]}" "$LAUNCHER" /UNREGSERVER
check "the machine's keys are gone" gone_below 'HKLM\Software\Classes'
check "the user's keys are gone too" gone_below 'HKCU\Software\Classes'

summary
