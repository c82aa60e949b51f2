#!/usr/bin/env bash
# The Debian packages end to end. scripts/package builds them from
# build/linux-release; lintian finds no error in either; then both are
# installed with dpkg in a throwaway mount namespace whose /usr, /etc and /var
# are overlays with their changes in memory, so the triggers of
# desktop-file-utils and shared-mime-info really run and everything vanishes
# with the namespace. There a fresh user (scratch HOME and XDG folders) finds
# the launcher as the handler of qeva-launcher links, /usr/bin/qeva-launcher
# runs a launch served by the installed qeva-publish on 127.0.0.1, and
# purging the packages leaves no file behind. The machine's own files are
# checked untouched at the end. Needs root. Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$ROOT/build/linux-release
OUT=$ROOT/build/package
OVERLAID=(/usr /etc /var)

# check and summary
source "$ROOT/scripts/lib/checks.bash"

# --- inside the namespace ----------------------------------------------------
if [[ ${1:-} == --inside ]]; then
  WORK=$2
  LAUNCHER_DEB=$3
  PUBLISH_DEB=$4
  MEM=$WORK/overlay
  mkdir -p "$MEM"
  mount -t tmpfs qeva-package-test "$MEM" || exit 1
  for dir in "${OVERLAID[@]}"; do
    name=${dir#/}
    mkdir -p "$MEM/$name-orig" "$MEM/$name-upper" "$MEM/$name-work"
    # The directory as it was, with its submounts, to put those back on top
    # and to tell new files from changed ones.
    mount --rbind "$dir" "$MEM/$name-orig" || exit 1
    mount -t overlay overlay \
      -o "lowerdir=$dir,upperdir=$MEM/$name-upper,workdir=$MEM/$name-work" "$dir" || exit 1
    while read -r sub; do
      [[ $sub == "$dir"/* ]] && mount --bind "$MEM/$name-orig${sub#"$dir"}" "$sub"
    done < <(findmnt -rn -o TARGET | sed 's/\\x20/ /g')
  done

  # Files present after the purge that the machine did not have, and
  # changed files that still name the launcher. dpkg's own records and logs
  # are its business.
  leftovers() {
    local dir name f
    for dir in "${OVERLAID[@]}"; do
      name=${dir#/}
      (cd "$MEM/$name-upper" && find . ! -type d -printf '%P\n') | while IFS= read -r f; do
        [[ -e $MEM/$name-orig/$f || -L $MEM/$name-orig/$f ]] || echo "new: $dir/$f"
      done
      grep -rIl -e qeva-launcher -e qeva-publish "$MEM/$name-upper" 2>/dev/null |
        sed "s|^$MEM/$name-upper|changed: $dir|"
    done | grep -v -E '^(new|changed): /var/(lib/dpkg|log|cache)/'
  }
  nothing_left() {
    local left
    left=$(leftovers)
    [[ -z $left ]] || { echo "$left"; return 1; }
  }

  # A fresh user: nothing of theirs names a handler.
  scratch_user "$WORK"
  # Both link schemes: qeva-launcher:// and, for a server reached over TLS,
  # qeva-launcher-s://.
  default_handler() { xdg-mime query default "x-scheme-handler/$1" 2>/dev/null; }
  is_default() {
    [[ $(default_handler qeva-launcher) == qeva-launcher.desktop &&
      $(default_handler qeva-launcher-s) == qeva-launcher.desktop ]]
  }
  no_default() { [[ -z $(default_handler qeva-launcher)$(default_handler qeva-launcher-s) ]]; }
  exec_line() {
    grep -qxF 'Exec=/usr/bin/qeva-launcher %u' /usr/share/applications/qeva-launcher.desktop &&
      grep -qxF 'MimeType=x-scheme-handler/qeva-launcher;x-scheme-handler/qeva-launcher-s;application/x-qeva-launcher;' \
        /usr/share/applications/qeva-launcher.desktop
  }
  indexed() {
    grep -q '^x-scheme-handler/qeva-launcher=.*qeva-launcher.desktop' \
      /usr/share/applications/mimeinfo.cache &&
      grep -q '^x-scheme-handler/qeva-launcher-s=.*qeva-launcher.desktop' \
        /usr/share/applications/mimeinfo.cache &&
      grep -q ':application/x-qeva-launcher:\*\.qeva-launcher' /usr/share/mime/globs2
  }
  # The icon in the hicolor theme at each size, and the drawing itself, under
  # the name the entry and the window give.
  icon_installed() {
    local size
    grep -qxF 'Icon=qeva-launcher' /usr/share/applications/qeva-launcher.desktop || return 1
    for size in 16 22 24 32 48 64 128 256; do
      file -b "/usr/share/icons/hicolor/${size}x$size/apps/qeva-launcher.png" |
        grep -qF "PNG image data, $size x $size," || { echo "no $size px icon"; return 1; }
    done
    grep -q '<svg' /usr/share/icons/hicolor/scalable/apps/qeva-launcher.svg
  }
  manpage_from_help() {
    zcat /usr/share/man/man1/qeva-launcher.1.gz | grep -q 'REGUSER' &&
      zcat /usr/share/man/man1/qeva-publish.1.gz | grep -q 'keygen'
  }

  # The demo application behind the installed launch server.
  SERVER=
  stop_server() { [[ -n $SERVER ]] && { kill "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null; }; }
  trap stop_server EXIT
  mkdir -p "$WORK/site/files/bin"
  cp "$BUILD/tools/demo-app/qeva-demo-app" "$WORK/site/files/bin/"
  launch() {
    /usr/bin/qeva-publish serve --key "$BUILD/development-key/qeva-dev-private.pem" \
      --dir "$WORK/site" --port 0 >"$WORK/serve.log" 2>&1 &
    SERVER=$!
    local base
    base=$(served_base "$WORK/serve.log" "$SERVER") || return 1
    /usr/bin/qeva-publish descriptor --dir "$WORK/site/files" --base "$base/files" \
      --app qeva-demo --destination '${cacheDir}/demo' --launch /bin/qeva-demo-app \
      --arg --marker --arg '${baseDir}/started.txt' -o "$WORK/site/launch.qeva.xml" || return 1
    /usr/bin/qeva-launcher --console "${base/http:/qeva-launcher:}/launch.qeva.xml" || return 1
    local marker=$LOCALAPPDATA/QevaLauncher/demo/started.txt
    wait_until 100 test -s "$marker" && return 0
    echo "no marker $marker"
    return 1
  }

  check "nothing names a handler before the install" no_default
  check "dpkg installs both packages" dpkg -i "$LAUNCHER_DEB" "$PUBLISH_DEB"
  check "the program is /usr/bin/qeva-launcher" test -x /usr/bin/qeva-launcher
  check "the window module is beside the program" test -f /usr/bin/qeva-launcher-gtk.so
  check "the system-wide entry runs it, for both schemes and the file type" exec_line
  check "the icon is in the hicolor theme at every size, and the entry names it" icon_installed
  check "the entry passes desktop-file-validate" \
    desktop-file-validate /usr/share/applications/qeva-launcher.desktop
  check "the triggers indexed the entry and the MIME type" indexed
  check "the man pages come from --help" manpage_from_help
  check "a fresh user's xdg-mime names the launcher" is_default
  check "/usr/bin/qeva-launcher runs a launch from the installed server" launch
  stop_server
  SERVER=
  check "dpkg purges both packages" dpkg --purge qeva-launcher qeva-publish
  check "no handler is named after the purge" no_default
  check "the purge leaves no file behind" nothing_left
  # Told on standard output: a file written here could land in an overlay.
  echo "inside: $passed $failed"
  exit 0
fi

# --- outside ------------------------------------------------------------------
# Under /tmp whatever TMPDIR says: a scratch folder inside an overlaid
# directory would vanish under its overlay.
WORK=$(mktemp -d -p /tmp qeva-package-deb.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

if [[ $(id -u) -ne 0 ]]; then
  echo "needs root (dpkg in a private mount namespace)"
  echo "0 passed, 1 failed"
  exit 1
fi

check "scripts/package builds the two packages" "$ROOT/scripts/package" deb
# The demo's tree trusts its development keys, whatever a packaging run did.
check "build/linux-release keeps no publisher key after scripts/package" \
  grep -qx 'QEVA_PUBLIC_KEY:STRING=' "$BUILD/CMakeCache.txt"
# The application the launch starts.
build_programs linux-release "$BUILD" tools/demo-app/qeva-demo-app >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
LAUNCHER_DEB=$OUT/qeva-launcher_${version}_amd64.deb
PUBLISH_DEB=$OUT/qeva-publish_${version}_amd64.deb
if [[ ! -f $LAUNCHER_DEB || ! -f $PUBLISH_DEB ]]; then
  check "both packages are in ${OUT#"$ROOT"/}" false
  summary
  exit 1
fi
for deb in "$LAUNCHER_DEB" "$PUBLISH_DEB"; do
  if command -v lintian >/dev/null; then
    check "lintian finds no error in ${deb##*/}" lintian --fail-on error "$deb"
    sed 's/^/  /' "$WORK/out"
  else
    check "lintian is installed (scripts/install-deps)" false
  fi
done
check "the Depends field came from dpkg-shlibdeps, for the window module too" \
  bash -c "dpkg-deb -f '$LAUNCHER_DEB' Depends | grep 'libcurl4' | grep -q 'libgtk-3-0'"

# The machine's view before, to prove it unchanged after.
machine_state() {
  dpkg-query -W -f='${Package} ${Status}\n' | sort
  ls -la /usr/bin /usr/share/applications /usr/share/mime/packages /usr/share/man/man1 2>/dev/null
}
machine_state >"$WORK/before"
if unshare -m --propagation private true 2>/dev/null; then
  unshare -m --propagation private bash "${BASH_SOURCE[0]}" --inside "$WORK" \
    "$LAUNCHER_DEB" "$PUBLISH_DEB" | tee "$WORK/inside.log"
  read -r p f < <(sed -n 's/^inside: //p' "$WORK/inside.log")
  [[ -n ${f:-} ]] || { p=0; f=1; }
  passed=$((passed + p))
  failed=$((failed + f))
else
  check "a private mount namespace can be made (unshare -m)" false
fi
machine_state >"$WORK/after"
check "the machine's packages and files are as before" cmp "$WORK/before" "$WORK/after"

summary
