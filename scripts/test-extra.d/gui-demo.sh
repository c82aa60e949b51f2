#!/usr/bin/env bash
# The demo launch in the Linux window, under a private X server: a signed
# descriptor from qeva-publish serve, the files from a deliberately slow
# file server so that each stage stays on screen long enough to be seen.
# Saves screenshots of the window (verifying, downloading, failed with the
# log unfolded) under build/gui-demo/, and prints the start-up figures of the
# second (optimistic) run with and without the window.
# Uses build/linux-release (or QEVA_GUI_BUILD), building what is missing.
# Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${QEVA_GUI_BUILD:-$ROOT/build/linux-release}
OUT=$ROOT/build/gui-demo
LAUNCHER=$BUILD/src/app/qeva-launcher
PUBLISH=$BUILD/tools/qeva-publish
DEMO_APP=$BUILD/tools/demo-app/qeva-demo-app

source "$ROOT/scripts/lib/checks.bash"
ok() { passed=$((passed + 1)); echo "ok   $1"; }
bad() { failed=$((failed + 1)); echo "FAIL $1"; }
finish() {
  summary
  exit
}

# The window is the program's module, built with it.
build_programs linux-release "$BUILD" src/app/qeva-launcher src/app/qeva-launcher-gtk.so tools/qeva-publish \
  tools/demo-app/qeva-demo-app -- -DQEVA_BUILD_TESTS=OFF
for tool in "$LAUNCHER" "$PUBLISH" "$DEMO_APP"; do
  [[ -x $tool ]] || { bad "built: $tool"; finish; }
done
for program in Xvfb import xwininfo python3; do
  command -v $program >/dev/null || { bad "$program is installed (scripts/install-deps)"; finish; }
done

rm -rf "$OUT"
mkdir -p "$OUT/site/bin" "$OUT/site/docs" "$OUT/home"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- a private X server ----------------------------------------------------
start_xvfb "$WORK"
started=$?
PIDS+=($XVFB_PID)
((started == 0)) || { bad "Xvfb started"; finish; }
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# No accessibility bus here: GTK would only complain about it.
export NO_AT_BRIDGE=1

# --- the servers -------------------------------------------------------------
cp "$DEMO_APP" "$OUT/site/bin/qeva-demo-app"
printf 'Qeva demo: this file came with the application.\n' >"$OUT/site/docs/readme.txt"
head -c 3000000 /dev/urandom >"$OUT/site/docs/data.bin"

# Files: the first byte after a second, then about 1 MB/s.
cat >"$WORK/slow.py" <<'PY'
import http.server, sys, time
root, port_file = sys.argv[1], sys.argv[2]
class Slow(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)
    def copyfile(self, source, target):
        time.sleep(1.0)
        while chunk := source.read(16384):
            target.write(chunk)
            target.flush()
            time.sleep(0.016)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
with open(port_file, "w") as f:
    f.write("%d\n" % server.server_address[1])
server.serve_forever()
PY
python3 "$WORK/slow.py" "$OUT/site" "$WORK/files-port" &
PIDS+=($!)
mkdir -p "$WORK/descriptors"
KEY=$BUILD/development-key/qeva-dev-private.pem
"$PUBLISH" serve --key "$KEY" --dir "$WORK/descriptors" --port 0 >"$WORK/serve.log" 2>&1 &
PIDS+=($!)
wait_until 100 test -s "$WORK/files-port"
BASE=$(served_base "$WORK/serve.log" $! 2>/dev/null)
FILES=http://127.0.0.1:$(head -n1 "$WORK/files-port" 2>/dev/null)
[[ -n $BASE && $FILES != *: ]] || { cat "$WORK/serve.log"; bad "servers started"; finish; }

file_element() { # name [chmod]
  local path=$OUT/site/$1
  printf '  <file name="%s" size="%s" sha1="%s"%s/>\n' "$1" "$(stat -c %s "$path")" \
    "$(sha1sum "$path" | cut -d' ' -f1)" "${2:+ chmod=\"$2\"}"
}
MARKER=$OUT/home/QevaLauncher/demo/started.txt
{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n'
  printf '<qeva-launch-descriptor version="1.0" app="qeva-demo" platform="linux64" base="%s" destination="${cacheDir}/demo" optimistic="true">\n' "$FILES"
  file_element docs/readme.txt
  file_element docs/data.bin
  file_element bin/qeva-demo-app 755
  printf '  <launch path="/bin/qeva-demo-app"/>\n'
  printf '  <arg value="--marker"/>\n  <arg value="${baseDir}/started.txt"/>\n'
  printf '  <arg value="--seconds"/>\n  <arg value="2"/>\n'
  printf '</qeva-launch-descriptor>\n'
} >"$WORK/descriptors/launch.qeva.xml"
LINK=${BASE/http:/qeva-launcher:}/launch.qeva.xml

# --- helpers -----------------------------------------------------------------
window_id() {
  xwininfo -root -tree 2>/dev/null | awk '/"Qeva Launcher"/ {print $1; exit}'
}
# Waits until the launcher's window is viewable; prints its id. A short
# pause between looks: a client hammering the X server makes it refuse
# connections, the launcher's among them.
wait_window() {
  local id
  for _ in $(seq 500); do
    id=$(window_id)
    if [[ -n $id ]] && xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'; then
      echo "$id"
      return 0
    fi
    sleep 0.02
  done
  return 1
}
shot() { # name window-id
  import -window "$2" "$OUT/$1.png" 2>>"$WORK/import.log" && [[ -s $OUT/$1.png ]]
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# --- first run: verifying, downloading, the application starts ---------------
rm -f "$MARKER"
LOCALAPPDATA=$OUT/home "$LAUNCHER" "$LINK" >"$OUT/first-run.log" 2>&1 &
launcher=$!
if id=$(wait_window); then
  ok "the window opens"
  sleep 0.3 # a few pulses of the bar
  shot verifying "$id" && ok "screenshot: verifying" || bad "screenshot: verifying"
  # The small file completes first: from then on the label reads
  # "Downloading..." while data.bin is still coming.
  for _ in $(seq 100); do
    [[ -f $OUT/home/QevaLauncher/demo/docs/readme.txt ]] && break
    sleep 0.1
  done
  sleep 0.5
  shot downloading "$id" && ok "screenshot: downloading" || bad "screenshot: downloading"
else
  bad "the window opens"
fi
wait $launcher
rc=$?
[[ $rc == 0 && -s $MARKER ]] && ok "first run: exit code 0, the application started" ||
  { bad "first run (exit $rc)"; cat "$OUT/first-run.log"; }

# --- second run: optimistic, with and without the window ---------------------
rm -f "$MARKER"
start=$(date +%s%N)
/usr/bin/time -v -o "$OUT/second-run.time" env LOCALAPPDATA="$OUT/home" "$LAUNCHER" "$LINK" \
  >"$OUT/second-run.log" 2>&1 &
timer=$!
frame=-1
if wait_window >/dev/null; then frame=$(ms_since "$start"); fi
wait $timer
rc=$?
app=-1
[[ -s $MARKER ]] && app=$((($(head -n1 "$MARKER") - start) / 1000000))
peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$OUT/second-run.time")
[[ $rc == 0 && $app -ge 0 && $frame -ge 0 ]] && ok "second run (optimistic) in the window" ||
  { bad "second run in the window (exit $rc)"; cat "$OUT/second-run.log"; }

rm -f "$MARKER"
start=$(date +%s%N)
/usr/bin/time -v -o "$OUT/console-run.time" env -u DISPLAY LOCALAPPDATA="$OUT/home" \
  "$LAUNCHER" "$LINK" >"$OUT/console-run.log" 2>&1
rc=$?
console_app=-1
[[ -s $MARKER ]] && console_app=$((($(head -n1 "$MARKER") - start) / 1000000))
console_peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$OUT/console-run.time")
[[ $rc == 0 && $console_app -ge 0 ]] && ok "second run (optimistic) in the terminal" ||
  { bad "second run in the terminal (exit $rc)"; cat "$OUT/console-run.log"; }
grep -q 'no display' "$OUT/console-run.log" && ok "without a display the terminal says why" ||
  bad "without a display the terminal says why"

# --- a failed run: the window stays open with the log unfolded ---------------
LOCALAPPDATA=$OUT/home "$LAUNCHER" "${BASE/http:/qeva-launcher:}/missing.qeva.xml" \
  >"$OUT/failed-run.log" 2>&1 &
launcher=$!
if id=$(wait_window); then
  # Failing takes one request; the window then grows to show the log.
  for _ in $(seq 100); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Height: 280' && break
    sleep 0.1
  done
  sleep 0.3
  shot failed "$id" && ok "screenshot: failed" || bad "screenshot: failed"
  kill -0 $launcher 2>/dev/null && ok "the failed run's window stays open" ||
    bad "the failed run's window stays open"
fi
# The terminal's Ctrl+C (here SIGTERM) is the window's button.
kill -TERM $launcher 2>/dev/null
wait $launcher
rc=$?
[[ $rc == 1 ]] && ok "failed run: exit code 1" || bad "failed run: exit code $rc"

echo
echo "Second (optimistic) run, from the launcher's start:"
echo "  window: first frame after $frame ms, the application started after $app ms, peak memory ${peak:-?} kB"
echo "  terminal: the application started after $console_app ms, peak memory ${console_peak:-?} kB"
echo "Screenshots: ${OUT#"$ROOT"/}/{verifying,downloading,failed}.png"
finish
