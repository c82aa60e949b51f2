#!/usr/bin/env bash
# "qeva-publish serve" under the load of slow and idle clients, from
# 127.0.0.1 (a loopback address, never capped per address): 200 connections
# that send their headers one byte every 1 to 3 s and 1,000 that send
# nothing, each opened again whenever the server closes it, held for 10 s,
# while a probe (a descriptor with a fresh nonce and a static file, every
# 200 ms) must be answered within 1 s every time (scripts/lib/serve_load.py).
# Then the slow connections must have been cut by the header deadline, the
# server must still answer, and a key inside the served directory must stop
# it from starting. The key is a throwaway 4096-bit RSA key.
# Uses build/linux-release (or QEVA_PUBLISH_BUILD), building the tool there
# when missing. Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/scripts/lib/checks.bash"
publish_build tools/qeva-publish

WORK=$(mktemp -d)
SERVER=
cleanup() {
  [[ -n $SERVER ]] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/keys" "$WORK/site/files"
openssl genrsa -out "$WORK/keys/key.pem" 4096 2>/dev/null
printf 'static file\n' >"$WORK/site/files/a.bin"
"$TOOL" descriptor --dir "$WORK/site/files" --base http://127.0.0.1/files --app load \
  --launch a.bin -o "$WORK/site/launch.qeva.xml" 2>"$WORK/out"

"$TOOL" serve --key "$WORK/keys/key.pem" --dir "$WORK/site" --port 0 --quiet \
  >"$WORK/serve.log" 2>"$WORK/serve.err" &
SERVER=$!
if ! BASE=$(served_base "$WORK/serve.log" "$SERVER"); then
  echo "FAILED: serve did not start"
  cat "$WORK/serve.err"
  echo "0 passed, 1 failed"
  exit 1
fi
PORT=${BASE##*:}

# The probe runs in a process of its own, so that it times the server, not
# the load's own event loop.
LOAD=$ROOT/scripts/lib/serve_load.py
python3 "$LOAD" --port "$PORT" --trickle 200 --idle 1000 --seconds 11 >"$WORK/load.out" 2>&1 &
LOADER=$!
check "200 trickling and 1,000 idle connections for 10 s: every probe answered within 1 s" \
  python3 "$LOAD" --port "$PORT" --seconds 10 --probe /launch.qeva.xml --probe /files/a.bin \
  --every 0.2 --limit 1
cat "$WORK/out"
wait "$LOADER"
cat "$WORK/load.out"
held() { grep -q '^connections opened: [0-9]\{3,\} trickling, [0-9]\{4,\} idle' "$WORK/load.out"; }
check "the load held its connections" held
cut_off() { grep -q 'no complete request within 5 s; connection closed' "$WORK/serve.err"; }
check "the slow connections were closed by the header deadline" cut_off
check "the server answers afterwards" \
  python3 "$LOAD" --port "$PORT" --seconds 1 \
  --probe /launch.qeva.xml --probe /files/a.bin

mkdir -p "$WORK/site/secret"
cp "$WORK/keys/key.pem" "$WORK/site/secret/key.pem"
# refused KEY DIR: serve exits at once with its message (a server that
# starts instead is stopped by timeout, with another status).
refused() {
  timeout 20 "$TOOL" serve --key "$1" --dir "$2" --port 0 >"$WORK/refused.out" 2>&1
  [[ $? == 1 ]] && grep -q 'inside the served directory' "$WORK/refused.out"
}
check "serve refuses to start with its key inside the directory" \
  refused "$WORK/site/secret/key.pem" "$WORK/site"
check "serve refuses it when the paths differ" \
  refused "$WORK/keys/../site/secret/key.pem" "$WORK/site/"

summary
