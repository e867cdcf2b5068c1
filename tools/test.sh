#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets up, builds and runs every test: once as a normal build, whose Debian packages lintian
# then checks and a booted Debian 12 container then runs as a service, once cross-built for
# arm64 and tested under emulation, once under AddressSanitizer and UndefinedBehaviorSanitizer; then runs each fuzz harness for a short while. Exits non-zero
# on any failure or finding.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 240
}

echo "== build and test =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== Debian packages, checked by lintian =="
rm -f build/orvelseries*.deb
cmake --build build --target package
lintian --fail-on error --tag-display-limit 0 build/orvelseries*.deb

echo "== orvel-gateway under a real systemd: the packages installed in a booted Debian 12 container =="
started=$SECONDS
bash tools/service-test.sh build
echo "service stage: $((SECONDS - started)) s"

echo "== arm64: cross-built, tested under qemu-user, packaged and checked =="
started=$SECONDS
bash tools/cross-arm64.sh
echo "arm64 stage: $((SECONDS - started)) s"

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer =="
run_suite build-san -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON

echo "== fuzzing: each libFuzzer harness for about 20 s (a long run: bash tools/fuzz.sh SECONDS) =="
bash tools/fuzz.sh 20
