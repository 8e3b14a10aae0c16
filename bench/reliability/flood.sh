#!/bin/sh
# Attack flood: a minute of requests that zolt blocks, as fast as wrk sends
# them (half with one SQL injection, half with random ones, flood.lua),
# while a light client sends the benign mix of mix.lua. zolt must keep its
# memory bounded and serve the benign client: peak resident memory under
# 200 MB, the benign p99 latency during the flood at most 5 times its p99
# without it, and no failed benign request. Also prints what the flood wrote
# to the log files and standard output.
# Usage: bench/reliability/flood.sh [flood seconds, default 60]
#        [flood connections, default 64] [benign connections, default 4]
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
. bench/reliability/lib.sh
DURATION="${1:-60}"
FLOOD_CONNS="${2:-64}"
BENIGN_CONNS="${3:-4}"
BASE_SECONDS=20
RSS_BAR_KB=$((200 * 1024))
BLOCK_MARKER="Your request was terminated."
[ "$DURATION" -ge 20 ] || { echo "the flood must last at least 20 s"; exit 2; }

require_packages
build_zolt
raise_fd_limit $(((FLOOD_CONNS + BENIGN_CONNS) * 3 + 1024))
bench_init flood
start_pair 127.0.104.1
check_inspection
fetch "/search?q=1%27%20union%20select%20qx7v2kd9a0zz%20from%20users--" | grep -qF "$BLOCK_MARKER" ||
  fail "a random payload of the flood was not blocked"

# A short warm-up fills zolt's backend pool, then the reference without the flood.
mix_wrk "$BENIGN_CONNS" 3 >/dev/null
echo "benign client: ${BASE_SECONDS}s, $BENIGN_CONNS connections, 2 threads, the benign mix"
base=$(mix_wrk "$BENIGN_CONNS" "$BASE_SECONDS")
check_wrk "benign, without the flood" "$base"
p50_base=$WRK_P50
p99_base=$WRK_P99

rss_start=$(rss_kb "$ZOLT_PID")
attacks_before=$(wc -c <"$RUN/attacks.log")
stdout_before=$(wc -c <"$RUN/zolt.out")
echo "flood: ${DURATION}s, $FLOOD_CONNS connections, 2 threads, blocked GETs (flood.lua)"
(exec wrk -t2 -c"$FLOOD_CONNS" -d"${DURATION}s" --latency -s "$ROOT/bench/reliability/flood.lua" \
  "$FRONT/" -- "$HOST" "$BLOCK_MARKER") >"$RUN/flood.out" 2>&1 &
FLOOD_PID=$!
PIDS="$PIDS $FLOOD_PID"

# The benign client runs through the middle of the flood, 5 s after its
# start to 5 s before its end.
(sleep 5 && MIX_EXEC=exec mix_wrk "$BENIGN_CONNS" $((DURATION - 10))) >"$RUN/benign.out" 2>&1 &
BENIGN_PID=$!
PIDS="$PIDS $BENIGN_PID"

# Resident memory every second of the flood.
rss_peak=0
rss_series=""
elapsed=0
while [ "$elapsed" -lt "$DURATION" ]; do
  sleep 1
  elapsed=$((elapsed + 1))
  rss=$(rss_kb "$ZOLT_PID")
  [ "$rss" -gt "$rss_peak" ] && rss_peak=$rss
  [ $((elapsed % 10)) -eq 0 ] && rss_series="$rss_series ${elapsed}s=$((rss / 1024))MB"
done
wait "$BENIGN_PID" || true
wait "$FLOOD_PID" || true
rss_final=$(rss_kb "$ZOLT_PID")
sleep 6  # the last period report and the last notes of left-out lines
rss_after=$(rss_kb "$ZOLT_PID")

flood=$(cat "$RUN/flood.out")
wrk_stats "$flood"
notblocked=$(echo "$flood" | awk '/^Not blocked:/ {print $3}')
printf 'flood: %s requests, %s requests/s, p50 %s, p99 %s, not blocked %s\n' \
  "$WRK_REQUESTS" "$WRK_RPS" "$WRK_P50" "$WRK_P99" "${notblocked:-?}"
[ "${notblocked:-1}" -eq 0 ] || fail "${notblocked:-?} answers of the flood were not the blocking page"

attacked=$(cat "$RUN/benign.out")
check_wrk "benign, during the flood" "$attacked"
p50_flood=$WRK_P50
p99_flood=$WRK_P99
check_alive
check_inspection

attacks_after=$(wc -c <"$RUN/attacks.log")
stdout_after=$(wc -c <"$RUN/zolt.out")
attack_lines=$(grep -c 'attack: ' "$RUN/attacks.log" || true)
notes=$(grep -c 'attack lines of .* left out' "$RUN/attacks.log" || true)
report_lines=$(grep -c 'more entries with' "$RUN/zolt.out" || true)
echo "written during the flood: $(((attacks_after - attacks_before) / 1024)) kB to attacks.log" \
  "($attack_lines attack lines, $notes notes of left-out lines), $(((stdout_after - stdout_before) / 1024)) kB" \
  "to standard output (with the benign requests' lines; $report_lines overflow lines in the period reports)"
echo "zolt RSS: before the flood $((rss_start / 1024)) MB; during it:$rss_series;" \
  "peak $((rss_peak / 1024)) MB, final $((rss_final / 1024)) MB, 6 s later $((rss_after / 1024)) MB (bar: peak under 200 MB)"
echo "benign p50 / p99: without the flood $p50_base / $p99_base, during it $p50_flood / $p99_flood"
[ "$rss_peak" -lt "$RSS_BAR_KB" ] || fail "peak RSS $((rss_peak / 1024)) MB is not under 200 MB"

b=$(to_us "$p99_base")
a=$(to_us "$p99_flood")
awk -v a="$a" -v b="$b" 'BEGIN { printf "benign p99 during the flood / without it: %.2fx (bar: at most 5x)\n", a / b }'
awk -v a="$a" -v b="$b" 'BEGIN { exit !(a <= 5 * b) }' ||
  fail "benign p99 rose from $p99_base to $p99_flood during the flood"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
summary "flood, ${DURATION}s of blocked requests on $FLOOD_CONNS connections beside $BENIGN_CONNS benign ones"
