#!/bin/sh
# Configuration damage under load: while wrk sends the benign mix of mix.lua,
# the configuration file is overwritten with garbage, then with a copy cut off
# in the middle, then deleted, then restored. Passes when no request failed,
# the record in force stayed through the damage (a PUT and a 300-byte target,
# which only this file's Methods and URLLength allow, still reach the
# backend), each damaged version was refused with an "ERR: CONFIG: " line
# while the deleted file was passed over silently, and the restored file was
# loaded again ("-- Config file [ PATH ] changed").
# Usage: bench/reliability/config_damage.sh [seconds per step, default 4]
#        [connections, default 50]
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
. bench/reliability/lib.sh
STEP="${1:-4}"
CONNS="${2:-50}"
[ "$STEP" -ge 3 ] || { echo "a step must last at least 3 s (the file is looked at every second)"; exit 2; }

require_packages
build_zolt
raise_fd_limit $((CONNS * 3 + 1024))
bench_init config-damage
start_pair 127.0.103.1 "URLLength: 400
Methods: [GET, POST, HEAD, PUT]"
CONF="$RUN/zolt.yml"
cp "$CONF" "$RUN/zolt.yml.good"
check_inspection

LONG_TARGET="/search?q=$(printf '%0290d' 0)"
# probe NAME: the settings of the record in force still apply.
probe() {
  fetch "$BENIGN_TARGET" | grep -qF "$BENCH_MARKER" || fail "$1: the route no longer answers"
  fetch /probe -X PUT | grep -qF "$BENCH_MARKER" || fail "$1: PUT is no longer allowed"
  fetch "$LONG_TARGET" | grep -qF "$BENCH_MARKER" || fail "$1: a ${#LONG_TARGET}-byte target is no longer allowed"
  return 0
}
errors() { grep -c 'ERR: CONFIG: ' "$RUN/zolt.out" || true; }
reloads() { grep -cF -- "-- Config file [ $CONF ] changed" "$RUN/zolt.out" || true; }
probe "before the damage"

steps=$((4 * STEP + 8))
echo "wrk: ${steps}s, $CONNS connections, 2 threads, the benign mix; the file changes every ${STEP}s"
(MIX_EXEC=exec mix_wrk "$CONNS" "$steps") >"$RUN/wrk.out" 2>&1 &
WRK_PID=$!
PIDS="$PIDS $WRK_PID"
sleep 2

# judge NAME COUNTER BEFORE more|same FAILURE: once the step has settled,
# COUNTER ("errors" or "reloads") has grown past BEFORE or stayed at it (else
# FAILURE), the record in force still serves and zolt runs.
judge() {
  now=$($2)
  echo "$1: $((now - $3)) $2 logged"
  if [ "$4" = more ]; then
    [ "$now" -gt "$3" ] || fail "$1: $5"
  else
    [ "$now" -eq "$3" ] || fail "$1: $5"
  fi
  probe "$1"
  check_alive
}

n=$(errors)
python3 -c 'import random, sys; random.seed(7); sys.stdout.buffer.write(bytes(random.randrange(256) for _ in range(2048)))' >"$CONF"
sleep "$STEP"
judge garbage errors "$n" more 'no "ERR: CONFIG: " line'
grep -m1 'ERR: CONFIG: ' "$RUN/zolt.out" | sed 's/^/  first error: /'

n=$(errors)
# Cut in the middle of the method list: the flow list is never closed.
cut=$(grep -bo 'HEAD, PUT' "$RUN/zolt.yml.good" | cut -d: -f1)
head -c "$((cut + 6))" "$RUN/zolt.yml.good" >"$CONF"
sleep "$STEP"
judge "truncated copy" errors "$n" more 'no "ERR: CONFIG: " line'
grep 'ERR: CONFIG: ' "$RUN/zolt.out" | tail -n1 | sed 's/^/  last error: /'

rm "$CONF"
# A tick may still have read the cut copy just before it went.
sleep 1.5
n=$(errors)
sleep $((STEP - 1))
judge deleted errors "$n" same "a missing file was not passed over silently"

n=$(reloads)
cp "$RUN/zolt.yml.good" "$CONF"
sleep "$STEP"
judge restored reloads "$n" more "no \"-- Config file [ $CONF ] changed\" line"
n=$(errors)
sleep 2
judge "restored, 2 s later" errors "$n" same "configuration errors are still logged"

wait "$WRK_PID" || true
check_wrk "under configuration damage" "$(cat "$RUN/wrk.out")"
grep -q 'ERR: CONFIG: ' "$RUN/default.log" || fail "the configuration errors are missing from default.log"
check_alive
summary "configuration damage under load"
