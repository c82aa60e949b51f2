#!/usr/bin/env bash
# Starts or stops tls-fixture-server.py for a certificate directory:
#   tls-fixture.sh start <dir> | tls-fixture.sh stop <dir>
set -euo pipefail
action=$1
dir=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
case $action in
  start)
    rm -f "$dir/server.port"
    # Without the means the HTTPS tests skip (and say why) instead of failing.
    if [[ ! -f $dir/server.pem ]] || ! command -v python3 >/dev/null; then
      echo "no test certificates or no python3: the HTTPS tests will skip"
      exit 0
    fi
    # Detached from ctest's output pipes, or ctest would wait for it.
    python3 "$here/tls-fixture-server.py" "$dir" </dev/null >"$dir/server.log" 2>&1 &
    echo $! >"$dir/server.pid"
    # Bounded wait for the port file.
    for _ in $(seq 100); do
      [[ -s $dir/server.port ]] && exit 0
      kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "the TLS test server did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
    ;;
  stop)
    if [[ -f $dir/server.pid ]]; then
      kill "$(cat "$dir/server.pid")" 2>/dev/null || true
      rm -f "$dir/server.pid" "$dir/server.port"
    fi
    ;;
esac
