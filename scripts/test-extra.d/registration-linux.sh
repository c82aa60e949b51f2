#!/usr/bin/env bash
# Link registration on Linux, proved the way a browser opens a link: with
# HOME and the XDG folders in a scratch directory the launcher registers
# itself, xdg-mime (and GIO, as browsers ask it) names its desktop entry for
# both schemes, qeva-launcher:// and qeva-launcher-s://, xdg-open (under a
# virtual X server) of a qeva-launcher:// link served by "qeva-publish serve"
# starts the launcher, which starts the demo application (its marker file
# proves it), and unregistering takes everything back, the user's
# mimeapps.list byte for byte and with its mode. A launcher at a path that no
# desktop entry can carry is refused with exit code 1. Never touches the
# real HOME.
# Uses build/linux-release (or QEVA_REG_BUILD), building what is missing.
# Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${QEVA_REG_BUILD:-$ROOT/build/linux-release}
LAUNCHER=$BUILD/src/app/qeva-launcher
PUBLISH=$BUILD/tools/qeva-publish
DEMO_APP=$BUILD/tools/demo-app/qeva-demo-app
source "$ROOT/scripts/lib/checks.bash"
build_programs linux-release "$BUILD" src/app/qeva-launcher tools/qeva-publish \
  tools/demo-app/qeva-demo-app ||
  cannot_start "the launcher, qeva-publish or the demo application could not be built"

WORK=$(mktemp -d)
SERVER=
cleanup() {
  [[ -n $SERVER ]] && { kill "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null; }
  rm -rf "$WORK"
}
trap cleanup EXIT

# Everything a desktop reads lives in the scratch folder.
scratch_user "$WORK"
mkdir -p "$XDG_CONFIG_HOME"
# A choice of the user's own that registration must keep, an empty value and
# no line break at the end, in a file only the user may read.
printf '[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/qeva-launcher-s=' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
chmod 600 "$XDG_CONFIG_HOME/mimeapps.list"
cp -p "$XDG_CONFIG_HOME/mimeapps.list" "$WORK/mimeapps.before"

# The demo site: the application and a descriptor the server signs.
mkdir -p "$WORK/site/files/bin"
cp "$DEMO_APP" "$WORK/site/files/bin/qeva-demo-app"
"$PUBLISH" serve --key "$BUILD/development-key/qeva-dev-private.pem" --dir "$WORK/site" \
  --port 0 >"$WORK/serve.log" 2>&1 &
SERVER=$!
if ! BASE=$(served_base "$WORK/serve.log" "$SERVER"); then
  echo "0 passed, 1 failed"
  exit 1
fi
app=$WORK/site/files/bin/qeva-demo-app
cat >"$WORK/site/launch.qeva.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<qeva-launch-descriptor version="1.0" app="qeva-demo" platform="linux64" base="$BASE/files" destination="\${cacheDir}/demo">
  <file name="bin/qeva-demo-app" size="$(stat -c %s "$app")" sha1="$(sha1sum "$app" | cut -d' ' -f1)" chmod="755"/>
  <launch path="/bin/qeva-demo-app"/>
  <arg value="--marker"/>
  <arg value="\${baseDir}/started.txt"/>
  <arg value="--seconds"/>
  <arg value="1"/>
</qeva-launch-descriptor>
XML
LINK=${BASE/http:/qeva-launcher:}/launch.qeva.xml
MARKER=$LOCALAPPDATA/QevaLauncher/demo/started.txt
ENTRY=$XDG_DATA_HOME/applications/qeva-launcher.desktop

default_handler() { xdg-mime query default "x-scheme-handler/$1" 2>/dev/null; }
is_default() {
  [[ $(default_handler qeva-launcher) == qeva-launcher.desktop &&
    $(default_handler qeva-launcher-s) == qeva-launcher.desktop ]]
}
no_default() { [[ -z $(default_handler qeva-launcher)$(default_handler qeva-launcher-s) ]]; }
# GIO's answer, which browsers and desktops use.
gio_default() {
  local answer
  answer=$(LC_ALL=C gio mime "x-scheme-handler/$1" 2>/dev/null)
  echo "$answer"
  [[ ${answer%%$'\n'*} == *': qeva-launcher.desktop' ]]
}
gio_names_both() { gio_default qeva-launcher && gio_default qeva-launcher-s; }
private_list() { [[ $(stat -c %a "$XDG_CONFIG_HOME/mimeapps.list") == 600 ]]; }
# Refused with exit code 1, and nothing registered.
refused() {
  "$1" /REGSERVER
  local rc=$?
  [[ $rc == 1 ]] || { echo "exit code $rc"; return 1; }
  [[ ! -e $ENTRY ]] || { cat "$ENTRY"; return 1; }
}
exec_line_is() { grep -qxF "Exec=$1 %u" "$ENTRY"; }
# update-mime-database built the user's MIME database with our file type.
mime_database_knows_ours() {
  grep -q ':application/x-qeva-launcher:\*\.qeva-launcher' "$XDG_DATA_HOME/mime/globs2"
}
wait_marker() {
  wait_until 300 test -s "$MARKER"
}
# xdg-open consults scheme handlers only on a display; the opened launcher
# runs there too.
open_link() {
  rm -f "$MARKER"
  xvfb-run -a xdg-open "$LINK" >"$WORK/open.log" 2>&1
  wait_marker || { cat "$WORK/open.log"; return 1; }
}
unchanged_user_choice() {
  grep -qxF 'text/html=firefox.desktop;' "$XDG_CONFIG_HOME/mimeapps.list"
}

check "nothing is registered in the scratch home" no_default
check "/REGSERVER ends with 0" "$LAUNCHER" /REGSERVER
check "the desktop entry passes desktop-file-validate" desktop-file-validate "$ENTRY"
check "the entry runs this launcher, unquoted" exec_line_is "$LAUNCHER"
check "xdg-mime names our entry for both schemes" is_default
if command -v gio >/dev/null; then
  check "GIO names our entry for both schemes" gio_names_both
fi
check "the user's own default stays" unchanged_user_choice
check "mimeapps.list stays private" private_list
if command -v update-mime-database >/dev/null; then
  check "the MIME database maps .qeva-launcher files to our type" mime_database_knows_ours
fi
if command -v xvfb-run >/dev/null; then
  check "xdg-open of the link starts the launcher and the application" open_link
else
  echo "skipped: xdg-open of the link (no xvfb-run for a display)"
fi
check "/UNREGSERVER ends with 0" "$LAUNCHER" /UNREGSERVER
check "xdg-mime names nothing after unregistering" no_default
check "the desktop entry is gone" test ! -e "$ENTRY"
check "the MIME package is gone" test ! -e "$XDG_DATA_HOME/mime/packages/qeva-launcher.xml"
if command -v update-mime-database >/dev/null; then
  check "the MIME database forgot our type" eval '! mime_database_knows_ours'
fi
check "mimeapps.list is as it was" cmp "$XDG_CONFIG_HOME/mimeapps.list" "$WORK/mimeapps.before"
check "mimeapps.list is still private" private_list
check "/REGUSER registers too" "$LAUNCHER" /REGUSER
check "xdg-mime names our entry after /REGUSER" is_default

# A copy at a path with blanks: the entry quotes the program.
mkdir -p "$WORK/Qeva Launcher"
cp "$LAUNCHER" "$WORK/Qeva Launcher/qeva-launcher"
check "a copy with blanks in its path registers" "$WORK/Qeva Launcher/qeva-launcher" /REGSERVER
check "its entry quotes the path" exec_line_is "\"$WORK/Qeva Launcher/qeva-launcher\""
check "the quoted entry passes desktop-file-validate" desktop-file-validate "$ENTRY"
check "the copy unregisters" "$WORK/Qeva Launcher/qeva-launcher" /UNREGSERVER

# Paths no desktop entry carries so that desktops run the program: a "%"
# (GIO looks for the program before it unescapes "%%") and a byte that is not
# UTF-8.
for dir in "$WORK/100%" "$WORK/caf"$'\xe9'; do
  mkdir -p "$dir"
  cp "$LAUNCHER" "$dir/qeva-launcher"
done
check "a copy at a path with % is refused" refused "$WORK/100%/qeva-launcher"
check "a copy at a path that is not UTF-8 is refused" refused "$WORK/caf"$'\xe9'"/qeva-launcher"
check "nothing is registered at the end" no_default

summary
