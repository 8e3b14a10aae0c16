#!/bin/sh
# HTTPS throughput on loopback, zolt against nginx, both terminating TLS
# with the same certificate in one run, in front of the same nginx backend:
#   handshakes  - every request on a new connection ("Connection: close"),
#                 so requests/s is new TLS handshakes per second
#   keepalive   - requests per second over kept-alive TLS connections
# Usage: bench/proxy/tls_run.sh [seconds per run, default 10] [connections, default 64]
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
DURATION="${1:-10}"
CONNS="${2:-64}"

[ "$(id -u)" -eq 0 ] || { echo "zolt's TLS front address is port 443: run as root"; exit 1; }
require_packages
build_zolt

bench_init tls-bench
FRONT=127.0.0.77
BACKEND_PORT=19201
NGINX_PORT=19202

# One P-256 certificate for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$RUN/bench.key" -out "$RUN/bench.crt" -subj /CN=bench.example \
  -addext subjectAltName=DNS:bench.example 2>/dev/null

backend_conf backend $FRONT:$BACKEND_PORT
nginx_conf proxy "upstream backend { server $FRONT:$BACKEND_PORT; keepalive 100; }
  server {
    listen $FRONT:$NGINX_PORT ssl;
    ssl_certificate $RUN/bench.crt;
    ssl_certificate_key $RUN/bench.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    access_log off;
    $(nginx_proxy_location)
  }"

start_nginx backend
start_nginx proxy

cat >"$RUN/zolt.yml" <<CONF
Routes:
  "$FRONT:443->$FRONT:$BACKEND_PORT": bench.example
AutoCert: false
Certs:
  bench.example: bench.crt, bench.key
CONF
start_zolt zolt.yml /dev/null

wait_http --resolve "bench.example:$BACKEND_PORT:$FRONT" "http://bench.example:$BACKEND_PORT/"
wait_http --resolve "bench.example:$NGINX_PORT:$FRONT" "https://bench.example:$NGINX_PORT/"
wait_http --resolve "bench.example:443:$FRONT" "https://bench.example:443/"

TARGET=$BENIGN_TARGET
check=$(curl -sk -o /dev/null -w '%{http_code}' --resolve "bench.example:443:$FRONT" \
  "https://bench.example$TARGET")
[ "$check" = 200 ] || { echo "zolt answered $check"; exit 1; }

measure() {  # mix name port [extra header]
  wrk -t2 -c"$CONNS" -d2s -H "Host: bench.example" ${4:+-H "$4"} "https://$FRONT:$3$TARGET" >/dev/null
  out=$(wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: bench.example" ${4:+-H "$4"} \
    "https://$FRONT:$3$TARGET")
  wrk_stats "$out"
  printf '%-10s %-6s %12s %10s %10s  %s\n' "$1" "$2" "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRS"
  eval "RPS_$1_$2=$WRK_RPS"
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
