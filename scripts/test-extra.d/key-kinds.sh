#!/usr/bin/env bash
# The launcher as a publisher of the newer key kind ships it: built with one
# P-256 key only (QEVA_PUBLIC_KEY), run on real links and files.
#  - a descriptor served and signed per request with the P-256 key starts the
#    application; one signed with an RSA key is refused;
#  - a descriptor signed by the openssl command line (not our code) over its
#    strict canonical content is accepted;
#  - a signed descriptor re-cut so that the RSA digest stays (a file turned
#    into an unknown element) is refused, while the RSA check still passes it.
# Uses build/linux-release's qeva-publish and demo application (built when
# missing) and builds the launcher in build/key-kinds-ec. Prints "N passed,
# N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${QEVA_PUBLISH_BUILD:-$ROOT/build/linux-release}
EC_BUILD=$ROOT/build/key-kinds-ec
TOOL=$BUILD/tools/qeva-publish
APP=$BUILD/tools/demo-app/qeva-demo-app
LAUNCHER=$EC_BUILD/src/app/qeva-launcher

# shellcheck source=../lib/checks.bash
source "$ROOT/scripts/lib/checks.bash"
WORK=$(mktemp -d)
SERVER=
cleanup() {
  [[ -n $SERVER ]] && { kill "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null; }
  rm -rf "$WORK"
}
trap cleanup EXIT
finish() {
  summary
  exit
}

build_programs linux-release "$BUILD" tools/qeva-publish tools/demo-app/qeva-demo-app
check "keygen (P-256)" "$TOOL" keygen --out "$WORK/keys-ec"
check "keygen --kind rsa" "$TOOL" keygen --kind rsa --out "$WORK/keys-rsa"
LAUNCHERS=()
command -v ccache >/dev/null && LAUNCHERS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
check "a launcher built with only the P-256 key" bash -c "
  cmake -S '$ROOT' -B '$EC_BUILD' -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEVA_BUILD_TESTS=OFF \
    -DQEVA_PUBLIC_KEY='$WORK/keys-ec/qeva-public-key.pem' ${LAUNCHERS[*]} &&
  cmake --build '$EC_BUILD' -j '${QEVA_JOBS:-2}' --target qeva-launcher"
[[ -x $LAUNCHER && -x $TOOL && -x $APP ]] || finish

# The application and a descriptor template for it.
mkdir -p "$WORK/site/files/bin" "$WORK/home"
cp "$APP" "$WORK/site/files/bin/app"
printf 'data\n' >"$WORK/site/files/data.txt"
MARKER=$WORK/home/QevaLauncher/kinds/started.txt
describe() {
  "$TOOL" descriptor --dir "$WORK/site/files" --base "$1/files" --app kinds \
    --destination '${cacheDir}/kinds' --launch /bin/app --arg --marker --arg '${baseDir}/started.txt' \
    --arg --seconds --arg 0 "${@:2}"
}

# serve KEY...: a launch server on a free port with the keys; sets BASE.
serve() {
  [[ -n $SERVER ]] && { kill "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null; }
  local args=()
  for key in "$@"; do args+=(--key "$key"); done
  "$TOOL" serve "${args[@]}" --dir "$WORK/site" --port 0 --quiet >"$WORK/serve.log" 2>&1 &
  SERVER=$!
  BASE=$(served_base "$WORK/serve.log" "$SERVER")
}

# launch TARGET: the P-256-only launcher in the terminal; its exit code.
launch() {
  rm -rf "$WORK/home/QevaLauncher"
  LOCALAPPDATA=$WORK/home "$LAUNCHER" --console "$1" >"$WORK/launch.log" 2>&1
}
started_after() {
  launch "$1" && grep -q 'Done\.' "$WORK/launch.log" && [[ -s $MARKER ]]
}
refused_with() {
  ! launch "$1" && grep -qF "$2" "$WORK/launch.log" && [[ ! -e $MARKER ]]
}

serve "$WORK/keys-ec/qeva-private-key.pem"
describe "$BASE" -o "$WORK/site/launch.qeva.xml" 2>/dev/null
LINK=${BASE/http:/qeva-launcher:}/launch.qeva.xml
check "signed per request with the P-256 key: the application starts" started_after "$LINK"

serve "$WORK/keys-rsa/qeva-private-key.pem"
LINK=${BASE/http:/qeva-launcher:}/launch.qeva.xml
check "signed per request with an RSA key: refused" \
  refused_with "$LINK" "The Qeva digital signature does not match."
# The refusal names the key this launcher trusts, as openssl prints it.
EC_FINGERPRINT=$(openssl pkey -pubin -in "$WORK/keys-ec/qeva-public-key.pem" -outform DER |
  sha256sum | cut -d' ' -f1)
check "the refusal names the fingerprint of the trusted P-256 key" \
  grep -qxF "Trusted keys (SHA-256 fingerprints): $EC_FINGERPRINT (P-256)." "$WORK/launch.log"

# Signed by the openssl command line over the strict canonical content.
describe "$BASE" -o "$WORK/openssl.xml" 2>/dev/null
"$TOOL" canonical --strict "$WORK/openssl.xml" >"$WORK/openssl.strict"
openssl dgst -sha256 -sign "$WORK/keys-ec/qeva-private-key.pem" -out "$WORK/openssl.der" "$WORK/openssl.strict"
rs=$(openssl asn1parse -inform DER -in "$WORK/openssl.der" |
  sed -n 's/.*INTEGER *:\([0-9A-Fa-f]*\).*/\1/p' |
  while read -r n; do n=$(sed 's/^0*//' <<<"$n"); printf '%64s' "$n" | tr ' A-F' '0a-f'; done)
sed -i "s|</qeva-launch-descriptor>|  <signature ecdsa=\"$rs\"/>\n</qeva-launch-descriptor>|" "$WORK/openssl.xml"
check "openssl verifies its own signature over the strict content" \
  openssl dgst -sha256 -verify <(openssl pkey -in "$WORK/keys-ec/qeva-private-key.pem" -pubout) \
  -signature "$WORK/openssl.der" "$WORK/openssl.strict"
check "signed by the openssl command line: the application starts" started_after "$WORK/openssl.xml"

# Signed with both keys, then the data file turned into an unknown element.
describe "$BASE" --key "$WORK/keys-ec/qeva-private-key.pem" --key "$WORK/keys-rsa/qeva-private-key.pem" \
  -o "$WORK/both.xml" 2>/dev/null
check "signed with both keys: the application starts" started_after "$WORK/both.xml"
sed 's|<file name="data.txt" size="5" sha1="\([0-9a-f]*\)" sha256="\([0-9a-f]*\)"/>|<f ilename="data.txtsha1\1sha256\2size5"/>|' \
  "$WORK/both.xml" >"$WORK/recut.xml"
check "the re-cut document lists one file less" test "$(grep -c '<file ' "$WORK/recut.xml")" = 1
check "the re-cut document still passes the RSA check" \
  "$TOOL" verify --key "$WORK/keys-rsa/qeva-public-key.txt" "$WORK/recut.xml"
check "the re-cut document: refused" \
  refused_with "$WORK/recut.xml" "The Qeva digital signature does not match."

finish
