#!/bin/sh
# Slow-header attack: 200 connections trickle request headers one byte every
# 0.1 s and never finish them (slowloris.py). zolt must cut each after about
# 5 s (its time to read a request): every cut between 4.5 s and 6.5 s after
# the connect. Meanwhile normal clients (wrk, the benign mix of mix.lua) must
# see no failed request and a p99 latency at most twice the p99 measured
# just before the attack without it.
# Usage: bench/reliability/slowloris.sh [seconds per wrk run, default 20]
#        [normal connections, default 50] [slow connections, default 200]
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
. bench/reliability/lib.sh
DURATION="${1:-20}"
CONNS="${2:-50}"
SLOW="${3:-200}"
CUT_LOW=4.5
CUT_HIGH=6.5

require_packages
build_zolt
raise_fd_limit $(((CONNS + SLOW) * 3 + 1024))
bench_init slowloris
start_pair 127.0.102.1
check_inspection

# A short warm-up fills zolt's backend pool, then the unloaded reference.
mix_wrk "$CONNS" 3 >/dev/null
echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, the benign mix"
base=$(mix_wrk "$CONNS" "$DURATION")
check_wrk "without the attack" "$base"
p99_base=$WRK_P99

# The attack runs through the whole second wrk run: it starts 3 s before it
# (every slow connection open) and goes on 2 s after it.
echo "attack: $SLOW slow connections, one header byte every 0.1 s"
python3 bench/reliability/slowloris.py 127.0.102.1 $FRONT_PORT "$SLOW" $((DURATION + 5)) \
  $CUT_LOW $CUT_HIGH >"$RUN/slowloris.out" 2>&1 &
SLOW_PID=$!
PIDS="$PIDS $SLOW_PID"
sleep 3
attacked=$(mix_wrk "$CONNS" "$DURATION")
check_wrk "during the attack" "$attacked"
p99_attack=$WRK_P99

slow_status=0
wait "$SLOW_PID" || slow_status=$?
cat "$RUN/slowloris.out"
[ "$slow_status" -eq 0 ] || fail "slow connections were not all cut between $CUT_LOW s and $CUT_HIGH s"
check_alive

b=$(to_us "$p99_base")
a=$(to_us "$p99_attack")
awk -v a="$a" -v b="$b" 'BEGIN { printf "p99 during the attack / without it: %.2fx (bar: at most 2x)\n", a / b }'
awk -v a="$a" -v b="$b" 'BEGIN { exit !(a <= 2 * b) }' ||
  fail "p99 latency rose from $p99_base to $p99_attack during the attack"
summary "slowloris, $SLOW slow connections beside $CONNS normal ones"
