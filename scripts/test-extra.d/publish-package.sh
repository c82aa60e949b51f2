#!/usr/bin/env bash
# A package made by the publisher's tool, run by the launcher: qeva-publish
# descriptor --key and pack, then the launcher on the .qeva-package (the
# application starts); a copy whose member was changed afterwards fails with
# the hash line. With a Windows build present (QEVA_WINE_BUILD, default
# build/mingw-x86_64), the same package made with that build's key runs
# under wine too.
# Uses build/linux-release (or QEVA_PUBLISH_BUILD), building what it needs
# there when missing. Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WINE_BUILD=${QEVA_WINE_BUILD:-$ROOT/build/mingw-x86_64}
source "$ROOT/scripts/lib/checks.bash"
publish_build tools/qeva-publish src/app/qeva-launcher tools/demo-app/qeva-demo-app

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAILED: $1"
  [[ -f $WORK/out ]] && tail -n 20 "$WORK/out"
}

# The application's directory, with names a publisher may well use.
mkdir -p "$WORK/app/bin" "$WORK/app/Données & co"
cp "$APP" "$WORK/app/bin/qeva-demo-app"
printf 'read me\n' >"$WORK/app/Données & co/l'été.txt"
printf 'hi\n' >"$WORK/app/Données & co/say \"hi\".txt"
head -c 200000 /dev/urandom >"$WORK/app/data.bin"

# make_package KEY PLATFORM LAUNCH-PATH OUTPUT DESTINATION: descriptor and
# package.
make_package() {
  "$TOOL" descriptor --dir "$WORK/app" --base http://127.0.0.1:1/unused --app "demo app" \
    --destination "$5" --platform "$2" --launch "$3" --arg --marker --arg '${baseDir}/started.txt' \
    --arg --seconds --arg 2 --arg sleep=1500 --key "$1" -o "$WORK/launch.xml" &&
    "$TOOL" pack --descriptor "$WORK/launch.xml" --dir "$WORK/app" -o "$4"
}

# A copy of the package with one member's bytes changed, its size kept.
tamper() {
  python3 - "$1" "$2" data.bin <<'PY'
import sys, zipfile
source, target, member = sys.argv[1:4]
with zipfile.ZipFile(source) as zin, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zout:
    for info in zin.infolist():
        data = zin.read(info)
        if info.filename == member:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        zout.writestr(info, data)
PY
}

# The launcher natively.
if make_package "$BUILD/development-key/qeva-dev-private.pem" linux64 bin/qeva-demo-app \
  "$WORK/demo.qeva-package" '${cacheDir}/demo' >"$WORK/out" 2>&1; then
  pass
else
  fail "descriptor and pack"
fi
HOME_DIR=$WORK/home
MARKER=$HOME_DIR/QevaLauncher/demo/started.txt
if LOCALAPPDATA=$HOME_DIR "$LAUNCHER" "$WORK/demo.qeva-package" >"$WORK/out" 2>&1 &&
  grep -q '^Done\.' "$WORK/out" && [[ -s $MARKER ]] &&
  cmp -s "$WORK/app/data.bin" "$HOME_DIR/QevaLauncher/demo/data.bin"; then
  pass
else
  fail "the launcher runs the package"
fi
tamper "$WORK/demo.qeva-package" "$WORK/changed.qeva-package"
if ! LOCALAPPDATA=$WORK/home2 "$LAUNCHER" "$WORK/changed.qeva-package" >"$WORK/out" 2>&1 &&
  grep -q '\^ FAILED: New fetched file hash does not match\.' "$WORK/out" &&
  [[ ! -e $WORK/home2/QevaLauncher/demo/started.txt ]]; then
  pass
else
  fail "a changed member fails with the hash line"
fi
# Signed with the P-256 key alone: packed and run the same.
if make_package "$BUILD/development-key/qeva-dev-ec-private.pem" linux64 bin/qeva-demo-app \
  "$WORK/ec.qeva-package" '${cacheDir}/demo' >"$WORK/out" 2>&1 &&
  LOCALAPPDATA=$WORK/home3 "$LAUNCHER" "$WORK/ec.qeva-package" >"$WORK/out" 2>&1 &&
  grep -q '^Done\.' "$WORK/out" && [[ -s $WORK/home3/QevaLauncher/demo/started.txt ]]; then
  pass
else
  fail "a package of a P-256-only descriptor runs"
fi

# The Windows build under wine, when there is one.
WINE_LAUNCHER=$WINE_BUILD/src/app/qeva-launcher.exe
WINE_APP=$WINE_BUILD/tests/child/qeva_launch_child.exe
if [[ -f $WINE_LAUNCHER && -f $WINE_APP && -f $WINE_BUILD/development-key/qeva-dev-private.pem ]]; then
  rm -f "$WORK/app/bin/qeva-demo-app"
  cp "$WINE_APP" "$WORK/app/bin/child.exe"
  # Windows cannot hold a double quote in a name: the tool says so.
  windows_package() {
    make_package "$WINE_BUILD/development-key/qeva-dev-private.pem" win64 bin/child.exe \
      "$WORK/win.qeva-package" "Z:${WORK//\//\\}\\winapp" >"$WORK/out" 2>&1
  }
  if ! windows_package && grep -q 'Windows does not allow' "$WORK/out"; then
    pass
  else
    fail "a name Windows cannot hold is refused for Windows"
  fi
  rm -f "$WORK/app/Données & co/say \"hi\".txt"
  if windows_package; then
    pass
  else
    fail "descriptor and pack for Windows"
  fi
  tamper "$WORK/win.qeva-package" "$WORK/win-changed.qeva-package"
  WINEPREFIX_DIR=$WINE_BUILD/wineprefix
  xvfb-run -a "$ROOT/scripts/wine-run" "$WINEPREFIX_DIR" >/dev/null 2>&1
  # run_wine PACKAGE: the Windows launcher in the terminal view, into a
  # fresh destination below the scratch directory (wine maps "/" to Z:).
  run_wine() {
    rm -rf "$WORK/winapp"
    xvfb-run -a "$ROOT/scripts/wine-run" "$WINEPREFIX_DIR" "$WINE_LAUNCHER" --console \
      "Z:${1//\//\\}"
  }
  if run_wine "$WORK/win.qeva-package" >"$WORK/out" 2>&1 && grep -q '^Done\.' "$WORK/out"; then
    pass
  else
    fail "the Windows launcher runs the package under wine"
  fi
  if ! run_wine "$WORK/win-changed.qeva-package" >"$WORK/out" 2>&1 &&
    grep -q '\^ FAILED: New fetched file hash does not match\.' "$WORK/out"; then
    pass
  else
    fail "under wine, a changed member fails with the hash line"
  fi
else
  echo "publish-package: no Windows build in $WINE_BUILD; the wine runs are skipped"
fi

summary
