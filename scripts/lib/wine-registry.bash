# Shared by the checks that read the link registration back from a wine
# prefix (source it after setting WINE to the command that runs a program in
# the prefix, e.g. (scripts/wine-run PREFIX)). Setting REG_VIEW=(/reg:32)
# after sourcing reads what a 32-bit program sees; by default the 64-bit
# view is read.
REG_VIEW=()

# reg_query ARGS...: reg query in the chosen view, without carriage returns.
reg_query() {
  "${WINE[@]}" reg query "$@" ${REG_VIEW[@]+"${REG_VIEW[@]}"} 2>/dev/null | tr -d '\r'
}

# value ROOT\KEY [NAME [TYPE]]: the value of type TYPE (REG_SZ unless told)
# as reg query prints it; empty output when the key or value is missing or
# of another type.
value() {
  local key=$1 name=${2:-} type=${3:-REG_SZ}
  local args=(/ve)
  [[ -n $name ]] && args=(/v "$name")
  reg_query "$key" "${args[@]}" |
    sed -n "s/^ *\(([Dd]efault)\|[^ ].*[^ ]\) \{4\}$type \{4\}\?\(.*\)\$/\2/p"
}
# A read of a loaded prefix now and then comes back empty (seen after an
# installer's upgrade, and for an entry's Size): the value is read again, a
# few times, before it counts as wrong.
value_is() { # KEY NAME EXPECTED
  local got tries
  for tries in 1 2 3 4 5; do
    got=$(value "$1" "$2")
    [[ $got == "$3" ]] && return 0
  done
  echo "$1 [$2]: got '$got', expected '$3' (read $tries times)"
  return 1
}
key_exists() { "${WINE[@]}" reg query "$1" ${REG_VIEW[@]+"${REG_VIEW[@]}"} >/dev/null 2>&1; }
key_missing() { ! key_exists "$1"; }

# The entries of one scheme for the program at PATH below ROOT.
scheme_entries_for() { # ROOT SCHEME PATH
  value_is "$1\\$2" "" "$2" &&
    value_is "$1\\$2" "URL Protocol" "" &&
    "${WINE[@]}" reg query "$1\\$2" /v "URL Protocol" ${REG_VIEW[@]+"${REG_VIEW[@]}"} \
      >/dev/null 2>&1 &&
    value_is "$1\\$2\\DefaultIcon" "" "\"$3\",0" &&
    key_exists "$1\\$2\\Extensions" &&
    value_is "$1\\$2\\shell\\open\\command" "" "\"$3\" \"%1\""
}
# The six entries for the program at PATH below ROOT, and the same for the
# second scheme.
entries_for() { # ROOT PATH
  value_is "$1\\.qeva-launcher" "" "qeva-launcher" &&
    scheme_entries_for "$1" qeva-launcher "$2" &&
    scheme_entries_for "$1" qeva-launcher-s "$2"
}
gone_below() { # ROOT
  key_missing "$1\\qeva-launcher" && key_missing "$1\\qeva-launcher-s" &&
    key_missing "$1\\.qeva-launcher"
}
# The whole registration below ROOT as reg query lists it, keys and values.
registration_table() { # ROOT
  local key
  for key in .qeva-launcher qeva-launcher qeva-launcher-s; do
    reg_query "$1\\$key" /s
  done
}
