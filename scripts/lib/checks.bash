# Shared by the extra checks (source it): counting checks and the closing
# "N passed, N failed" line (the caller sets WORK to a scratch directory), a
# scratch desktop user, the address of a started "qeva-publish serve" and
# the descriptor of a launch of the Windows test application.
passed=0
failed=0

# check NAME COMMAND...: passes when COMMAND succeeds; on failure shows the
# end of its output.
check() {
  local name=$1
  shift
  if "$@" >"$WORK/out" 2>&1; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    tail -n 40 "$WORK/out"
  fi
}

# The closing line; the exit status says whether all passed.
summary() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

# scratch_user DIR: a fresh user whose desktop files all live below DIR (home
# DIR/home, cache LOCALAPPDATA=DIR/cache); no desktop environment is named, so
# the xdg tools take their generic way.
scratch_user() {
  export HOME=$1/home
  export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config
  export XDG_CACHE_HOME=$HOME/.cache XDG_DATA_DIRS=/usr/local/share:/usr/share
  export XDG_CONFIG_DIRS=/etc/xdg LOCALAPPDATA=$1/cache
  unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID \
    XDG_SESSION_DESKTOP BROWSER DISPLAY WAYLAND_DISPLAY
  mkdir -p "$HOME"
}

# served_base LOG PID: the address "qeva-publish serve" (process PID, output
# in LOG) says it serves at, without the closing slash, once it says so (at
# most 10 s); fails with the log on stderr when it never does.
served_base() {
  local log=$1 pid=$2 base _
  for _ in $(seq 100); do
    grep -q '^Serving ' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  base=$(sed -n 's/^Serving .* at \(http:[^ ]*\)\/$/\1/p' "$log")
  [[ -n $base ]] || { cat "$log" >&2; return 1; }
  echo "$base"
}

# child_descriptor SITE BASE APP: SITE/launch.xml for SITE/files/bin/child.exe
# (the Windows test application, served below BASE/files), installed in
# ${cacheDir}/APP and started with "args=${baseDir}/started.txt": its
# "args=" action writes the arguments it got into that marker.
child_descriptor() {
  local site=$1 base=$2 app=$3 child=$1/files/bin/child.exe
  cat >"$site/launch.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<qeva-launch-descriptor version="1.0" app="$app" platform="win64" base="$base/files" destination="\${cacheDir}/$app">
  <file name="bin/child.exe" size="$(stat -c %s "$child")" sha1="$(sha1sum "$child" | cut -d' ' -f1)"/>
  <launch path="/bin/child.exe"/>
  <arg value="args=\${baseDir}/started.txt"/>
</qeva-launch-descriptor>
XML
}

# release_programs BUILD TARGET...: builds the targets in BUILD (the
# linux-release preset, configured when new) unless their programs are there
# already; TARGET is the program's path below BUILD, and its name the
# target's. False when one is still missing.
release_programs() {
  local build=$1 path missing=()
  shift
  for path in "$@"; do [[ -x $build/$path ]] || missing+=("$(basename "$path")"); done
  if ((${#missing[@]})); then
    { [[ -f $build/CMakeCache.txt ]] || cmake --preset linux-release -B "$build"; } &&
      cmake --build "$build" -j "${QEVA_JOBS:-2}" --target "${missing[@]}"
  fi
  for path in "$@"; do [[ -x $build/$path ]] || return 1; done
}
