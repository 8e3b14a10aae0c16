#!/bin/sh
# Requests per second and p50/p99 latency, measured with wrk in one run on
# loopback, for the same backend reached three ways:
#   (a) directly, (b) through nginx as a plain proxy_pass reverse proxy with
#   upstream keep-alive, (c) through zolt (standard output to /dev/null).
# The backend is an nginx server answering a small fixed page. The request
# is a benign GET with a query string, three cookies and a browser
# User-Agent.
# Usage: bench/proxy/run.sh [seconds per run, default 10] [connections, default 64]
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
DURATION="${1:-10}"
CONNS="${2:-64}"

need=""
command -v wrk >/dev/null 2>&1 || need="$need wrk"
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need="$need nginx"
if [ -n "$need" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $need
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build zolt >/dev/null

RUN=$(mktemp -d /tmp/zolt-bench-XXXXXX)
BACKEND_PORT=19101
NGINX_PORT=19102
ZOLT_PORT=19103
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$RUN"
}
trap cleanup EXIT INT TERM

USER_LINE=""
[ "$(id -u)" -eq 0 ] && USER_LINE="user root;"

nginx_conf() {  # name, server block
  cat >"$RUN/$1.conf" <<CONF
$USER_LINE
worker_processes auto;
pid $RUN/$1.pid;
error_log $RUN/$1-error.log;
events { worker_connections 4096; }
http {
  access_log $RUN/$1-access.log;
  client_body_temp_path $RUN/$1-body;
  proxy_temp_path $RUN/$1-proxy;
  fastcgi_temp_path $RUN/$1-fastcgi;
  uwsgi_temp_path $RUN/$1-uwsgi;
  scgi_temp_path $RUN/$1-scgi;
  keepalive_requests 1000000;
  $2
}
CONF
}

PAGE='<!DOCTYPE html><html><body><h1>search results</h1><p>nothing found</p></body></html>'
nginx_conf backend "server {
    listen 127.0.0.1:$BACKEND_PORT;
    access_log off;
    location / { default_type text/html; return 200 '$PAGE'; }
  }"
nginx_conf proxy "upstream backend { server 127.0.0.1:$BACKEND_PORT; keepalive 100; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
    }
  }"

"$NGINX" -p "$RUN" -c "$RUN/backend.conf" -g 'daemon off;' &
PIDS="$PIDS $!"
"$NGINX" -p "$RUN" -c "$RUN/proxy.conf" -g 'daemon off;' &
PIDS="$PIDS $!"

cat >"$RUN/zolt.yml" <<CONF
Routes:
  "127.0.0.1:$ZOLT_PORT->127.0.0.1:$BACKEND_PORT": bench.example
CONF
(cd "$RUN" && exec "$ROOT/build/zolt" -f zolt.yml >/dev/null 2>"$RUN/zolt-stderr.log") &
PIDS="$PIDS $!"

wait_port() {
  i=0
  while ! curl -s -o /dev/null "http://127.0.0.1:$1/"; do
    i=$((i + 1))
    [ $i -gt 100 ] && { echo "port $1 did not open"; exit 1; }
    sleep 0.1
  done
}
wait_port $BACKEND_PORT
wait_port $NGINX_PORT
wait_port $ZOLT_PORT

TARGET="/search?q=winter+boots&page=2&sort=price"
UA="Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
COOKIE="session=3f2a9c1e7b; theme=dark; consent=yes"

check=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: bench.example" "http://127.0.0.1:$ZOLT_PORT$TARGET")
[ "$check" = 200 ] || { echo "zolt answered $check"; exit 1; }

measure() {  # name port
  # A short warm-up fills the connection pools.
  wrk -t2 -c"$CONNS" -d2s -H "Host: bench.example" -H "User-Agent: $UA" -H "Cookie: $COOKIE" \
    "http://127.0.0.1:$2$TARGET" >/dev/null
  out=$(wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: bench.example" \
    -H "User-Agent: $UA" -H "Cookie: $COOKIE" "http://127.0.0.1:$2$TARGET")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  printf '%-8s %12s %10s %10s  %s\n' "$1" "$rps" "$p50" "$p99" "$errs"
  eval "RPS_$1=$rps; P99_$1=$p99"
}

to_us() {  # wrk latency text (e.g. 1.23ms, 850.00us, 1.02s) to microseconds
  echo "$1" | awk '/us$/ {sub("us","");print $1+0;next} /ms$/ {sub("ms","");print $1*1000;next} /s$/ {sub("s","");print $1*1000000}'
}

echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, GET $TARGET"
printf '%-8s %12s %10s %10s\n' "target" "requests/s" "p50" "p99"
measure backend $BACKEND_PORT
measure nginx $NGINX_PORT
measure zolt $ZOLT_PORT

awk -v zr="$RPS_zolt" -v nr="$RPS_nginx" -v zp="$(to_us "$P99_zolt")" -v np="$(to_us "$P99_nginx")" 'BEGIN {
  printf "zolt/nginx: requests/s %.2fx (bar: at least 0.8x), p99 %.2fx (bar: at most 1.5x)\n", zr/nr, zp/np
}'
