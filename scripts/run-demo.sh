#!/bin/sh
# Builds zolt and starts it on 127.0.0.1:8080 in front of a small demo
# backend (Python's standard-library file server on 127.0.0.1:8081).
# Log files go to build/demo-run. Stop with Ctrl-C.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build zolt

RUN="$ROOT/build/demo-run"
mkdir -p "$RUN"
cp demo/zolt.yml "$RUN/zolt.yml"

python3 -m http.server 8081 --bind 127.0.0.1 --directory "$ROOT/demo/site" \
  >"$RUN/backend.log" 2>&1 &
BACKEND=$!
trap 'kill "$BACKEND" 2>/dev/null || true' EXIT INT TERM

cat <<'TEXT'

zolt is starting on http://127.0.0.1:8080 (demo backend on 127.0.0.1:8081).

Try, in another terminal:

  # passed to the backend:
  curl -i 'http://127.0.0.1:8080/?q=hello'

  # blocked (the address in X-Forwarded-For is on the blacklist):
  curl -i -H 'X-Forwarded-For: 203.0.113.66' 'http://127.0.0.1:8080/'

Every 5 seconds in which something was blocked, zolt prints its statistics.
Press Ctrl-C to stop.

TEXT
cd "$RUN"
"$ROOT/build/zolt" -f zolt.yml &
ZOLT=$!
trap 'kill "$ZOLT" "$BACKEND" 2>/dev/null || true' EXIT INT TERM
wait "$ZOLT"
