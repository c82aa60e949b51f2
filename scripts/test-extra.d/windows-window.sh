#!/usr/bin/env bash
# The Windows program end to end: the x86_64 qeva-launcher.exe runs under
# wine64 in a virtual X server on a qeva-launcher://127.0.0.1:PORT/ link
# served by "qeva-publish serve", fetches a Windows build of the demo
# application, starts it and closes its window by itself. Screenshots of the
# window (the marquee while verifying, a part-filled bar while downloading,
# the failure with its log unfolded) are saved in build/e2e-windows/, with the
# measured times in build/e2e-windows/timings.txt.
# Uses build/mingw-x86_64 (built here only when the programs are missing) and
# qeva-publish from build/linux-release (QEVA_PUBLISH_BUILD), built when
# missing. Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Everything below runs on a display of its own.
if [[ -z ${QEVA_E2E_ON_DISPLAY:-} ]]; then
  if ! command -v xvfb-run >/dev/null; then
    echo "skipped: xvfb-run is not installed"
    echo "0 passed, 0 failed"
    exit 0
  fi
  exec xvfb-run -a -s "-screen 0 1024x768x24" env QEVA_E2E_ON_DISPLAY=1 bash "${BASH_SOURCE[0]}"
fi

WIN=$ROOT/build/mingw-x86_64
LAUNCHER=$WIN/src/app/qeva-launcher.exe
DEMO_APP=$WIN/tools/demo-app/qeva-demo-app.exe
PUBLISH_BUILD=${QEVA_PUBLISH_BUILD:-$ROOT/build/linux-release}
TOOL=$PUBLISH_BUILD/tools/qeva-publish
OUT=$ROOT/build/e2e-windows
WINESERVER=${QEVA_WINESERVER:-/usr/lib/wine/wineserver64}
[[ -x $WINESERVER ]] || WINESERVER=$(command -v wineserver)
WINE64=${QEVA_WINE64:-/usr/lib/wine/wine64}
[[ -x $WINE64 ]] || WINE64=$(command -v wine64 || command -v wine)

source "$ROOT/scripts/lib/checks.bash"
build_programs mingw-x86_64 "$WIN" src/app/qeva-launcher.exe tools/demo-app/qeva-demo-app.exe
build_programs linux-release "$PUBLISH_BUILD" tools/qeva-publish
[[ -x $LAUNCHER && -x $DEMO_APP && -x $TOOL ]] ||
  cannot_start "the launcher, the demo application or qeva-publish could not be built"

pass() { passed=$((passed + 1)); echo "ok   $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

rm -rf "$OUT"
mkdir -p "$OUT/site/files/bin" "$OUT/site/files/docs" "$OUT/home"
cp "$DEMO_APP" "$OUT/site/files/bin/qeva-demo-app.exe"
printf 'Qeva demo: this file came with the application.\r\n' >"$OUT/site/files/docs/readme.txt"
head -c 4000000 /dev/urandom >"$OUT/site/files/docs/data.bin"

PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  WINEPREFIX=$WIN/wineprefix "$WINESERVER" -k 2>/dev/null
}
trap cleanup EXIT

# The launch server signs every descriptor it serves with the key the Windows
# build trusts.
"$TOOL" serve --key "$WIN/development-key/qeva-dev-private.pem" --dir "$OUT/site" --port 0 \
  >"$OUT/serve.log" 2>&1 &
SERVE_PID=$!
PIDS+=($SERVE_PID)
# A file server that hands out the files slowly, so that the window can be
# seen verifying and downloading: small files and docs/data.bin arrive over
# 3 s, the program over 9 s. It logs "start NAME" and "done NAME".
python3 - "$OUT/site/files" "$OUT/slow.port" >"$OUT/slow.log" 2>&1 <<'PY' &
import http.server, os, sys, time
root, port_file = sys.argv[1], sys.argv[2]
class Slow(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path.split("?")[0].lstrip("/")
        if name.startswith("files/"):
            name = name[len("files/"):]
        path = os.path.realpath(os.path.join(root, name))
        if not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        print("start " + name, flush=True)
        data = open(path, "rb").read()
        seconds = 9.0 if name.endswith(".exe") else 3.0
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        steps = 30
        for i in range(steps):
            time.sleep(seconds / steps)
            self.wfile.write(data[len(data) * i // steps:len(data) * (i + 1) // steps])
        self.wfile.flush()
        print("done " + name, flush=True)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
with open(port_file, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
PIDS+=($!)
wait_until 100 test -s "$OUT/slow.port"
BASE=$(served_base "$OUT/serve.log" "$SERVE_PID" 2>/dev/null)
SLOW=http://127.0.0.1:$(cat "$OUT/slow.port" 2>/dev/null)
if [[ -z $BASE || $SLOW == http://127.0.0.1: ]]; then
  cat "$OUT/serve.log" "$OUT/slow.log"
  echo "0 passed, 1 failed"
  exit 1
fi

# descriptor NAME BASE DESTINATION [WRONG-DIGEST-FILE]
descriptor() {
  local name=$1 base=$2 dest=$3 wrong=${4:-} file path sha
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n'
    printf '<qeva-launch-descriptor version="1.0" app="qeva-demo" platform="win64" base="%s/files" destination="%s">\n' "$base" "$dest"
    for file in bin/qeva-demo-app.exe docs/readme.txt docs/data.bin; do
      path=$OUT/site/files/$file
      sha=$(sha1sum "$path" | cut -d' ' -f1)
      [[ $file == "$wrong" ]] && sha=0000000000000000000000000000000000000000
      printf '  <file name="%s" size="%s" sha1="%s"/>\n' "$file" "$(stat -c %s "$path")" "$sha"
    done
    printf '  <launch path="/bin/qeva-demo-app.exe"/>\n'
    printf '  <arg value="--marker"/>\n  <arg value="${baseDir}/started.txt"/>\n'
    printf '  <arg value="--seconds"/>\n  <arg value="2"/>\n'
    printf '</qeva-launch-descriptor>\n'
  } >"$OUT/site/$name.qeva.xml"
}
# Destinations inside the scratch tree, seen by wine through drive Z:.
descriptor fast "$BASE" "Z:$OUT/home/fast"
descriptor warm "$BASE" "Z:$OUT/home/warm"
descriptor slow "$SLOW" "Z:$OUT/home/slow"
descriptor broken "$BASE" "Z:$OUT/home/broken" docs/readme.txt
LINK=${BASE/http:/qeva-launcher:}

export WINEPREFIX=$WIN/wineprefix
# A wineserver left from another display would show the window there.
"$WINESERVER" -k 2>/dev/null
"$ROOT/scripts/wine-run" "$WINEPREFIX"

window_shown() { xwininfo -root -tree 2>/dev/null | grep -q '"Qeva Launcher"'; }
# wait_for SECONDS COMMAND...: polls COMMAND every 20 ms.
wait_for() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    (($(now_ms) > deadline)) && return 1
    sleep 0.02
  done
}
shot() { import -window root "$OUT/$1.png"; }

# The event log's entries reach wine's debug output on its "eventlog" channel.
run_launcher() { # NAME LINK
  WINEDEBUG=-all,err+eventlog,trace+eventlog "$WINE64" "$LAUNCHER" "$2" \
    >"$OUT/$1.out" 2>"$OUT/$1.err" &
  LAUNCHER_PID=$!
}

# 1. A normal run, twice with fresh destinations (wine's first start after its
# boot is slower): times from the program's start to the window and to the
# application's start.
timed_run() { # NAME
  local name=$1 marker=$OUT/home/$1/started.txt start shown app rc ended
  start=$(now_ms)
  run_launcher "$name" "$LINK/$name.qeva.xml"
  if wait_for 60 window_shown; then
    shown=$(now_ms)
    pass "$name: the window appears"
  else
    shown=
    fail "$name: the window appears"
  fi
  wait "$LAUNCHER_PID"
  rc=$?
  ended=$(now_ms)
  ((rc == 0)) && pass "$name: exit code 0" || fail "$name: exit code 0 (got $rc)"
  if [[ -s $marker ]]; then
    pass "$name: the application started"
    app=$(($(head -n1 "$marker" | tr -d '\r') / 1000000))
  else
    fail "$name: the application started"
    app=
  fi
  cmp -s "$OUT/site/files/docs/data.bin" "$OUT/home/$name/docs/data.bin" &&
    pass "$name: the files arrived" || fail "$name: the files arrived"
  # The run's log becomes one information entry only after "Done." (an
  # error entry otherwise); wine's trace shows the entry's start only.
  if [[ $(grep -c 'trace:eventlog:ReportEventW' "$OUT/$name.err") == 1 ]] &&
    ! grep -q 'err:eventlog' "$OUT/$name.err"; then
    pass "$name: one information entry: the run reached \"Done.\""
  else
    fail "$name: one information entry: the run reached \"Done.\""
  fi
  window_shown && fail "$name: the window closed itself" || pass "$name: the window closed itself"
  {
    echo "$name: program start to window shown: ${shown:+$((shown - start)) ms}"
    echo "$name: program start to application start: ${app:+$((app - start)) ms}"
    echo "$name: program start to exit: $((ended - start)) ms"
  } | tee -a "$OUT/timings.txt"
}
timed_run fast
timed_run warm
# What wine alone costs: a trivial program started and ended.
start=$(now_ms)
"$WINE64" "$DEMO_APP" --seconds 0 >/dev/null 2>&1
echo "wine: a trivial program start to end: $(($(now_ms) - start)) ms" | tee -a "$OUT/timings.txt"

# 2. The same through the slow file server: verifying, then downloading.
run_launcher slow "$LINK/slow.qeva.xml"
if wait_for 60 window_shown && wait_for 30 grep -q '^start ' "$OUT/slow.log"; then
  # Downloads are under way and none has finished: still "Verifying...".
  sleep 1
  shot verifying
  if wait_for 30 grep -q '^done docs/data.bin' "$OUT/slow.log"; then
    sleep 1
    shot downloading
  fi
fi
wait "$LAUNCHER_PID"
rc=$?
((rc == 0)) && pass "a slow run ends with exit code 0" || fail "a slow run ends with exit code 0 (got $rc)"

# 3. A file with a wrong digest: "Failed.", the log unfolded, the window stays
# until it is closed; closing it then gives exit code 1.
run_launcher broken "$LINK/broken.qeva.xml"
if wait_for 60 grep -q 'err:eventlog' "$OUT/broken.err"; then
  pass "the failure is written to the event log"
  sleep 1
  shot failed
  window_shown && pass "the window stays open after a failure" ||
    fail "the window stays open after a failure"
else
  fail "the failure is written to the event log"
fi
"$WINE64" taskkill /im qeva-launcher.exe >/dev/null 2>&1
wait "$LAUNCHER_PID"
rc=$?
((rc == 1)) && pass "closing after a failure gives exit code 1" ||
  fail "closing after a failure gives exit code 1 (got $rc)"

for name in verifying downloading failed; do
  [[ -s $OUT/$name.png ]] && pass "screenshot $name.png" || fail "screenshot $name.png"
done

summary
