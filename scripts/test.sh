#!/bin/sh
# Installs what is missing, builds everything and runs the whole test suite:
# the unit and end-to-end tests, the same tests under ASan+UBSan, the
# concurrency tests under ThreadSanitizer, and a short run of every fuzz
# target.
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"

./scripts/install-deps.sh

echo "== build (release) and tests ($(date +%T))"
# Tests and benchmarks on explicitly: run-demo.sh and package.sh configure
# a fresh build directory without them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLT_TESTS=ON -DZOLT_BENCH=ON >/dev/null
ninja -C build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== Debian package from the release build, and its checks ($(date +%T))"
./scripts/package.sh build
./scripts/check-package.sh

echo "== the demo and its tour, end to end ($(date +%T))"
./scripts/check-demo-tour.sh build/zolt

echo "== three instances behind HAProxy sharing certificates, with Pebble ($(date +%T))"
ZOLT_BINARY=build/zolt /usr/bin/python3 bench/scale/run.py

echo "== build (ASan+UBSan) and tests ($(date +%T))"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZOLT_SANITIZE=ON -DZOLT_BENCH=OFF >/dev/null
ninja -C build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "== build (ThreadSanitizer) and the concurrency tests ($(date +%T))"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZOLT_TSAN=ON -DZOLT_BENCH=OFF >/dev/null
ninja -C build-tsan -j "$JOBS" concurrency_tests
# A race in the reloads shows at the first reload that has it; each reload
# merges the whole sample catalogue, which is slow under ThreadSanitizer.
ZOLT_TEST_RELOADS=3 \
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -L concurrency

echo "== fuzz targets (clang, libFuzzer): build and a short run each ($(date +%T))"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOLT_FUZZ=ON -DZOLT_TESTS=OFF -DZOLT_BENCH=OFF >/dev/null
# Only the fuzz targets (and the libraries they use) are built here.
FUZZ_TARGETS=$(ninja -C build-fuzz -t targets all | sed -n 's/^\(fuzz\/fuzz_[a-z_]*\): .*/\1/p')
ninja -C build-fuzz -j "$JOBS" $FUZZ_TARGETS
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work="build-fuzz/work/$name"
  mkdir -p "$work"
  set -- "$work"
  [ -d "fuzz/corpus/${name#fuzz_}" ] && set -- "$work" "fuzz/corpus/${name#fuzz_}"
  echo "-- $name"
  if ! "$f" -max_total_time="${FUZZ_SECONDS:-10}" -rss_limit_mb=2048 "$@" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "fuzz target $name failed"
    exit 1
  fi
  tail -n 1 "$work.log"
done
echo "== all tests passed ($(date +%T))"
