#!/usr/bin/env bash
# The Windows installers end to end, as a user meets them.
#
# Signing: a throw-away root CA, a code-signing certificate and a time-stamp
# authority (served on 127.0.0.1 by "openssl ts") are made in the scratch
# folder; scripts/package win signs both programs and both installers once
# with the PEM certificate and key and a time stamp, and once, building the
# next version (QEVA_MSI_VERSION), with a PKCS#12 file and its password;
# osslsigncode verifies every signature against that root, refuses it
# against another root and after a changed byte, and the password shows in
# no output.
#
# Installing: in one scratch wine prefix (never ~/.wine) under a virtual X
# server with a window manager (openbox), each installer, per user and then
# for the machine (ALLUSERS=1), is installed silently (msiexec /i ... /qn);
# the program, its licences, the registration of both schemes and the file
# type and the uninstall ("Apps and features") entry are found; the program
# removes the installer's entries (/UNREGSERVER), a repair puts them back as
# they were, and the program's own /REGUSER or /REGSERVER writes exactly
# them; the shell's "start" of a qeva-launcher:// link served by
# "qeva-publish serve" runs the installed launcher, which runs the launch;
# the next version installs over it (one entry, of the new version); and
# uninstalling (msiexec /x ... /qn) leaves no file, folder or registry value
# of ours, only the user's cache of applications. This machine's wine may
# run no 32-bit programs (wine64 without wine32): the 32-bit installers are
# then checked without starting their program, and the 64-bit ones run it.
#
# A screenshot of the installed program's window, with the icon in its title
# bar, is kept as build/package-msi/window-icon.png (the whole screen as
# screen.png). Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [[ -z ${QEVA_MSI_DISPLAY:-} ]]; then
  if ! command -v xvfb-run >/dev/null ||
    ! { [[ -x ${QEVA_WINE64:-/usr/lib/wine/wine64} ]] || command -v wine64 >/dev/null; }; then
    echo "skipped: no xvfb-run or wine64 here"
    echo "0 passed, 0 failed"
    exit 0
  fi
  exec xvfb-run -a -s "-screen 0 1024x768x24" env QEVA_MSI_DISPLAY=1 bash "${BASH_SOURCE[0]}" "$@"
fi

OUT=$ROOT/build/package
SHOTS=$ROOT/build/package-msi
WIN_BUILD=$ROOT/build/mingw-x86_64
TOOL_BUILD=${QEVA_PUBLISH_BUILD:-$ROOT/build/linux-release}
WORK=$(mktemp -d)
PIDS=()
PREFIX=$WORK/prefix
WINESERVER=${QEVA_WINESERVER:-/usr/lib/wine/wineserver64}
[[ -x $WINESERVER ]] || WINESERVER=$(command -v wineserver)
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  [[ -d $PREFIX ]] && WINEPREFIX=$PREFIX "$WINESERVER" -k 2>/dev/null
  rm -rf "$WORK" "$PREFIX.lock"
}
trap cleanup EXIT
# check and summary
source "$ROOT/scripts/lib/checks.bash"

for tool in wixl msibuild osslsigncode openssl python3 openbox import xwininfo; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing: run scripts/install-deps"
    echo "0 passed, 1 failed"
    exit 1
  }
done

VERSION=$(sed -n 's/^project(QevaLauncher VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
IFS=. read -r major minor build tweak <<<"$VERSION"
# Windows Installer compares the first three fields.
NEXT=$major.$minor.$((build + 1)).${tweak:-0}
PLATFORMS=(win32 win64)

# --- signing material ----------------------------------------------------------
SIGN=$WORK/sign
mkdir -p "$SIGN"
chmod 700 "$SIGN"

# cert NAME ISSUER EXTENSIONS SUBJECT: an RSA key and a certificate signed by
# ISSUER (self-signed when ISSUER is NAME).
cert() {
  local name=$1 issuer=$2 ext=$3 subject=$4
  openssl genrsa -out "$SIGN/$name.key" 2048 2>/dev/null || return 1
  if [[ $issuer == "$name" ]]; then
    openssl req -x509 -new -key "$SIGN/$name.key" -subj "$subject" -days 30 -sha256 \
      -addext "$ext" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -out "$SIGN/$name.pem"
  else
    openssl req -new -key "$SIGN/$name.key" -subj "$subject" |
      openssl x509 -req -CA "$SIGN/$issuer.pem" -CAkey "$SIGN/$issuer.key" -CAcreateserial \
        -days 30 -sha256 -extfile <(printf '%s\n' "$ext") -out "$SIGN/$name.pem"
  fi
}
make_signing_material() {
  cert ca ca "basicConstraints=critical,CA:TRUE" "/CN=Qeva test root (throw-away)" &&
    cert other other "basicConstraints=critical,CA:TRUE" "/CN=Another root" &&
    cert code ca "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid" "/CN=Qeva Launcher developers (test)" &&
    cert tsa ca "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping" "/CN=Qeva test time stamps" &&
    cat "$SIGN/code.pem" "$SIGN/ca.pem" >"$SIGN/code-chain.pem" &&
    openssl rand -hex 24 >"$SIGN/password" &&
    openssl pkcs12 -export -inkey "$SIGN/code.key" -in "$SIGN/code.pem" \
      -certfile "$SIGN/ca.pem" -passout "file:$SIGN/password" -out "$SIGN/code.p12" &&
    echo 01 >"$SIGN/tsa.serial" &&
    cat >"$SIGN/tsa.cnf" <<EOF
[ tsa ]
default_tsa = qeva_test_tsa
[ qeva_test_tsa ]
serial = $SIGN/tsa.serial
crypto_device = builtin
signer_cert = $SIGN/tsa.pem
certs = $SIGN/ca.pem
signer_key = $SIGN/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
}

# An RFC 3161 time-stamp server on 127.0.0.1: each request answered by
# "openssl ts -reply".
start_tsa() {
  python3 - "$SIGN/tsa.cnf" "$WORK/tsa.port" >"$WORK/tsa.log" 2>&1 <<'PY' &
import http.server, subprocess, sys, tempfile, os
config, port_file = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "q"), "wb") as f:
                f.write(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", config,
                                   "-queryfile", os.path.join(d, "q"),
                                   "-out", os.path.join(d, "r")], capture_output=True)
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode())
                self.send_error(500)
                return
            with open(os.path.join(d, "r"), "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_port))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
  PIDS+=($!)
  local _
  for _ in $(seq 100); do
    [[ -s $WORK/tsa.port ]] && return 0
    sleep 0.1
  done
  cat "$WORK/tsa.log"
  return 1
}

check "a throw-away root, code-signing and time-stamping certificates" make_signing_material
check "a time-stamp server on 127.0.0.1" start_tsa
TSA_URL=http://127.0.0.1:$(cat "$WORK/tsa.port" 2>/dev/null)/

# --- building --------------------------------------------------------------
# package DIR NAME=VALUE...: scripts/package win with only these QEVA_SIGN_*
# and QEVA_MSI_VERSION variables set (QEVA_SIGN_PASSWORD=@FILE reads the
# password from FILE, so that it is on no command line); its installers and
# the programs (from the archives) are kept in DIR.
package() {
  local dir=$1 platform version=$VERSION
  shift
  mkdir -p "$dir"
  (
    unset QEVA_SIGN_CERT QEVA_SIGN_KEY QEVA_SIGN_PKCS12 QEVA_SIGN_PASSWORD \
      QEVA_SIGN_TIMESTAMP_URL QEVA_MSI_VERSION
    for setting in "$@"; do
      name=${setting%%=*}
      value=${setting#*=}
      [[ $value == @* ]] && value=$(<"${value#@}")
      export "$name=$value"
    done
    exec "$ROOT/scripts/package" win
  ) >"$dir/package.log" 2>&1 || {
    tail -n 40 "$dir/package.log"
    return 1
  }
  for setting in "$@"; do
    [[ $setting == QEVA_MSI_VERSION=* ]] && version=${setting#*=}
  done
  for platform in "${PLATFORMS[@]}"; do
    mv "$OUT/qeva-launcher-$version-$platform.msi" "$dir/" || return 1
    unzip -p "$OUT/qeva-launcher-$VERSION-$platform.zip" \
      "qeva-launcher-$VERSION-$platform/qeva-launcher.exe" >"$dir/qeva-launcher-$platform.exe" ||
      return 1
  done
}
V1=$WORK/v1
V2=$WORK/v2
check "scripts/package win signs with a PEM certificate and key, time-stamped" \
  package "$V1" QEVA_SIGN_CERT="$SIGN/code-chain.pem" QEVA_SIGN_KEY="$SIGN/code.key" \
  QEVA_SIGN_TIMESTAMP_URL="$TSA_URL"
check "scripts/package win builds version $NEXT, signing with a PKCS#12 file and its password" \
  package "$V2" QEVA_MSI_VERSION="$NEXT" QEVA_SIGN_PKCS12="$SIGN/code.p12" \
  QEVA_SIGN_PASSWORD="@$SIGN/password"
# What the build left in build/package was signed with the throw-away
# certificate: the archives go, the installers are in the scratch folder.
rm -f "$OUT"/qeva-launcher-"$VERSION"-win{32,64}.zip
check "the password shows in no output of the build" \
  bash -c '! grep -qF -f "$1" "$2" "$3"' _ "$SIGN/password" "$V1/package.log" "$V2/package.log"

# --- signatures ------------------------------------------------------------
verified() { # FILE [timestamped]
  osslsigncode verify -CAfile "$SIGN/ca.pem" -TSA-CAfile "$SIGN/ca.pem" -in "$1" \
    >"$WORK/verify.log" 2>&1
  local rc=$?
  cat "$WORK/verify.log"
  ((rc == 0)) && grep -q 'Signature verification: ok' "$WORK/verify.log" &&
    grep -q 'Qeva Launcher developers (test)' "$WORK/verify.log" || return 1
  if [[ ${2:-} == timestamped ]]; then
    grep -q 'Timestamp Server Signature verification: ok' "$WORK/verify.log"
  fi
}
refused_by_another_root() {
  ! osslsigncode verify -CAfile "$SIGN/other.pem" -TSA-CAfile "$SIGN/other.pem" -in "$1"
}
# A changed byte in the middle of the program (its code, far from the
# signature at the end), or a changed value in an installer's table (the
# signature covers the streams, not the file's layout).
refused_after_a_change() {
  local copy=$WORK/changed.${1##*.} size
  cp "$1" "$copy"
  if [[ $1 == *.msi ]]; then
    msibuild "$copy" -q "UPDATE \`Property\` SET \`Value\` = '1' WHERE \`Property\` = 'ARPSIZE'" ||
      return 1
  else
    size=$(stat -c %s "$copy")
    printf '\x5a' | dd of="$copy" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
  fi
  ! cmp -s "$1" "$copy" && ! osslsigncode verify -CAfile "$SIGN/ca.pem" -in "$copy"
}
for platform in "${PLATFORMS[@]}"; do
  check "the $platform program is signed and time-stamped" \
    verified "$V1/qeva-launcher-$platform.exe" timestamped
  check "the $platform installer is signed and time-stamped" \
    verified "$V1/qeva-launcher-$VERSION-$platform.msi" timestamped
  check "the $platform program signed from the PKCS#12 file verifies" \
    verified "$V2/qeva-launcher-$platform.exe"
  check "the $platform installer signed from the PKCS#12 file verifies" \
    verified "$V2/qeva-launcher-$NEXT-$platform.msi"
done
check "another root does not vouch for the signature" \
  refused_by_another_root "$V1/qeva-launcher-win32.exe"
check "a changed byte breaks the program's signature" \
  refused_after_a_change "$V1/qeva-launcher-win32.exe"
check "a changed table value breaks the installer's signature" \
  refused_after_a_change "$V1/qeva-launcher-$VERSION-win32.msi"

# --- installing under wine ----------------------------------------------------
CHILD=$WIN_BUILD/tests/child/qeva_launch_child.exe
PUBLISH=$TOOL_BUILD/tools/qeva-publish
[[ -f $CHILD ]] || cmake --build "$WIN_BUILD" -j "${QEVA_JOBS:-2}" --target qeva_launch_child \
  >"$WORK/child-build.log" 2>&1
build_programs linux-release "$TOOL_BUILD" tools/qeva-publish >"$WORK/publish-build.log" 2>&1
if [[ ! -f $CHILD || ! -x $PUBLISH || ! -f $V1/qeva-launcher-$VERSION-win64.msi ||
  ! -f $V2/qeva-launcher-$NEXT-win64.msi ]]; then
  check "the installers, the test application and qeva-publish are there" false
  summary
  exit 1
fi

export WINEPREFIX=$PREFIX
WINE=("$ROOT/scripts/wine-run" "$PREFIX")
check "a scratch wine prefix boots" "${WINE[@]}"
# value, value_is, key_exists, entries_for, gone_below, registration_table
source "$ROOT/scripts/lib/wine-registry.bash"
# Its log and settings stay in the scratch folder.
XDG_CACHE_HOME=$WORK/openbox XDG_CONFIG_HOME=$WORK/openbox openbox --sm-disable \
  >"$WORK/openbox.log" 2>&1 &
PIDS+=($!)

USER_DIR=$PREFIX/drive_c/users/$(id -un)
WIN_USER_DIR="C:\\users\\$(id -un)"
CACHE=$USER_DIR/AppData/Local/QevaLauncher
winpath() { "${WINE[@]}" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
run_msiexec() { "${WINE[@]}" msiexec "$@" /qn; }
product_code() { msiinfo export "$1" Property | sed -n 's/^ProductCode\t//p' | tr -d '\r'; }
upgrade_code() { msiinfo export "$1" Property | sed -n 's/^UpgradeCode\t//p' | tr -d '\r'; }
# The packed form Windows Installer keeps a GUID in below its keys.
packed() {
  local g=${1//[\{\}-]/} out i
  out=$(rev <<<"${g:0:8}")$(rev <<<"${g:8:4}")$(rev <<<"${g:12:4}")
  for ((i = 16; i < 32; i += 2)); do out+=${g:i+1:1}${g:i:1}; done
  echo "$out"
}

# The launch site: the test application, whose "args=" action writes the
# arguments it got into the marker.
mkdir -p "$WORK/site/files/bin"
cp "$CHILD" "$WORK/site/files/bin/child.exe"
"$PUBLISH" serve --key "$WIN_BUILD/development-key/qeva-dev-private.pem" --dir "$WORK/site" \
  --port 0 >"$WORK/serve.log" 2>&1 &
PIDS+=($!)
if ! BASE=$(served_base "$WORK/serve.log" "${PIDS[-1]}"); then
  check "qeva-publish serve answers on 127.0.0.1" false
  summary
  exit 1
fi
child_descriptor "$WORK/site" "$BASE" qeva-msi
LINK=${BASE/http:/qeva-launcher:}/launch.qeva.xml

# Launchers running in our prefix (processes of other prefixes aside).
launchers_running() {
  local pid
  for pid in $(pgrep -f 'qeva-launcher\.exe'); do
    grep -qzxF "WINEPREFIX=$PREFIX" "/proc/$pid/environ" 2>/dev/null && return 0
  done
  return 1
}
# Waits for the marker of the started application and for the launcher to
# end, which it does by itself a second after the start (an installer must
# not meet it still running).
launch_ran() {
  local _
  for _ in $(seq 300); do
    [[ -s $CACHE/qeva-msi/started.txt ]] && break
    sleep 0.1
  done
  for _ in $(seq 200); do
    launchers_running || break
    sleep 0.1
  done
  grep -q '^args=' "$CACHE/qeva-msi/started.txt" || { echo "no marker in $CACHE/qeva-msi"; return 1; }
  ! launchers_running || { echo "the launcher did not end"; return 1; }
}
open_link_runs_the_launch() {
  rm -rf "$CACHE/qeva-msi"
  "${WINE[@]}" start "$LINK" || return 1
  launch_ran
}
# What the shell runs for a link, run by hand: the command registered below
# ROOT, its "%1" the link. Wine's shell reads the machine's classes only, in
# its own 64-bit view (its HKEY_CLASSES_ROOT neither merges the user's
# classes nor shares the 32-bit view's, as Windows does), so a per-user or
# 32-bit registration is followed this way.
registered_command_runs_the_launch() { # ROOT
  local command program
  command=$(value "$1\\qeva-launcher\\shell\\open\\command")
  [[ $command == \"*\"\ \"%1\" ]] || { echo "not a command with \"%1\": $command"; return 1; }
  program=${command#\"}
  program=${program%%\"*}
  rm -rf "$CACHE/qeva-msi"
  "${WINE[@]}" "$program" "$LINK" &
  launch_ran
}

# Whether this wine runs 32-bit programs at all.
runs_32_bit() {
  local out
  out=$("${WINE[@]}" "$V1/qeva-launcher-win32.exe" --version 2>/dev/null | tr -d '\r' | head -n1)
  [[ $out == "Qeva Launcher v$VERSION for win32" ]]
}

# The uninstall entry of the product CODE, in either root of the view (wine
# keeps a per-user product's entry under HKLM too). Once in a while wine's
# msiexec has returned, and its uninstaller already lists the product,
# before "reg query" finds the key: it is given a few seconds. When it never
# comes, the entries that are there are shown.
arp_key_now() {
  local root
  for root in HKCU HKLM; do
    ARP_KEY=$root'\Software\Microsoft\Windows\CurrentVersion\Uninstall\'$1
    key_exists "$ARP_KEY" && return 0
  done
  return 1
}
arp_key() { # CODE
  local root ARP_KEY
  if wait_until 20 arp_key_now "$1"; then
    echo "$ARP_KEY"
    return 0
  fi
  for root in HKCU HKLM; do
    reg_query $root'\Software\Microsoft\Windows\CurrentVersion\Uninstall' >&2
  done
  return 1
}
# The installed size as scripts/package gives it to the entry, in KiB.
installed_kb() {
  du -k --apparent-size -c "$1/qeva-launcher.exe" "$1/licences" | tail -n 1 | cut -f1
}
# One "Apps and features" entry (wine's uninstaller lists them), of product
# CODE and VERSION, with our name, publisher (the program's CompanyName),
# size and icon (the installer's icon, kept by Windows Installer).
one_entry() { # CODE VERSION SCOPE PROGRAM
  local code=$1 version=$2 scope=$3 program=$4 key icon listed company
  listed=$("${WINE[@]}" uninstaller --list 2>/dev/null | tr -d '\r')
  echo "$listed"
  [[ $(grep -c '|||Qeva Launcher$' <<<"$listed") == 1 ]] || { echo "not one entry"; return 1; }
  grep -qxF "$code|||Qeva Launcher" <<<"$listed" || { echo "not $code"; return 1; }
  key=$(arp_key "$code") || { echo "no uninstall key for $code"; return 1; }
  company=$(strings -el "$program" | grep -A1 -x CompanyName | tail -n 1)
  value_is "$key" DisplayName "Qeva Launcher" &&
    value_is "$key" DisplayVersion "$version" &&
    value_is "$key" Publisher "$company" &&
    [[ $company == "Qeva Launcher developers" ]] &&
    value_is "$key" Size "$(installed_kb "$(dirname "$program")")" || return 1
  if [[ $scope == user ]]; then
    key='HKCU\Software\Microsoft\Installer\Products\'$(packed "$code")
  else
    key='HKLM\Software\Classes\Installer\Products\'$(packed "$code")
  fi
  # Windows Installer keeps its own records in the system's native view.
  local REG_VIEW=(/reg:64)
  icon=$(value "$key" ProductIcon)
  echo "icon: $icon"
  [[ -n $icon ]] && cmp "$(winpath "$icon")" "$ICO"
}

# Nothing of ours anywhere in the prefix: no file or folder named after the
# product or its codes (the user's cache of applications aside), no cached
# installer, and no registry key or value that names them.
nothing_left() {
  local pattern=$1 found
  found=$(cd "$PREFIX/drive_c" && find . -path "./users/*/AppData/Local/QevaLauncher" -prune -o \
    -print | grep -i -E "$pattern")
  [[ -z $found ]] || { echo "files: $found"; return 1; }
  found=$(find "$PREFIX/drive_c/windows/Installer" -mindepth 1 2>/dev/null)
  [[ -z $found ]] || { echo "cached: $found"; return 1; }
  local hive
  for hive in HKCU HKLM; do
    export_hive "$hive" || return 1
    found=$(iconv -f UTF-16 -t UTF-8 "$WORK/$hive.reg" | tr -d '\r' | grep -i -E "$pattern")
    [[ -z $found ]] || { echo "$hive: $found"; return 1; }
  done
}
winepath_w() { "${WINE[@]}" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# export_hive HIVE: the hive as $WORK/HIVE.reg. On a loaded machine wine's
# "reg export" (or the path conversion before it) has failed once in a
# while with nothing wrong in the registry: it is tried three times.
export_hive() {
  local hive=$1 try path
  for try in 1 2 3; do
    rm -f "$WORK/$hive.reg"
    path=$(winepath_w "$WORK/$hive.reg")
    [[ -n $path ]] && "${WINE[@]}" reg export "$hive" "$path" /y >/dev/null 2>&1 &&
      [[ -s $WORK/$hive.reg ]] && return 0
  done
  echo "reg export $hive failed $try times"
  return 1
}

# The installer's table against the program's own: the program removes the
# installer's entries, a repair puts them back as they were, and the
# program's own registration writes exactly them.
program_unregisters() { # EXE ROOT
  registration_table "$2" >"$WORK/installed.txt"
  [[ -s $WORK/installed.txt ]] && "${WINE[@]}" "$1" /UNREGSERVER && gone_below "$2"
}
repair_restores() { # MSI ROOT PROPS...
  local msi=$1 root=$2
  shift 2
  run_msiexec /i "$(winepath_w "$msi")" REINSTALL=ALL REINSTALLMODE=omus "$@" &&
    registration_table "$root" >"$WORK/repaired.txt" &&
    diff "$WORK/installed.txt" "$WORK/repaired.txt"
}
program_writes_the_same() { # EXE ROOT SWITCH
  "${WINE[@]}" "$1" /UNREGSERVER && "${WINE[@]}" "$1" "$3" &&
    registration_table "$2" >"$WORK/program.txt" &&
    diff "$WORK/installed.txt" "$WORK/program.txt"
}

# The window of the installed program after a failed run (it stays open
# with its log unfolded), under openbox, with the icon in its title bar.
screenshot() { # EXE
  local _ id
  "${WINE[@]}" "$1" "${BASE/http:/qeva-launcher:}/missing.qeva.xml" >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do
    id=$(xwininfo -root -tree 2>/dev/null | awk '/"Qeva Launcher"/ {print $1; exit}')
    [[ -n $id ]] && xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable' &&
      xwininfo -id "$id" | grep -q 'Height: 280' && break
    sleep 0.1
  done
  [[ -n $id ]] || { echo "no window"; return 1; }
  sleep 1
  rm -rf "$SHOTS"
  mkdir -p "$SHOTS"
  import -window root "$SHOTS/screen.png" &&
    import -frame -window "$id" "$SHOTS/window-icon.png" || return 1
  # The title bar's left end, where openbox draws the window's icon: the
  # icon's blue shows there, the theme's title bar has none so deep.
  local x y blue
  x=$(xwininfo -id "$id" | sed -n 's/.*Absolute upper-left X: *//p')
  y=$(xwininfo -id "$id" | sed -n 's/.*Absolute upper-left Y: *//p')
  convert "$SHOTS/screen.png" -crop "40x30+$((x - 4))+$((y - 30))" +repage \
    "$WORK/title-left.png" || return 1
  blue=$(convert "$WORK/title-left.png" -depth 8 txt:- |
    sed -n 's/^[0-9]*,[0-9]*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' |
    awk '$1 < 90 && $2 < 160 && $3 > 190 {n++} END {print n + 0}')
  echo "deep blue pixels at the title bar's left end: $blue"
  "${WINE[@]}" taskkill /f /im qeva-launcher.exe >/dev/null 2>&1
  ((blue >= 20))
}

ICO=
RUNS_32=0
no_handler() { gone_below 'HKCU\Software\Classes' && gone_below 'HKLM\Software\Classes'; }
check "the fresh prefix names no handler" no_handler
if runs_32_bit; then
  RUNS_32=1
else
  echo "note: this wine runs no 32-bit programs (no wine32): the 32-bit installers are checked"
  echo "      without starting their program; the 64-bit ones run it"
fi

# cycle PLATFORM SCOPE: install, check, upgrade and uninstall one installer.
cycle() {
  local platform=$1 scope=$2 props=() root dir win runs=1 switch
  local v1=$V1/qeva-launcher-$VERSION-$platform.msi v2=$V2/qeva-launcher-$NEXT-$platform.msi
  local label="$platform, per $scope"
  local code1 code2 pattern
  code1=$(product_code "$v1")
  code2=$(product_code "$v2")
  pattern="qeva|${code1//[\{\}]/}|${code2//[\{\}]/}|$(packed "$code1")|$(packed "$code2")"
  pattern+="|$(packed "$(upgrade_code "$v1")")"
  if [[ $platform == win32 ]]; then
    REG_VIEW=(/reg:32)
    ((RUNS_32)) || runs=0
    ICO=$ROOT/build/mingw-i686/icon/qeva-launcher.ico
  else
    REG_VIEW=(/reg:64)
    ICO=$ROOT/build/mingw-x86_64/icon/qeva-launcher.ico
  fi
  if [[ $scope == machine ]]; then
    props=(ALLUSERS=1)
    root='HKLM\Software\Classes'
    switch=/REGSERVER
    if [[ $platform == win32 ]]; then
      win='C:\Program Files (x86)\Qeva Launcher'
    else
      win='C:\Program Files\Qeva Launcher'
    fi
  else
    root='HKCU\Software\Classes'
    switch=/REGUSER
    win="$WIN_USER_DIR\\AppData\\Local\\Programs\\Qeva Launcher"
  fi
  dir=$(winpath "$win")
  local exe="$win\\qeva-launcher.exe"

  check "$label: msiexec /i installs $(basename "$v1") silently" \
    run_msiexec /i "$(winepath_w "$v1")" "${props[@]}"
  check "$label: the program is in $win, the signed one of the archive" \
    cmp "$dir/qeva-launcher.exe" "$V1/qeva-launcher-$platform.exe"
  check "$label: the licences are beside it" test -s "$dir/licences/curl.txt"
  check "$label: both schemes and the file type name it" entries_for "$root" "$exe"
  check "$label: one 'Apps and features' entry with name, version, publisher, size and icon" \
    one_entry "$code1" "$VERSION" "$scope" "$dir/qeva-launcher.exe"
  if ((runs)); then
    check "$label: the program's /UNREGSERVER removes the installer's entries" \
      program_unregisters "$exe" "$root"
    check "$label: a repair puts them back as they were" repair_restores "$v1" "$root" "${props[@]}"
    check "$label: the program's own $switch writes exactly the installer's entries" \
      program_writes_the_same "$exe" "$root" "$switch"
    if [[ $scope == machine && $platform == win64 ]]; then
      check "$label: the shell's start of a qeva-launcher:// link runs the launch" \
        open_link_runs_the_launch
    else
      check "$label: the command registered for qeva-launcher:// links runs the launch" \
        registered_command_runs_the_launch "$root"
    fi
    if [[ $scope == user && $platform == win64 ]]; then
      check "$label: a screenshot shows the icon in the window's title bar" screenshot "$exe"
    fi
  fi
  check "$label: version $NEXT installs over it" \
    run_msiexec /i "$(winepath_w "$v2")" "${props[@]}"
  check "$label: still one entry, now of version $NEXT" \
    one_entry "$code2" "$NEXT" "$scope" "$dir/qeva-launcher.exe"
  check "$label: the registration still names the program" entries_for "$root" "$exe"
  if ((runs)); then
    if [[ $scope == machine && $platform == win64 ]]; then
      check "$label: a link still runs the launch after the upgrade" open_link_runs_the_launch
    else
      check "$label: a link still runs the launch after the upgrade" \
        registered_command_runs_the_launch "$root"
    fi
  fi
  check "$label: msiexec /x uninstalls it silently" \
    run_msiexec /x "$(winepath_w "$v2")" "${props[@]}"
  check "$label: no file, folder or registry value of ours is left" nothing_left "$pattern"
  if ((runs)); then
    check "$label: the user's cache of applications stays" test -s "$CACHE/qeva-msi/started.txt"
  fi
}

for scope in user machine; do
  for platform in "${PLATFORMS[@]}"; do
    cycle "$platform" "$scope"
  done
done

summary
