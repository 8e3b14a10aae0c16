#!/bin/sh
# WebSocket round trips of small messages, measured on loopback against the
# same echo server reached two ways: (a) directly and (b) through a zolt
# tunnel. Prints round trips per second, p50/p99 round-trip time and payload
# throughput for each, and zolt's share as ratios (zolt / direct).
# The echo server is the one of the end-to-end tests (Python websockets,
# Debian's python3-websockets); the client is bench/tunnel/client.py. Both
# are Python, so the absolute numbers say more about them than about zolt:
# read the ratios.
# Usage: bench/tunnel/run.sh [connections, default 16] [messages per
# connection, default 2000] [message bytes, default 64]
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
CONNS="${1:-16}"
MESSAGES="${2:-2000}"
SIZE="${3:-64}"
PY=/usr/bin/python3

if ! $PY -c 'import websockets' 2>/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends python3-websockets
fi
build_zolt

bench_init tunnel
ECHO_PORT=19201
ECHO_HTTP_PORT=19202
ZOLT_PORT=19203

(cd "$RUN" && exec $PY "$ROOT/tests/e2e/tunnel_backend.py" 127.0.0.1 $ECHO_PORT $ECHO_HTTP_PORT \
  >/dev/null 2>"$RUN/echo-stderr.log") &
PIDS="$PIDS $!"
cat >"$RUN/zolt.yml" <<CONF
Routes:
  "127.0.0.1:$ZOLT_PORT->127.0.0.1:$ECHO_PORT": bench.example
MaxTunnels: 4096
CONF
start_zolt zolt.yml /dev/null
wait_http "http://127.0.0.1:$ECHO_HTTP_PORT/"
wait_http -H "Host: bench.example" "http://127.0.0.1:$ZOLT_PORT/"

measure() {  # name, port
  # A short warm-up, then the run.
  $PY bench/tunnel/client.py 127.0.0.1 "$2" bench.example "$CONNS" 100 "$SIZE" >/dev/null
  set -- "$1" $($PY bench/tunnel/client.py 127.0.0.1 "$2" bench.example "$CONNS" "$MESSAGES" "$SIZE")
  printf '%-8s %14s %10s %10s %10s\n' "$1" "$2" "$3" "$4" "$5"
  eval "RATE_$1=$2; P50_$1=$3; P99_$1=$4; MBS_$1=$5"
}

echo "$CONNS connections, $MESSAGES round trips each, $SIZE-byte binary messages"
printf '%-8s %14s %10s %10s %10s\n' "target" "round trips/s" "p50 us" "p99 us" "MB/s"
measure direct $ECHO_PORT
measure zolt $ZOLT_PORT
awk -v r1="$RATE_direct" -v r2="$RATE_zolt" -v a1="$P50_direct" -v a2="$P50_zolt" \
  -v b1="$P99_direct" -v b2="$P99_zolt" 'BEGIN {
  printf "zolt / direct: round trips %.2f, p50 %.2f, p99 %.2f\n", r2 / r1, a2 / a1, b2 / b1 }'
