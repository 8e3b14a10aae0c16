#!/bin/sh
# Installs the Debian 12 packages zolt needs to build, test and benchmark.
# Only what is missing is installed; running it again is cheap.
set -eu

PACKAGES="g++ cmake ninja-build ccache pkg-config make
libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libssl-dev openssl curl ca-certificates
libre2-dev libyaml-cpp-dev libfmt-dev zlib1g-dev libgumbo-dev
libjpeg62-turbo-dev libturbojpeg0-dev libspng-dev libgif-dev
libdeflate-dev libvectorscan-dev libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev
clang-14 libclang-rt-14-dev python3 pebble
dpkg-dev fakeroot lintian binutils man-db groff-base systemd
python3-websockets prometheus haproxy"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing:$missing"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi
