#!/usr/bin/env bash
# The downloaders against nginx over HTTPS (a throw-away certificate made
# here, which the run is told to trust): with HTTP/2 the files travel as
# streams of one connection (nginx's log names the connection and its request
# count); a server without HTTP/2 gets kept-alive HTTP/1.1 connections, at
# most ten; a server that sends GOAWAY after a few requests on a connection
# and takes few streams at once still delivers every file. The ten
# downloaders run as in the launcher, through qeva_bench_files' "download"
# (build/linux-release, or QEVA_HTTP2_BUILD, built there when missing). A
# large file updated by chunks asks for its parts as streams too.
# Prints "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${QEVA_HTTP2_BUILD:-$ROOT/build/linux-release}
WORK=$(mktemp -d)
# nginx's workers run as an unprivileged user when it is started as root.
chmod 755 "$WORK"
NGINX_PID=""
cleanup() {
  if [[ -n $NGINX_PID ]]; then
    kill "$NGINX_PID" 2>/dev/null
    wait "$NGINX_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
# check, summary, build_programs, cannot_start
source "$ROOT/scripts/lib/checks.bash"

BENCH=$BUILD/bench/files/qeva_bench_files
PUBLISH=$BUILD/tools/qeva-publish
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
build_programs linux-release "$BUILD" bench/files/qeva_bench_files tools/qeva-publish \
  >"$WORK/build.log" 2>&1 || cannot_start "qeva_bench_files could not be built in $BUILD"
[[ -x $NGINX ]] || cannot_start "nginx is missing (scripts/install-deps)"

# The site: 300 small files in a few directories, and their table.
SITE=$WORK/www/files
for i in $(seq 0 299); do
  mkdir -p "$SITE/d$((i % 6))"
  head -c $((200 + i * 37 % 9000)) /dev/urandom >"$SITE/d$((i % 6))/f$i.bin"
done
(cd "$SITE" && find . -type f | sed 's#^\./##' | sort | while read -r name; do
  printf '%s\t%s\t%s\t0\n' "$name" "$(stat -c %s "$name")" "$(sha1sum "$name" | cut -c1-40)"
done) >"$WORK/files.tsv"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

# Three servers: HTTP/2; HTTP/1.1 only; HTTP/2 that sends GOAWAY after 20
# requests on a connection and takes 8 streams at once.
H2=$("$BENCH" free-port)
H1=$("$BENCH" free-port)
STINGY=$("$BENCH" free-port)
mkdir -p "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 512; }
http {
    log_format streams '\$connection \$connection_requests \$server_protocol \$status \$uri';
    client_body_temp_path $WORK/nginx/tmp/body;
    proxy_temp_path $WORK/nginx/tmp/proxy;
    fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
    scgi_temp_path $WORK/nginx/tmp/scgi;
    default_type application/octet-stream;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    root $WORK/www;
    server {
        listen 127.0.0.1:$H2 ssl http2;
        access_log $WORK/nginx/h2.log streams;
    }
    server {
        listen 127.0.0.1:$H1 ssl;
        access_log $WORK/nginx/h1.log streams;
    }
    server {
        listen 127.0.0.1:$STINGY ssl http2;
        keepalive_requests 20;
        http2_max_concurrent_streams 8;
        access_log $WORK/nginx/stingy.log streams;
    }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/out" 2>&1 &
NGINX_PID=$!
for _ in $(seq 50); do
  [[ -s $WORK/nginx/nginx.pid ]] && break
  sleep 0.1
done
check "nginx serves HTTPS on three ports" test -s "$WORK/nginx/nginx.pid"

# fetch PORT: every listed file into a fresh destination, verified.
fetch() {
  rm -rf "$WORK/dest"
  "$BENCH" download "$WORK/files.tsv" "$WORK/dest" "https://localhost:$1/files" \
    "$WORK/cert.pem" &&
    (cd "$WORK/dest" && awk -F'\t' '{ print $3 "  " $1 }' "$WORK/files.tsv" | sha1sum --quiet -c)
}
# The connections a log shows, and the most requests one of them carried.
connections() { awk '{ print $1 }' "$1" | sort -u | wc -l; }
most_requests() { awk '{ if ($2 > m) m = $2 } END { print m + 0 }' "$1"; }
only_protocol() { [[ -s $2 ]] && awk -v p="$1" '$3 != p { bad = 1 } END { exit bad }' "$2"; }
logged() { [[ $(awk '$4 == 200' "$1" | wc -l) -ge 300 ]]; }

check "HTTP/2: every file arrives whole" fetch "$H2"
check "HTTP/2: every request came as HTTP/2.0" only_protocol HTTP/2.0 "$WORK/nginx/h2.log"
check "HTTP/2: one connection carried all 300 requests as streams" \
  eval '[[ $(connections "$WORK/nginx/h2.log") -eq 1 && $(most_requests "$WORK/nginx/h2.log") -eq 300 ]]'

check "HTTP/1.1 only: every file arrives whole" fetch "$H1"
check "HTTP/1.1 only: every request came as HTTP/1.1" only_protocol HTTP/1.1 "$WORK/nginx/h1.log"
check "HTTP/1.1 only: at most ten kept-alive connections, each carrying many requests" \
  eval '[[ $(connections "$WORK/nginx/h1.log") -le 10 && $(most_requests "$WORK/nginx/h1.log") -ge 10 ]]'

check "GOAWAY after 20 requests, 8 streams at once: every file arrives whole" fetch "$STINGY"
check "GOAWAY after 20 requests: the files went over new connections" \
  eval '[[ $(connections "$WORK/nginx/stingy.log") -ge 15 && $(most_requests "$WORK/nginx/stingy.log") -le 20 ]]'
check "every answer was logged with status 200" \
  eval 'logged "$WORK/nginx/h2.log" && logged "$WORK/nginx/h1.log" && logged "$WORK/nginx/stingy.log"'

# An update by chunks over HTTP/2: a large file changed in two places far
# apart is put together from the copy already there and two ranges, which
# travel as streams like any request.
CHUNKS=$WORK/www/chunks
mkdir -p "$CHUNKS/v1" "$CHUNKS/v2"
head -c 3000000 /dev/urandom >"$CHUNKS/v1/big.bin"
cp "$CHUNKS/v1/big.bin" "$CHUNKS/v2/big.bin"
printf 'first edit' | dd of="$CHUNKS/v2/big.bin" bs=1 seek=700000 conv=notrunc status=none
printf 'second edit' | dd of="$CHUNKS/v2/big.bin" bs=1 seek=2500000 conv=notrunc status=none
# chunk_table VERSION: big.bin's line of a table, with the index that
# qeva-publish writes and lists.
chunk_table() {
  local xml=$WORK/$1.xml
  "$PUBLISH" descriptor --dir "$CHUNKS/$1" --base "https://localhost:$H2/chunks/$1" --app c \
    --launch big.bin -o "$xml" >/dev/null 2>&1 || return 1
  attribute() { grep -o " $1=\"[^\"]*\"" "$xml" | head -n 1 | cut -d'"' -f2; }
  printf 'big.bin\t%s\t%s\t0\t%s\t%s\t%s\t%s\n' "$(attribute size)" "$(attribute sha1)" \
    "$(attribute sha256)" "$(attribute chunks)" "$(attribute chunksHead)" \
    "$(attribute chunksSha256)" >"$WORK/$1.tsv"
  [[ -n $(attribute chunksSha256) ]]
}
update_by_chunks() {
  rm -rf "$WORK/chunk-dest"
  chunk_table v1 && chunk_table v2 &&
    "$BENCH" download "$WORK/v1.tsv" "$WORK/chunk-dest" "https://localhost:$H2/chunks/v1" \
      "$WORK/cert.pem" >"$WORK/chunks.out" 2>&1 &&
    : >"$WORK/nginx/h2.log" &&
    "$BENCH" download "$WORK/v2.tsv" "$WORK/chunk-dest" "https://localhost:$H2/chunks/v2" \
      "$WORK/cert.pem" >>"$WORK/chunks.out" 2>&1 &&
    cmp "$CHUNKS/v2/big.bin" "$WORK/chunk-dest/big.bin"
}
# The file's requests of the update: two parts (206), as HTTP/2 streams.
file_requests() { awk '$5 == "/chunks/v2/big.bin" { print $3, $4 }' "$WORK/nginx/h2.log"; }
check "HTTP/2: an update by chunks puts the changed file together" update_by_chunks
check "HTTP/2: it asked for two parts of the file, as streams" \
  eval '[[ $(file_requests | sort | uniq -c | tr -s " ") == " 2 HTTP/2.0 206" ]]'

summary
