#!/bin/sh
# Sustained load: many concurrent keep-alive clients through zolt with
# inspection on, for a minute. wrk sends the benign mix of mix.lua (GETs
# with a query, cookies and a browser User-Agent; every fourth request a
# form POST). Passes when no request failed (no non-2xx answer, no socket
# error, every answer the backend's page) and zolt's resident memory stays
# flat after the warm-up (at the end at most 10% above the value after it).
# Usage: bench/reliability/load.sh [seconds, default 60] [connections, default 1000]
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
. bench/reliability/lib.sh
DURATION="${1:-60}"
CONNS="${2:-1000}"
WARMUP=10
[ "$DURATION" -ge $((WARMUP + 5)) ] || { echo "the run must last at least $((WARMUP + 5)) s"; exit 2; }

require_packages
build_zolt
# wrk, zolt and the backend each hold a descriptor per connection, zolt two.
raise_fd_limit $((CONNS * 3 + 1024))
bench_init load
start_pair 127.0.101.1
check_inspection

rss_start=$(rss_kb "$ZOLT_PID")
echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, GET $BENIGN_TARGET and POST /signup (3:1)"
(MIX_EXEC=exec mix_wrk "$CONNS" "$DURATION" --timeout 10s) >"$RUN/wrk.out" 2>&1 &
WRK_PID=$!
PIDS="$PIDS $WRK_PID"

# Resident memory after the warm-up, every 10 s, and 2 s before the end;
# the first and the last of these are compared.
sample_rss() {
  rss=$(rss_kb "$ZOLT_PID")
  rss_series="$rss_series ${elapsed}s=${rss}kB"
}
rss_series=""
sleep $WARMUP
elapsed=$WARMUP
sample_rss
rss_warm=$rss
while [ $((elapsed + 10)) -lt $((DURATION - 2)) ]; do
  sleep 10
  elapsed=$((elapsed + 10))
  sample_rss
done
sleep $((DURATION - 2 - elapsed))
elapsed=$((DURATION - 2))
sample_rss
rss_end=$rss
wait "$WRK_PID" || true
rss_after=$(rss_kb "$ZOLT_PID")
out=$(cat "$RUN/wrk.out")
echo "$out" | sed -n '/Thread Stats/,/^Unexpected/p'

check_wrk load "$out"
check_alive
check_inspection
echo "zolt RSS: start ${rss_start} kB; under load:$rss_series; after the load ${rss_after} kB"
awk -v w="$rss_warm" -v e="$rss_end" 'BEGIN {
  printf "RSS growth from the warm-up to the end: %+.1f%% (bar: at most +10%%)\n", (e - w) * 100 / w }'
[ "$rss_end" -le $((rss_warm + rss_warm / 10)) ] || fail "RSS grew from $rss_warm kB to $rss_end kB after the warm-up"
summary "load, $CONNS connections for ${DURATION}s"
