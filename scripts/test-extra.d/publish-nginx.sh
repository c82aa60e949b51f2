#!/usr/bin/env bash
# The scaled-out launch service of tools/nginx/qeva-launch.conf, run as it is
# (ports and paths replaced) on 127.0.0.1: nginx serves the files and passes
# descriptor requests to two "qeva-publish serve" instances. The launcher
# completes runs through it, getting its platform's template and the
# application's own XML data unchanged; both signers answer, a template
# without a nonce is refused, and with one signer stopped mid-way the runs
# keep working through the other.
# Uses build/linux-release (or QEVA_PUBLISH_BUILD), building what it needs
# there when missing. Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/scripts/lib/checks.bash"
publish_build tools/qeva-publish src/app/qeva-launcher tools/demo-app/qeva-demo-app
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $NGINX ]] || cannot_start "nginx is missing (scripts/install-deps)"

WORK=$(mktemp -d)
# nginx's workers run as an unprivileged user when it is started as root.
chmod 755 "$WORK"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
# check NAME COMMAND...: the library's, except that COMMAND leaves its own
# output in $WORK/out, the end of which a failure shows.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    [[ -f $WORK/out ]] && tail -n 20 "$WORK/out"
  fi
}
finish() {
  summary
  exit
}

KEY=$BUILD/development-key/qeva-dev-private.pem
SITE=$WORK/site
mkdir -p "$SITE/files/bin" "$WORK/nginx/tmp"
cp "$APP" "$SITE/files/bin/qeva-demo-app"
head -c 500000 /dev/urandom >"$SITE/files/data.bin"
# The application's own XML: nginx serves it as it is, never a signer.
mkdir -p "$SITE/files/data"
printf '<settings>\n  <volume>7</volume>\n</settings>\n' >"$SITE/files/data/settings.xml"

# start_signer N: a launch server on a free port; sets SIGNER_PORT.
start_signer() {
  "$TOOL" serve --key "$KEY" --dir "$SITE" --port 0 >"$WORK/signer$1.log" 2>&1 &
  PIDS+=($!)
  SIGNER_PID=$!
  SIGNER_PORT=$(served_port "$WORK/signer$1.log" $SIGNER_PID 2>/dev/null)
}
start_signer 1
PORT1=$SIGNER_PORT PID1=$SIGNER_PID
start_signer 2
PORT2=$SIGNER_PORT
check "two signers listen" test -n "$PORT1" -a -n "$PORT2"
[[ -n $PORT1 && -n $PORT2 ]] || finish

# nginx on a port the system hands out (free a moment ago; a few tries).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
start_nginx() {
  PORT=$(free_port)
  sed -e "s#127.0.0.1:8081#127.0.0.1:$PORT1#; s#127.0.0.1:8082#127.0.0.1:$PORT2#" \
    -e "s#listen 80;#listen 127.0.0.1:$PORT;#; s#/srv/qeva/site#$SITE#" \
    "$ROOT/tools/nginx/qeva-launch.conf" >"$WORK/nginx/qeva-launch.conf"
  cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 256; }
http {
    access_log $WORK/nginx/access.log;
    client_body_temp_path $WORK/nginx/tmp/body;
    proxy_temp_path $WORK/nginx/tmp/proxy;
    fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
    scgi_temp_path $WORK/nginx/tmp/scgi;
    include /etc/nginx/mime.types;
    include $WORK/nginx/qeva-launch.conf;
}
CONF
  "$NGINX" -t -q -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/out" 2>&1 || return 1
  "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >>"$WORK/out" 2>&1 &
  NGINX_PID=$!
  wait_until 50 nginx_settled
  [[ -s $WORK/nginx/nginx.pid ]]
}
# nginx wrote its pid file, or it is gone.
nginx_settled() {
  [[ -s $WORK/nginx/nginx.pid ]] || ! kill -0 $NGINX_PID 2>/dev/null
}
started=false
for _ in 1 2 3; do
  if start_nginx; then
    started=true
    PIDS+=($NGINX_PID)
    break
  fi
done
check "nginx takes the sample configuration" $started
$started || finish

# template MARKER OUT: a template whose application leaves MARKER when it
# starts. The launcher here asks as linux64 and gets that platform's own.
template() {
  mkdir -p "$(dirname "$2")"
  "$TOOL" descriptor --dir "$SITE/files" --base "http://127.0.0.1:$PORT/files" --app qeva-demo \
    --destination '${cacheDir}/demo' --launch bin/qeva-demo-app \
    --arg --marker --arg "\${baseDir}/$1" --arg --seconds --arg 1 -o "$2" 2>"$WORK/out"
}
template started.txt "$SITE/launch.qeva.xml"
template started-linux64.txt "$SITE/linux64/launch.qeva.xml"
LINK=qeva-launcher://127.0.0.1:$PORT/launch.qeva.xml

# run N: one launch into a fresh cache; the application must start.
run() {
  local home=$WORK/home$1
  LOCALAPPDATA=$home "$LAUNCHER" "$LINK" >"$WORK/out" 2>&1 &&
    grep -q '^Done\.' "$WORK/out" && [[ -s $home/QevaLauncher/demo/started-linux64.txt ]] &&
    cmp -s "$SITE/files/data.bin" "$home/QevaLauncher/demo/data.bin" &&
    cmp -s "$SITE/files/data/settings.xml" "$home/QevaLauncher/demo/data/settings.xml"
}
signed_by() { grep -c '^GET /launch.qeva.xml 200 ' "$WORK/signer$1.log"; }
# fetch HEADER...: the template through nginx, headers and body, in $WORK/out.
fetch() {
  local args=() header
  for header in "$@"; do
    args+=(-H "$header")
  done
  curl -s -i "${args[@]}" "http://127.0.0.1:$PORT/launch.qeva.xml" >"$WORK/out"
}

check "a run through nginx" run 1
check "a second run through nginx" run 2
check "a third run through nginx" run 3
# Each nginx worker takes the signers in turn from the first, and the
# kernel deals the runs to the two workers: of three runs one worker gets
# two, and those reach both signers.
check "both signers answered" test "$(signed_by 1)" -ge 1 -a "$(signed_by 2)" -ge 1
check "a template without a nonce gets 400" \
  eval 'fetch && head -n 1 "$WORK/out" | grep -q " 400 "'
check "the nonce reaches the signer; the answer varies by platform" \
  eval 'fetch "Qeva-Nonce: 00ff" && grep -q "nonce=\"00ff\"" "$WORK/out" &&
    grep -qi "^Vary: Qeva-Platform" "$WORK/out" && grep -q "started.txt" "$WORK/out"'
check "the platform reaches the signer" \
  eval 'fetch "Qeva-Nonce: 00ff" "Qeva-Platform: linux64" && grep -q "started-linux64.txt" "$WORK/out"'
check "nginx served the files itself" \
  test "$(grep -c 'GET /files/' "$WORK/signer1.log" "$WORK/signer2.log" | awk -F: '{s += $2} END {print s}')" = 0

# One signer stops; nginx passes every request to the other.
kill "$PID1"
wait "$PID1" 2>/dev/null
before=$(signed_by 2)
for n in 4 5 6; do
  check "run $n with one signer stopped" run $n
done
check "the remaining signer answered them" test "$(signed_by 2)" -eq $((before + 3))

finish
