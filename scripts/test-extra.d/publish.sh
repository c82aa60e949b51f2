#!/usr/bin/env bash
# Smoke test of qeva-publish from a built tree: keygen, sign, verify and
# canonical on a sample descriptor, with the failures a publisher meets.
# Uses build/linux-release (or QEVA_PUBLISH_BUILD), building the tool there
# when missing. Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${QEVA_PUBLISH_BUILD:-$ROOT/build/linux-release}
TOOL=$BUILD/tools/qeva-publish
if [[ ! -x $TOOL ]]; then
  { [[ -f $BUILD/CMakeCache.txt ]] || cmake --preset linux-release -B "$BUILD"; } &&
    cmake --build "$BUILD" -j "${QEVA_JOBS:-2}" --target qeva-publish
fi
if [[ ! -x $TOOL ]]; then
  echo "qeva-publish could not be built"
  echo "0 passed, 1 failed"
  exit 1
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
passed=0
failed=0

# check NAME EXPECTED-EXIT-CODE COMMAND...
check() {
  local name=$1 expected=$2
  shift 2
  "$@" >"$WORK/out" 2>&1
  local rc=$?
  if ((rc == expected)); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name (exit $rc, expected $expected)"
    cat "$WORK/out"
  fi
}

cat >"$WORK/d.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<qeva-launch-descriptor version="1.0" app="Demo" base="http://127.0.0.1:1/files">
  <file name="lib/app.jar" size="3" sha1="a9993e364706816aba3e25717850c26c9cd0d89d"/>
  <arg value="a&amp;b"/>
</qeva-launch-descriptor>
XML
cp "$WORK/d.xml" "$WORK/original.xml"

check "keygen" 0 "$TOOL" keygen --out "$WORK/keys"
check "private key readable by its owner only" 0 test "$(stat -c %a "$WORK/keys/qeva-private-key.pem")" = 600
check "keygen refuses to overwrite" 1 "$TOOL" keygen --out "$WORK/keys"
check "sign" 0 "$TOOL" sign --key "$WORK/keys/qeva-private-key.pem" "$WORK/d.xml"
check "verify with the text key" 0 "$TOOL" verify --key "$WORK/keys/qeva-public-key.txt" "$WORK/d.xml"
check "verify with the PEM key" 0 "$TOOL" verify --key "$WORK/keys/qeva-private-key.pem" "$WORK/d.xml"
check "only the signature element was added" 0 \
  diff <(grep -v '<signature ' "$WORK/d.xml") "$WORK/original.xml"
check "signing again replaces the value" 0 "$TOOL" sign --key "$WORK/keys/qeva-private-key.pem" "$WORK/d.xml"
check "one signature element" 0 test "$(grep -c '<signature ' "$WORK/d.xml")" = 1
digest=$("$TOOL" verify --key "$WORK/keys/qeva-public-key.txt" "$WORK/d.xml" | sed -n 's/^digest: //p')
check "canonical content hashes to the digest" 0 \
  test "$("$TOOL" canonical "$WORK/d.xml" | sha1sum | cut -d' ' -f1)" = "$digest"

sed 's/app="Demo"/app="Demo2"/' "$WORK/d.xml" >"$WORK/tampered.xml"
check "a changed value fails" 1 "$TOOL" verify --key "$WORK/keys/qeva-public-key.txt" "$WORK/tampered.xml"
if [[ -f $BUILD/development-key/qeva-dev-public.txt ]]; then
  check "another key fails" 1 "$TOOL" verify --key "$BUILD/development-key/qeva-dev-public.txt" "$WORK/d.xml"
fi

openssl genrsa -out "$WORK/small.pem" 2048 2>/dev/null
check "a 2048-bit key is refused" 1 "$TOOL" sign --key "$WORK/small.pem" "$WORK/d.xml"
check "a missing file fails" 1 "$TOOL" sign --key "$WORK/keys/qeva-private-key.pem" "$WORK/none.xml"
printf '<qeva-launch-descriptor>' >"$WORK/bad.xml"
check "a malformed document fails" 1 "$TOOL" sign --key "$WORK/keys/qeva-private-key.pem" "$WORK/bad.xml"
check "a missing option is a usage error" 2 "$TOOL" sign "$WORK/d.xml"
check "an unknown command is a usage error" 2 "$TOOL" frobnicate

echo "$passed passed, $failed failed"
((failed == 0))
