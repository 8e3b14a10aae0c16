#!/bin/sh
# The cost of the JSON logs per request: requests per second and p99 of the
# same requests through two zolt processes in front of one nginx backend,
# one with neither AttackLogJSON nor AccessLogJSON (nor RequestID), one with
# all three set, measured in turns, ROUNDS times, and compared by their
# medians. Two mixes: the benign GET (an access line each) and a GET that
# is blocked (an attack line and an access line each; the attack lines of
# both processes are bounded alike by ReportLinesPerSecond, set to no limit
# here so that every finding is written).
# Usage: bench/proxy/json_logs_run.sh [seconds per run, default 10] [connections, default 64]
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
DURATION="${1:-10}"
CONNS="${2:-64}"
ROUNDS="${ROUNDS:-3}"

require_packages
build_zolt
bench_init json-logs
BACKEND_PORT=19131
PLAIN_PORT=19132
JSON_PORT=19133

backend_conf backend 127.0.0.1:$BACKEND_PORT ""
start_nginx backend

mkdir -p "$RUN/plain" "$RUN/json"
cat >"$RUN/plain/zolt.yml" <<CONF
Routes:
  "127.0.0.1:$PLAIN_PORT->127.0.0.1:$BACKEND_PORT": bench.example
ReportLinesPerSecond: -1
CONF
cat >"$RUN/json/zolt.yml" <<CONF
Routes:
  "127.0.0.1:$JSON_PORT->127.0.0.1:$BACKEND_PORT": bench.example
ReportLinesPerSecond: -1
RequestID: true
AttackLogJSON: attacks.json
AccessLogJSON: access.json
CONF
start_zolt "$RUN/plain/zolt.yml" /dev/null "$ROOT/build/zolt" "$RUN/plain"
start_zolt "$RUN/json/zolt.yml" /dev/null "$ROOT/build/zolt" "$RUN/json"
for port in $BACKEND_PORT $PLAIN_PORT $JSON_PORT; do
  wait_http "http://127.0.0.1:$port/"
done

BLOCKED_TARGET="/search?q=%3Cscript%3Ealert(1)%3C/script%3E&page=2"
measure() {  # name, port, target
  wrk -t2 -c"$CONNS" -d2s -H "Host: bench.example" -H "User-Agent: $BENIGN_UA" \
    -H "Cookie: $BENIGN_COOKIE" "http://127.0.0.1:$2$3" >/dev/null
  out=$(wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: bench.example" \
    -H "User-Agent: $BENIGN_UA" -H "Cookie: $BENIGN_COOKIE" "http://127.0.0.1:$2$3")
  wrk_stats "$out"
  printf '%-14s %12s %10s %10s  %s\n' "$1" "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRS"
  eval "ROUND_RPS_$1=\"\$ROUND_RPS_$1 $WRK_RPS\"; ROUND_P99_$1=\"\$ROUND_P99_$1 $(to_us "$WRK_P99")\""
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

for mix in benign blocked; do
  eval "ROUND_RPS_${mix}_plain='' ROUND_P99_${mix}_plain='' ROUND_RPS_${mix}_json='' ROUND_P99_${mix}_json=''"
done
echo "wrk: ${DURATION}s, $CONNS connections, 2 threads"
printf '%-14s %12s %10s %10s\n' "target" "requests/s" "p50" "p99"
for r in $(seq "$ROUNDS"); do
  echo "round $r of $ROUNDS:"
  measure benign_plain $PLAIN_PORT "$BENIGN_TARGET"
  measure benign_json $JSON_PORT "$BENIGN_TARGET"
  measure blocked_plain $PLAIN_PORT "$BLOCKED_TARGET"
  measure blocked_json $JSON_PORT "$BLOCKED_TARGET"
done
rp="" rj="" pp="" pj=""
for mix in benign blocked; do
  eval "rp=\$(median \$ROUND_RPS_${mix}_plain); rj=\$(median \$ROUND_RPS_${mix}_json)"
  eval "pp=\$(median \$ROUND_P99_${mix}_plain); pj=\$(median \$ROUND_P99_${mix}_json)"
  echo "$mix, median of $ROUNDS rounds: without JSON logs $rp requests/s, p99 ${pp}us; with them $rj requests/s, p99 ${pj}us"
  awk -v a="$rj" -v p="$rp" -v pa="$pj" -v pp="$pp" -v m="$mix" 'BEGIN {
    printf "%s with/without JSON logs: requests/s %.3fx, p99 %.3fx\n", m, a/p, pa/pp
  }'
done
echo "JSON lines written: $(wc -l <"$RUN/json/access.json") access, $(wc -l <"$RUN/json/attacks.json") attack"
