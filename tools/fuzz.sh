#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer harnesses of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for SECONDS (default 3600: a long run; the test
# command runs each for 20). Seeds come from tests/fuzz/corpus/<harness>, which is only read;
# what a run finds goes to build-fuzz/corpus/<harness>, and an input that breaks a rule or crashes
# to build-fuzz/findings/, with a non-zero exit. Reproduce one with:
#   build-fuzz/fuzz_<harness> build-fuzz/findings/<harness>-crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-3600}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS per harness]" >&2; exit 2 ;;
esac

cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-fuzz -j "$(nproc)"

mkdir -p build-fuzz/findings
for harness in answer_decoder typed_command sim_requests modbus_requests command_payload broker_address \
               gateway_config telnet_receive share_framing; do
  # A configuration file with a few buses is longer than any frame or request.
  max_len=512
  [ "$harness" = gateway_config ] && max_len=4096
  echo "== fuzz_${harness}, ${seconds} s =="
  mkdir -p "build-fuzz/corpus/${harness}"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz_${harness}" -max_total_time="${seconds}" -print_final_stats=1 -max_len="${max_len}" \
      -artifact_prefix="build-fuzz/findings/${harness}-" \
      "build-fuzz/corpus/${harness}" "tests/fuzz/corpus/${harness}"
done
