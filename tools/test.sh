#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets up, builds and runs every test: once as a normal build, whose Debian packages lintian
# then checks and a booted Debian 12 container then runs as a service, once cross-built for
# arm64 and tested under emulation, once under AddressSanitizer and UndefinedBehaviorSanitizer, the
# gateway's, MQTT and Modbus tests once more under ThreadSanitizer; then runs each fuzz harness for
# a short while. Exits non-zero on any failure or finding.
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

echo "== the gateway's, MQTT and Modbus tests under ThreadSanitizer =="
started=$SECONDS
# Only what those tests run is built: the programs they start and the tests themselves, whose
# names CTest knows once the tree is configured.
tsan_tests='gateway|mqtt|modbus|config_changes'
cmake -S . -B build-tsan -G Ninja -DORVEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_TSAN=ON \
  -DORVEL_BUILD_BENCHMARKS=OFF >/dev/null
mapfile -t tsan_targets < <(ctest --test-dir build-tsan -N -R "$tsan_tests" | awk '/Test +#/ && $3 ~ /^tst_/ {print $3}')
cmake --build build-tsan -j "$jobs" --target orvel-gateway orvelctl "${tsan_targets[@]}"
rm -f build-tsan/tsan/report.*
tsan_failed=0
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 240 -R "$tsan_tests" || tsan_failed=1
# The programs the tests start report races into files, which a test that checks their exit
# status also notices; a report from one whose status no test reads counts as well.
if compgen -G "build-tsan/tsan/report.*" >/dev/null; then
  cat build-tsan/tsan/report.*
  tsan_failed=1
fi
echo "ThreadSanitizer stage: $((SECONDS - started)) s"
[ "$tsan_failed" = 0 ]

echo "== fuzzing: each libFuzzer harness for about 20 s (a long run: bash tools/fuzz.sh SECONDS) =="
bash tools/fuzz.sh 20
