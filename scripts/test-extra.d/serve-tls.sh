#!/usr/bin/env bash
# The TLS of "qeva-publish serve --tls-cert" as testssl.sh (Debian's
# testssl.sh package) sees it, on 127.0.0.1: TLS 1.2 and 1.3 offered and
# nothing older, no cipher category but the strong (AEAD) one, and no
# renegotiation started by the client. The certificate is a throwaway
# self-signed one. Uses build/linux-release (or QEVA_PUBLISH_BUILD), building
# the tool there when missing. Prints "N passed, N failed", or "skipped: ..."
# without testssl.sh.
set -uo pipefail

TESTSSL=$(command -v testssl || command -v testssl.sh) || {
  echo "skipped: testssl.sh is not installed"
  echo "0 passed, 0 failed"
  exit 0
}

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

mkdir -p "$WORK/keys" "$WORK/site"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$WORK/keys/key.pem" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/keys/tls.key" -out "$WORK/keys/tls.pem" 2>/dev/null
printf 'static file\n' >"$WORK/site/a.bin"

"$TOOL" serve --key "$WORK/keys/key.pem" --dir "$WORK/site" --port 0 --quiet \
  --tls-cert "$WORK/keys/tls.pem" --tls-key "$WORK/keys/tls.key" \
  >"$WORK/serve.log" 2>"$WORK/serve.err" &
SERVER=$!
if ! BASE=$(served_base "$WORK/serve.log" "$SERVER"); then
  echo "FAILED: serve did not start"
  cat "$WORK/serve.err"
  echo "0 passed, 1 failed"
  exit 1
fi
PORT=${BASE##*:}

# Protocols (-p), cipher categories (-s) and renegotiation (-R), as JSON.
"$TESTSSL" --quiet --color 0 --warnings off --ip 127.0.0.1 -p -s -R \
  --jsonfile "$WORK/testssl.json" "127.0.0.1:$PORT" >"$WORK/testssl.out" 2>&1
cat "$WORK/testssl.out"

# finding ID PATTERN: the finding testssl.sh gave for ID matches PATTERN.
finding() {
  python3 - "$WORK/testssl.json" "$1" "$2" <<'PY'
import json, re, sys
findings = {f["id"]: f["finding"] for f in json.load(open(sys.argv[1]))}
found = findings.get(sys.argv[2], "(no finding)")
print(sys.argv[2] + ": " + found)
sys.exit(0 if re.search(sys.argv[3], found) else 1)
PY
}

for old in SSLv2 SSLv3 TLS1 TLS1_1; do
  check "$old is not offered" finding "$old" '^not offered'
done
check "TLS 1.2 is offered" finding TLS1_2 '^offered'
check "TLS 1.3 is offered" finding TLS1_3 '^offered'
for weak in NULL aNULL EXPORT LOW 3DES_IDEA AVERAGE; do
  check "no $weak ciphers" finding "cipherlist_$weak" '^not offered'
done
check "strong (AEAD) ciphers are offered" finding cipherlist_STRONG '^offered'
# testssl.sh judges renegotiation by whether the connection still answers a
# moment after its request; on a loaded machine that probe has called a
# refusing server vulnerable once. A server that renegotiates does so every
# time, so the probe is repeated (-R alone) up to twice before it counts.
renegotiation_refused() {
  local try
  for try in 1 2 3; do
    if ((try > 1)); then
      rm -f "$WORK/testssl.json"
      "$TESTSSL" --quiet --color 0 --warnings off --ip 127.0.0.1 -R \
        --jsonfile "$WORK/testssl.json" "127.0.0.1:$PORT" >/dev/null 2>&1
    fi
    finding secure_client_renego '^not vulnerable' && return 0
  done
  return 1
}
check "no renegotiation started by the client" renegotiation_refused

summary
