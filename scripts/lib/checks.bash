# Shared by the extra checks and the benchmarks (source it): counting checks
# and the closing "N passed, N failed" line (the caller sets WORK to a scratch
# directory), a scratch desktop user, the programs built when missing, a
# private X server, the address of a started "qeva-publish serve" and the
# descriptor of a launch of the Windows test application.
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

# check_exit NAME CODE COMMAND...: passes when COMMAND ends with exit code
# CODE; on failure shows its output.
check_exit() {
  local name=$1 expected=$2 rc
  shift 2
  "$@" >"$WORK/out" 2>&1
  rc=$?
  if ((rc == expected)); then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name (exit $rc, expected $expected)"
    cat "$WORK/out"
  fi
}

# The closing line; the exit status says whether all passed.
summary() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

# publish_build PATH...: the tree the publisher's checks use, BUILD
# (QEVA_PUBLISH_BUILD, else build/linux-release), with the programs at PATH
# built when missing; TOOL, LAUNCHER and APP name the publisher's tool, the
# launcher and the demo application there. A program that cannot be built
# ends the check (cannot_start).
publish_build() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  BUILD=${QEVA_PUBLISH_BUILD:-$root/build/linux-release}
  TOOL=$BUILD/tools/qeva-publish
  LAUNCHER=$BUILD/src/app/qeva-launcher
  APP=$BUILD/tools/demo-app/qeva-demo-app
  build_programs linux-release "$BUILD" "$@" || cannot_start "could not be built in $BUILD: $*"
}

# cannot_start REASON: ends a check that cannot run at all, as one failure.
cannot_start() {
  echo "$1"
  echo "0 passed, 1 failed"
  exit 1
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

# wait_until TRIES COMMAND...: runs COMMAND every 0.1 s until it succeeds, at
# most TRIES times; false when it never did.
wait_until() {
  local tries=$1 _
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# serve_settled LOG PID: the server said where it serves, or it is gone.
serve_settled() {
  grep -qs '^Serving ' "$1" || ! kill -0 "$2" 2>/dev/null
}

# served_base LOG PID: the address "qeva-publish serve" (process PID, output
# in LOG) says it serves at, without the closing slash, once it says so (at
# most 10 s); fails with the log on stderr when it never does.
served_base() {
  local log=$1 pid=$2 base
  wait_until 100 serve_settled "$log" "$pid"
  base=$(sed -n 's/^Serving .* at \(https\{0,1\}:[^ ]*\)\/$/\1/p' "$log")
  [[ -n $base ]] || { cat "$log" >&2; return 1; }
  echo "$base"
}

# child_descriptor SITE BASE APP: SITE/launch.qeva.xml for SITE/files/bin/child.exe
# (the Windows test application, served below BASE/files), installed in
# ${cacheDir}/APP and started with "args=${baseDir}/started.txt": its
# "args=" action writes the arguments it got into that marker.
child_descriptor() {
  local site=$1 base=$2 app=$3 child=$1/files/bin/child.exe
  cat >"$site/launch.qeva.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<qeva-launch-descriptor version="1.0" app="$app" platform="win64" base="$base/files" destination="\${cacheDir}/$app">
  <file name="bin/child.exe" size="$(stat -c %s "$child")" sha1="$(sha1sum "$child" | cut -d' ' -f1)"/>
  <launch path="/bin/child.exe"/>
  <arg value="args=\${baseDir}/started.txt"/>
</qeva-launch-descriptor>
XML
}

# served_port LOG PID: the port of served_base.
served_port() {
  local base
  base=$(served_base "$1" "$2") || return 1
  echo "${base##*:}"
}

# start_xvfb DIR: a private X server, its display number written to
# DIR/display and its output to DIR/xvfb.log; exports DISPLAY and sets
# XVFB_PID for the caller to stop. False, with the log on stderr, when it is
# not up within 10 s.
start_xvfb() {
  local dir=$1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  XVFB_PID=$!
  wait_until 100 test -s "$dir/display" || { cat "$dir/xvfb.log" >&2; return 1; }
  export DISPLAY=:$(head -n1 "$dir/display")
}

# build_programs PRESET BUILD PATH... [-- CMAKE_ARG...]: builds the programs
# at PATH below BUILD (each named after its target, less ".exe" or ".so") unless they
# are there already, configuring BUILD with PRESET and the CMake arguments
# when it is new. False when one is still missing.
build_programs() {
  local preset=$1 build=$2 path name paths=() missing=() args=()
  shift 2
  while (($#)); do
    if [[ $1 == -- ]]; then
      shift
      args=("$@")
      break
    fi
    paths+=("$1")
    shift
  done
  for path in "${paths[@]}"; do
    name=$(basename "$path")
    name=${name%.exe}
    [[ -x $build/$path ]] || missing+=("${name%.so}")
  done
  if ((${#missing[@]})); then
    { [[ -f $build/CMakeCache.txt ]] || cmake --preset "$preset" -B "$build" "${args[@]}"; } &&
      cmake --build "$build" -j "${QEVA_JOBS:-2}" --target "${missing[@]}"
  fi
  for path in "${paths[@]}"; do [[ -x $build/$path ]] || return 1; done
}
