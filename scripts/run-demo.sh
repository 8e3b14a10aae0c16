#!/bin/sh
# Builds zolt and runs it with the bundled demo configuration.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build zolt
mkdir -p build/demo
cp demo/zolt.yml build/demo/zolt.yml
cd build/demo
exec ../zolt -f zolt.yml
