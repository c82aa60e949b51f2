# Shared by the extra checks (source it): counting checks and the closing
# "N passed, N failed" line. The caller sets WORK to a scratch directory.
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
