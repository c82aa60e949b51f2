#!/usr/bin/env bash
# Smoke test of qeva-publish from a built tree: keygen, sign, verify and
# canonical on a sample descriptor, with the failures a publisher meets.
# Uses build/linux-release (or QEVA_PUBLISH_BUILD), building the tool there
# when missing. Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/scripts/lib/checks.bash"
publish_build tools/qeva-publish

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/d.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<qeva-launch-descriptor version="1.0" app="Demo" base="http://127.0.0.1:1/files">
  <file name="lib/app.jar" size="3" sha1="a9993e364706816aba3e25717850c26c9cd0d89d"/>
  <arg value="a&amp;b"/>
</qeva-launch-descriptor>
XML
cp "$WORK/d.xml" "$WORK/original.xml"
mkdir -p "$WORK/site"

check_exit "keygen --kind rsa" 0 "$TOOL" keygen --kind rsa --out "$WORK/keys"
check_exit "private key readable by its owner only" 0 test "$(stat -c %a "$WORK/keys/qeva-private-key.pem")" = 600
check_exit "keygen refuses to overwrite" 1 "$TOOL" keygen --kind rsa --out "$WORK/keys"
check_exit "keygen refuses an unknown kind" 2 "$TOOL" keygen --kind dsa --out "$WORK/keys-dsa"
check_exit "sign" 0 "$TOOL" sign --key "$WORK/keys/qeva-private-key.pem" "$WORK/d.xml"
check_exit "verify with the text key" 0 "$TOOL" verify --key "$WORK/keys/qeva-public-key.txt" "$WORK/d.xml"
check_exit "verify with the PEM key" 0 "$TOOL" verify --key "$WORK/keys/qeva-private-key.pem" "$WORK/d.xml"
check_exit "only the signature element was added" 0 \
  diff <(grep -v '<signature ' "$WORK/d.xml") "$WORK/original.xml"
check_exit "signing again replaces the value" 0 "$TOOL" sign --key "$WORK/keys/qeva-private-key.pem" "$WORK/d.xml"
check_exit "one signature element" 0 test "$(grep -c '<signature ' "$WORK/d.xml")" = 1
digest=$("$TOOL" verify --key "$WORK/keys/qeva-public-key.txt" "$WORK/d.xml" | sed -n 's/^digest: //p')
check_exit "canonical content hashes to the digest" 0 \
  test "$("$TOOL" canonical "$WORK/d.xml" | sha1sum | cut -d' ' -f1)" = "$digest"

sed 's/app="Demo"/app="Demo2"/' "$WORK/d.xml" >"$WORK/tampered.xml"
check_exit "a changed value fails" 1 "$TOOL" verify --key "$WORK/keys/qeva-public-key.txt" "$WORK/tampered.xml"
if [[ -f $BUILD/development-key/qeva-dev-public.txt ]]; then
  check_exit "another key fails" 1 "$TOOL" verify --key "$BUILD/development-key/qeva-dev-public.txt" "$WORK/d.xml"
fi

openssl genrsa -out "$WORK/small.pem" 2048 2>/dev/null
check_exit "a 2048-bit key is refused" 1 "$TOOL" sign --key "$WORK/small.pem" "$WORK/d.xml"
check_exit "a missing file fails" 1 "$TOOL" sign --key "$WORK/keys/qeva-private-key.pem" "$WORK/none.xml"
printf '<qeva-launch-descriptor>' >"$WORK/bad.xml"
check_exit "a malformed document fails" 1 "$TOOL" sign --key "$WORK/keys/qeva-private-key.pem" "$WORK/bad.xml"
check_exit "a missing option is a usage error" 2 "$TOOL" sign "$WORK/d.xml"
check_exit "an unknown command is a usage error" 2 "$TOOL" frobnicate
check "a usage error shows the command's usage" \
  bash -c "'$TOOL' sign '$WORK/d.xml' 2>&1 >/dev/null | grep -q '^usage: qeva-publish sign '"
check "help COMMAND prints its usage" \
  bash -c "'$TOOL' help verify | grep -q '^usage: qeva-publish verify '"
check "COMMAND --help prints its usage" \
  bash -c "'$TOOL' pack --help | grep -q '^usage: qeva-publish pack '"
check "--version prints the version" bash -c "'$TOOL' --version | grep -qx 'qeva-publish [0-9.]*'"

# fingerprint KEY-FILE...: the SHA-256 of the DER public key, as OpenSSL gives it.
fingerprint() { openssl pkey "$@" -outform DER | sha256sum | cut -d' ' -f1; }
rsa_fp=$(fingerprint -in "$WORK/keys/qeva-private-key.pem" -pubout)
check "verify names the RSA key by its fingerprint" bash -c \
  "'$TOOL' verify --key '$WORK/keys/qeva-public-key.txt' '$WORK/d.xml' | grep -qx 'key: RSA 4096 $rsa_fp'"

# The newer kind, what keygen makes by default: a P-256 key pair in PEM.
cp "$WORK/original.xml" "$WORK/e.xml"
check_exit "keygen makes a P-256 key" 0 "$TOOL" keygen --out "$WORK/keys-ec"
cp "$WORK/out" "$WORK/keygen-ec.out"
ec_fp=$(fingerprint -pubin -in "$WORK/keys-ec/qeva-public-key.pem")
check "keygen printed the P-256 key's fingerprint" grep -qx "fingerprint: $ec_fp" "$WORK/keygen-ec.out"
check_exit "a document without a P-256 signature is not signed for that key" 1 \
  "$TOOL" verify --key "$WORK/keys-ec/qeva-public-key.pem" "$WORK/d.xml"
cp "$WORK/out" "$WORK/verify-ec.out"
check "verify says so" grep -qx "signature: not signed" "$WORK/verify-ec.out"
check_exit "its public half is a P-256 PEM key" 0 \
  bash -c "openssl pkey -pubin -in '$WORK/keys-ec/qeva-public-key.pem' -noout -text | grep -q 'ASN1 OID: prime256v1'"
check_exit "sign with both kinds" 0 "$TOOL" sign --key "$WORK/keys-ec/qeva-private-key.pem" \
  --key "$WORK/keys/qeva-private-key.pem" "$WORK/e.xml"
check_exit "both signatures on one element" 0 \
  bash -c "grep -c '<signature value=\"[0-9]*\" ecdsa=\"[0-9a-f]\{128\}\"' '$WORK/e.xml' | grep -qx 1"
check_exit "verify with the P-256 key" 0 "$TOOL" verify --key "$WORK/keys-ec/qeva-public-key.pem" "$WORK/e.xml"
check_exit "verify with the RSA key" 0 "$TOOL" verify --key "$WORK/keys/qeva-public-key.txt" "$WORK/e.xml"
strict=$("$TOOL" verify --key "$WORK/keys-ec/qeva-public-key.pem" "$WORK/e.xml" | sed -n 's/^digest: //p')
check_exit "strict canonical content hashes to the P-256 digest" 0 \
  test "$("$TOOL" canonical --strict "$WORK/e.xml" | sha256sum | cut -d' ' -f1)" = "$strict"
# A file turned into an unknown element keeps the RSA digest, not the strict one.
sed 's|<file name="lib/app.jar" size="3" sha1="\([0-9a-f]*\)"/>|<f ilename="lib/app.jarsha1\1size3"/>|' \
  "$WORK/e.xml" >"$WORK/recut.xml"
check_exit "a re-cut document still passes the RSA check" 0 "$TOOL" verify --key "$WORK/keys/qeva-public-key.txt" "$WORK/recut.xml"
check_exit "a re-cut document fails the P-256 check" 1 "$TOOL" verify --key "$WORK/keys-ec/qeva-public-key.pem" "$WORK/recut.xml"
check_exit "serve warns once about an RSA key" 0 bash -c \
  "timeout -s TERM 3 '$TOOL' serve --key '$WORK/keys/qeva-private-key.pem' --dir '$WORK/site' --quiet \
     2>'$WORK/serve-rsa.err' >/dev/null; grep -c 'warning: an RSA key' '$WORK/serve-rsa.err' | grep -qx 1"
check_exit "serve says nothing of a P-256 key" 0 bash -c \
  "timeout -s TERM 3 '$TOOL' serve --key '$WORK/keys-ec/qeva-private-key.pem' --dir '$WORK/site' --quiet \
     2>'$WORK/serve-ec.err' >/dev/null; ! grep -q warning '$WORK/serve-ec.err'"

summary
