#!/bin/sh
# HTTPS throughput on loopback, zolt against nginx, both terminating TLS
# with the same certificate in one run, in front of the same nginx backend:
#   handshakes  - every request on a new connection ("Connection: close"),
#                 so requests/s is new TLS handshakes per second
#   keepalive   - requests per second over kept-alive TLS connections
# Usage: bench/proxy/tls_run.sh [seconds per run, default 10] [connections, default 64]
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
DURATION="${1:-10}"
CONNS="${2:-64}"

command -v wrk >/dev/null 2>&1 || { echo "wrk is needed (apt-get install wrk)"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is needed (apt-get install nginx)"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "zolt's TLS front address is port 443: run as root"; exit 1; }

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build zolt >/dev/null

RUN=$(mktemp -d /tmp/zolt-tls-bench-XXXXXX)
FRONT=127.0.0.77
BACKEND_PORT=19201
NGINX_PORT=19202
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$RUN"
}
trap cleanup EXIT INT TERM

# One P-256 certificate for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$RUN/bench.key" -out "$RUN/bench.crt" -subj /CN=bench.example \
  -addext subjectAltName=DNS:bench.example 2>/dev/null

nginx_conf() {  # name, server block
  cat >"$RUN/$1.conf" <<CONF
user root;
worker_processes auto;
pid $RUN/$1.pid;
error_log $RUN/$1-error.log;
events { worker_connections 4096; }
http {
  access_log off;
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
    listen $FRONT:$BACKEND_PORT;
    location / { default_type text/html; return 200 '$PAGE'; }
  }"
nginx_conf proxy "upstream backend { server $FRONT:$BACKEND_PORT; keepalive 100; }
  server {
    listen $FRONT:$NGINX_PORT ssl;
    ssl_certificate $RUN/bench.crt;
    ssl_certificate_key $RUN/bench.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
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
  "$FRONT:443->$FRONT:$BACKEND_PORT": bench.example
AutoCert: false
Certs:
  bench.example: bench.crt, bench.key
CONF
(cd "$RUN" && exec "$ROOT/build/zolt" -f zolt.yml >/dev/null 2>"$RUN/zolt-stderr.log") &
PIDS="$PIDS $!"

wait_url() {
  i=0
  while ! curl -sk -o /dev/null --resolve "bench.example:$1:$FRONT" "$2://bench.example:$1/"; do
    i=$((i + 1))
    [ $i -gt 150 ] && { echo "port $1 did not open"; exit 1; }
    sleep 0.1
  done
}
wait_url $BACKEND_PORT http
wait_url $NGINX_PORT https
wait_url 443 https

TARGET="/search?q=winter+boots&page=2&sort=price"
check=$(curl -sk -o /dev/null -w '%{http_code}' --resolve "bench.example:443:$FRONT" \
  "https://bench.example$TARGET")
[ "$check" = 200 ] || { echo "zolt answered $check"; exit 1; }

measure() {  # mix name port [extra header]
  wrk -t2 -c"$CONNS" -d2s -H "Host: bench.example" ${4:+-H "$4"} "https://$FRONT:$3$TARGET" >/dev/null
  out=$(wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: bench.example" ${4:+-H "$4"} \
    "https://$FRONT:$3$TARGET")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  printf '%-10s %-6s %12s %10s %10s  %s\n' "$1" "$2" "$rps" "$p50" "$p99" "$errs"
  eval "RPS_$1_$2=$rps"
}

echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, GET $TARGET over HTTPS"
printf '%-10s %-6s %12s %10s %10s\n' "mix" "target" "requests/s" "p50" "p99"
measure handshakes nginx $NGINX_PORT "Connection: close"
measure handshakes zolt 443 "Connection: close"
measure keepalive nginx $NGINX_PORT
measure keepalive zolt 443

awk -v zh="$RPS_handshakes_zolt" -v nh="$RPS_handshakes_nginx" \
  -v zk="$RPS_keepalive_zolt" -v nk="$RPS_keepalive_nginx" 'BEGIN {
  printf "zolt/nginx: new handshakes/s %.2fx, keep-alive requests/s %.2fx\n", zh/nh, zk/nk
}'
