#!/bin/sh
# The demo and its tour as an end-to-end test: starts scripts/run-demo.sh
# with an existing zolt binary on ports of its own, runs
# scripts/demo-tour.sh against it, and checks that the tour passed and that
# its output shows every step's outcome.
#
#   scripts/check-demo-tour.sh [ZOLT_BINARY]   (default build/zolt)
set -u
cd "$(dirname "$0")/.."
BINARY="${1:-build/zolt}"
export ZOLT_DEMO_PORT="${ZOLT_DEMO_PORT:-18780}"
export ZOLT_DEMO_BACKEND_PORT="${ZOLT_DEMO_BACKEND_PORT:-18781}"
export ZOLT_DEMO_DIR
ZOLT_DEMO_DIR=$(mktemp -d)
OUT="$ZOLT_DEMO_DIR/tour.out"

ZOLT_BINARY="$BINARY" ./scripts/run-demo.sh >"$ZOLT_DEMO_DIR/demo.out" 2>&1 </dev/null &
DEMO=$!
trap 'kill "$DEMO" 2>/dev/null; wait "$DEMO" 2>/dev/null; rm -rf "$ZOLT_DEMO_DIR"' EXIT
# Killed, or its output closed (a pager quit early): the demo stops too,
# rather than holding its ports for the next run.
trap 'exit 1' INT TERM HUP PIPE

i=0
until curl -s -o /dev/null "http://127.0.0.1:$ZOLT_DEMO_PORT/" && \
      curl -s -o /dev/null "http://127.0.0.1:$ZOLT_DEMO_BACKEND_PORT/"; do
  i=$((i + 1))
  if [ $i -gt 150 ] || ! kill -0 "$DEMO" 2>/dev/null; then
    echo "FAIL: the demo did not start"; cat "$ZOLT_DEMO_DIR/demo.out"; exit 1
  fi
  sleep 0.2
done

./scripts/demo-tour.sh >"$OUT" 2>&1
status=$?
cat "$OUT"
FAILED=0
[ $status -eq 0 ] || { echo "FAIL: demo-tour.sh exited with $status"; FAILED=1; }
# Each step's outcome, as the tour prints it.
while IFS='|' read -r step text; do
  sed -n "/^== $step\./,/^== /p" "$OUT" | grep -qF -- "$text" ||
    { echo "FAIL: step $step does not show \"$text\""; FAILED=1; }
done <<'LIST'
1|answer: 200 from the backend
1|log (default.log): 
2|Your request was terminated.
2|ATTACK on URL by SQL
3|Thank you, Ann
3|ATTACK on FORM by HTML
4|ATTACK on URL by CLI
5|ATTACK on COOKIE by CLI
6|received file shell.jpg (image/jpeg), 0 bytes
7|answer: 200 with an empty body
7|ATTACK on CSRF
8|answer: 500 from the backend, leaks stripped
8|Striped response body from
9|Total attacks:
LIST
grep -q '^Every step behaved as described.$' "$OUT" || { echo "FAIL: no closing line"; FAILED=1; }
if grep -q 'FAILED' "$OUT"; then echo "FAIL: a step of the tour failed"; FAILED=1; fi
[ $FAILED -eq 0 ] && echo "demo tour: all steps passed"
exit $FAILED
