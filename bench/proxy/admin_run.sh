#!/bin/sh
# The cost of the admin listener per request: requests per second and p99
# of the same benign GET through two zolt processes in front of one nginx
# backend, one without Admin and one with Admin set and scraped every
# second (as a Prometheus server would, a little more often than usual),
# measured in turns, ROUNDS times, and compared by their medians.
# The metrics are counted in both (counting is always on); the difference
# is the admin listener and its scrapes.
# With BASELINE=path/to/zolt in the environment, the process without Admin
# runs that binary (a build from before the metrics, say), so that the
# comparison is with no counting at all. CANDIDATE=path/to/zolt likewise
# replaces the binary of the process with Admin (build/zolt by default).
# Usage: bench/proxy/admin_run.sh [seconds per run, default 10] [connections, default 64]
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
DURATION="${1:-10}"
CONNS="${2:-64}"
ROUNDS="${ROUNDS:-3}"

require_packages
build_zolt
bench_init admin
BACKEND_PORT=19121
PLAIN_PORT=19122
ADMIN_FRONT_PORT=19123
ADMIN_PORT=19124

backend_conf backend 127.0.0.1:$BACKEND_PORT ""
start_nginx backend

mkdir -p "$RUN/plain" "$RUN/admin"
cat >"$RUN/plain/zolt.yml" <<CONF
Routes:
  "127.0.0.1:$PLAIN_PORT->127.0.0.1:$BACKEND_PORT": bench.example
CONF
cat >"$RUN/admin/zolt.yml" <<CONF
Routes:
  "127.0.0.1:$ADMIN_FRONT_PORT->127.0.0.1:$BACKEND_PORT": bench.example
Admin: 127.0.0.1:$ADMIN_PORT
CONF
start_zolt "$RUN/plain/zolt.yml" /dev/null "${BASELINE:-$ROOT/build/zolt}" "$RUN/plain"
start_zolt "$RUN/admin/zolt.yml" /dev/null "${CANDIDATE:-$ROOT/build/zolt}" "$RUN/admin"
for port in $BACKEND_PORT $PLAIN_PORT $ADMIN_FRONT_PORT; do
  wait_http "http://127.0.0.1:$port/"
done
wait_http "http://127.0.0.1:$ADMIN_PORT/healthz"

# The scraper: one /metrics a second while the script runs.
(while :; do curl -s -o /dev/null "http://127.0.0.1:$ADMIN_PORT/metrics"; sleep 1; done) &
PIDS="$PIDS $!"

TARGET=$BENIGN_TARGET
UA=$BENIGN_UA
measure() {  # name, port
  wrk -t2 -c"$CONNS" -d2s -H "Host: bench.example" -H "User-Agent: $UA" \
    -H "Cookie: $BENIGN_COOKIE" "http://127.0.0.1:$2$TARGET" >/dev/null
  out=$(wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: bench.example" \
    -H "User-Agent: $UA" -H "Cookie: $BENIGN_COOKIE" "http://127.0.0.1:$2$TARGET")
  wrk_stats "$out"
  printf '%-8s %12s %10s %10s  %s\n' "$1" "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRS"
  eval "ROUND_RPS_$1=\"\$ROUND_RPS_$1 $WRK_RPS\"; ROUND_P99_$1=\"\$ROUND_P99_$1 $(to_us "$WRK_P99")\""
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

ROUND_RPS_plain="" ROUND_P99_plain="" ROUND_RPS_admin="" ROUND_P99_admin=""
echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, GET $TARGET"
printf '%-8s %12s %10s %10s\n' "target" "requests/s" "p50" "p99"
for r in $(seq "$ROUNDS"); do
  echo "round $r of $ROUNDS:"
  measure plain $PLAIN_PORT
  measure admin $ADMIN_FRONT_PORT
done
# shellcheck disable=SC2086
rp=$(median $ROUND_RPS_plain); ra=$(median $ROUND_RPS_admin)
# shellcheck disable=SC2086
pp=$(median $ROUND_P99_plain); pa=$(median $ROUND_P99_admin)
echo "median of $ROUNDS rounds: without Admin $rp requests/s, p99 ${pp}us; with Admin $ra requests/s, p99 ${pa}us"
awk -v a="$ra" -v p="$rp" -v pa="$pa" -v pp="$pp" 'BEGIN {
  printf "with/without Admin: requests/s %.3fx, p99 %.3fx\n", a/p, pa/pp
}'
curl -s "http://127.0.0.1:$ADMIN_PORT/metrics" | grep -E '^zolt_requests_total|^zolt_request_duration_seconds_count'
