#!/bin/sh
# Builds zolt and starts it in front of the demo backend (demo/backend.py,
# Python's standard library): zolt on 127.0.0.1:$ZOLT_DEMO_PORT (8080), the
# backend on 127.0.0.1:$ZOLT_DEMO_BACKEND_PORT (8081). Log files and
# zolt's standard output (zolt.out) go to build/demo-run. Stop with Ctrl-C.
#
#   ZOLT_BINARY=path   use this zolt binary instead of building one
#   ZOLT_DEMO_DIR=dir  where the demo runs and logs (default build/demo-run)
#
# Without a terminal (CI) it runs the same way; stop it with SIGTERM.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PORT="${ZOLT_DEMO_PORT:-8080}"
BACKEND_PORT="${ZOLT_DEMO_BACKEND_PORT:-8081}"

if [ -z "${ZOLT_BINARY:-}" ]; then
  # Only the zolt target is built. A build directory that exists keeps its
  # options (scripts/test.sh builds the tests in the same one).
  if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZOLT_TESTS=OFF -DZOLT_BENCH=OFF >/dev/null
  fi
  ninja -C build zolt
  ZOLT_BINARY="$ROOT/build/zolt"
fi
case "$ZOLT_BINARY" in /*) ;; *) ZOLT_BINARY="$ROOT/$ZOLT_BINARY" ;; esac

RUN="${ZOLT_DEMO_DIR:-$ROOT/build/demo-run}"
mkdir -p "$RUN"
sed -e "s/127\.0\.0\.1:8080->127\.0\.0\.1:8081/127.0.0.1:$PORT->127.0.0.1:$BACKEND_PORT/" \
  demo/zolt.yml >"$RUN/zolt.yml"

python3 "$ROOT/demo/backend.py" "$BACKEND_PORT" "$ROOT/demo/site" >"$RUN/backend.log" 2>&1 &
BACKEND=$!
ZOLT=""
SHOW=""
stop() {
  for p in $ZOLT $SHOW $BACKEND; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap 'stop; exit 0' INT TERM HUP PIPE
trap stop EXIT

cat <<TEXT

zolt is starting on http://127.0.0.1:$PORT (demo backend on 127.0.0.1:$BACKEND_PORT).

Try, in another terminal:

  # the guided tour: clean and blocked requests, the CSRF check, a leak
  # stripped from an error page, and the statistics
  ZOLT_DEMO_PORT=$PORT ./scripts/demo-tour.sh

  # passed to the backend:
  curl -i 'http://127.0.0.1:$PORT/?q=hello'

  # blocked (the address in X-Forwarded-For is on the blacklist):
  curl -i -H 'X-Forwarded-For: 203.0.113.66' 'http://127.0.0.1:$PORT/'

Every 5 seconds in which something was blocked, zolt prints its statistics.
Press Ctrl-C to stop.

TEXT
cd "$RUN"
: >zolt.out
# zolt's standard output goes to zolt.out, where the tour reads the
# statistics, and is shown here as it comes.
"$ZOLT_BINARY" -f zolt.yml >zolt.out 2>&1 &
ZOLT=$!
tail -n +1 -f zolt.out &
SHOW=$!
wait "$ZOLT" || true
