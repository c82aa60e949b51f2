#!/usr/bin/env bash
# docs/publishing.md as a publisher follows it: every ```sh block of the
# guide runs, in the order written, in one fresh scratch folder (with the
# project's checkout linked there as qeva/ and qeva-publish on the PATH), and
# the launcher that the guide builds with the publisher's own key then
# starts what each step published: the first publication through serve, the
# update, the package, and nginx in front of two signers.
#
# The guide's host names are real names here: the whole check runs in a
# network, mount and process namespace of its own, where apps.example.com is
# 127.0.0.1, only loopback exists, and ports 80 and 8080 are free. Every
# server the guide starts ends with the namespace.
#
# Needs unshare (util-linux) and root, or unprivileged user namespaces.
# Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
GUIDE=$ROOT/docs/publishing.md
source "$ROOT/scripts/lib/checks.bash"

if [[ ${1:-} != --inside ]]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/qeva-guide.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  publish_build tools/qeva-publish tools/demo-app/qeva-demo-app
  command -v unshare >/dev/null || cannot_start "unshare is missing (util-linux)"
  namespaces=(--net --mount --pid --fork --mount-proc)
  ((EUID == 0)) || namespaces+=(--map-root-user)
  unshare "${namespaces[@]}" "$0" --inside "$WORK" "$BUILD"
  exit $?
fi

WORK=$2
BUILD=$3
ip link set lo up || cannot_start "cannot bring up loopback in the namespace"
printf '127.0.0.1 localhost apps.example.com\n' >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts || cannot_start "cannot give the namespace its hosts"

PUBLISHER=$WORK/publisher
# nginx's workers run as another user when it is started as root.
chmod 755 "$WORK"
mkdir -p "$PUBLISHER/.bin" "$WORK/blocks"
ln -s "$ROOT" "$PUBLISHER/qeva"
ln -s "$BUILD/tools/qeva-publish" "$PUBLISHER/.bin/qeva-publish"

# The application of the guide: a program, an XML file of its own (served as
# it is, never as a template) and a file large enough for a chunk index.
mkdir -p "$PUBLISHER/app/bin" "$PUBLISHER/app/data"
cp "$BUILD/tools/demo-app/qeva-demo-app" "$PUBLISHER/app/bin/myapp"
printf '<?xml version="1.0"?>\n<settings theme="dark"/>\n' >"$PUBLISHER/app/data/settings.xml"
head -c 3000000 /dev/urandom >"$PUBLISHER/app/data/assets.bin"

# The blocks, one file each; a block of another language is not run, and an
# unmarked fence is an error (it would hide a command from this check).
awk -v dir="$WORK/blocks" '
  /^```/ && !inside {
    inside = 1
    lang = substr($0, 4)
    if (lang == "") { print "unmarked code fence at line " NR > "/dev/stderr"; bad = 1 }
    if (lang == "sh") { n++; out = sprintf("%s/%02d.sh", dir, n) }
    next
  }
  /^```/ && inside { inside = 0; out = ""; next }
  inside && out != "" { print > out }
  END { exit bad }
' "$GUIDE" || cannot_start "the guide has a code block without a language"
mapfile -t BLOCKS < <(find "$WORK/blocks" -name '*.sh' | sort)
((${#BLOCKS[@]} >= 8)) || cannot_start "the guide has only ${#BLOCKS[@]} sh blocks"

# What each block runs with: the publisher's PATH, and "qeva-publish serve"
# started in the background (the guide's reader leaves it running in a
# terminal of its own) once it says where it serves.
cat >"$WORK/prelude.sh" <<'PRELUDE'
set -euo pipefail
export PATH="$PWD/.bin:$PATH"
serve_in_background() {
  local log
  log=$(mktemp "$PWD/.serve.XXXXXX")
  "$@" >"$log" 2>&1 &
  local i
  for i in $(seq 100); do
    grep -qs '^Serving ' "$log" && return 0
    kill -0 $! 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}
PRELUDE

run_block() {
  local block=$1 script
  script=$WORK/run-$(basename "$block")
  {
    cat "$WORK/prelude.sh"
    sed -E 's/^qeva-publish serve /serve_in_background qeva-publish serve /' "$block"
  } >"$script"
  (cd "$PUBLISHER" && bash "$script")
}

# The launcher the guide built, started by a fresh user on LOCATION; the
# application writes its marker when it starts.
LAUNCHER=$PUBLISHER/launcher-linux/src/app/qeva-launcher
USERS=0
launch() {
  local location=$1 user
  USERS=$((USERS + 1))
  user=$WORK/user-$USERS
  rm -f "$WORK/started"
  (scratch_user "$user" && "$LAUNCHER" --console "$location" --marker "$WORK/started" --seconds 0) &&
    [[ -s $WORK/started ]]
}

# launch_again LOCATION: the same user as the last launch.
launch_again() {
  rm -f "$WORK/started"
  (scratch_user "$WORK/user-$USERS" &&
    "$LAUNCHER" --console "$1" --marker "$WORK/started" --seconds 0) &&
    [[ -s $WORK/started ]]
}

# installed NAME: the file NAME of the application as the last user has it.
installed() {
  find "$WORK/user-$USERS" -path "*/myapp/$1" -type f | head -n1
}

settings_unchanged() {
  cmp "$(installed data/settings.xml)" "$PUBLISHER/app/data/settings.xml"
}

fingerprint_listed() {
  local want
  want=$(openssl pkey -pubin -in "$PUBLISHER/keys/qeva-public-key.pem" -outform DER |
    sha256sum | cut -d' ' -f1)
  "$LAUNCHER" --version | grep -qx "Trusted key: P-256 $want"
}

LINK=qeva-launcher://apps.example.com:8080/myapp/launch.qeva.xml
SERVED=0
UPDATED=0
for block in "${BLOCKS[@]}"; do
  text=$(cat "$block")
  name="guide block $(basename "$block" .sh): $(head -n1 "$block" | cut -c1-60)"
  # The update changes the application before its new descriptor is made.
  if grep -q 'myapp/r2' <<<"$text" && ((!UPDATED)); then
    printf 'release two\n' >"$PUBLISHER/app/data/notes.txt"
    printf 'changed' | dd of="$PUBLISHER/app/data/assets.bin" bs=1 seek=1500000 conv=notrunc \
      status=none
    UPDATED=1
  fi
  check "$name" run_block "$block"
  if grep -q 'launcher-linux --target qeva-launcher' <<<"$text"; then
    check "the launcher built with the publisher's key lists its fingerprint" fingerprint_listed
  fi
  if grep -q '^qeva-publish serve .*--port 8080' <<<"$text"; then
    SERVED=1
    check "the first publication starts through serve" launch "$LINK"
    check "the application's own XML file arrives as it is" settings_unchanged
  fi
  if grep -q '^mv next.qeva.xml' <<<"$text" && ((SERVED)); then
    check "the update starts" launch_again "$LINK"
    check "the update's new file is in place" test -s "$(installed data/notes.txt)"
  fi
  if grep -q 'qeva-publish pack ' <<<"$text"; then
    check "the package starts" launch "$PUBLISHER/myapp.qeva-package"
  fi
  if grep -q '^nginx -p' <<<"$text"; then
    check "nginx in front of two signers starts the application" \
      launch qeva-launcher://apps.example.com/myapp/launch.qeva.xml
  fi
done
echo "ran ${#BLOCKS[@]} blocks of ${GUIDE#"$ROOT"/}"
summary
