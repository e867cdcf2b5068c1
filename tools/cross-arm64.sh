#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds the packages that need no display (orvelseries-cli and orvelseries-gateway) for
# arm64 with Debian's multiarch packages, runs their tests under
# qemu-user-static, checks the packages with lintian and that apt could install them on arm64.
#
#   bash tools/cross-arm64.sh [BUILD_DIR]     (default build-arm64)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-arm64}

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  $sudo apt-get update -qq
fi
# libstdc++6:arm64 where dpkg-shlibdeps finds it (the cross compiler keeps its own copy elsewhere).
# libc6:arm64 (which it brings) also gives the emulator the loader matching the libraries.
bash tools/setup-deps.sh crossbuild-essential-arm64 qemu-user-static libstdc++6:arm64 \
  libmosquitto-dev:arm64 libssl-dev:arm64 libtomlplusplus-dev:arm64 libmodbus-dev:arm64 libsystemd-dev:arm64 \
  libmicrohttpd-dev:arm64

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_HEADLESS=ON -DORVEL_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 240

rm -f "$build"/orvelseries*.deb
cmake --build "$build" --target package
lintian --fail-on error --tag-display-limit 0 "$build"/orvelseries*_arm64.deb
# What apt would do on an arm64 machine: every dependency found in the arm64 archive.
for deb in "$build"/orvelseries*_arm64.deb; do
  apt-get install --simulate -qq "$(realpath "$deb")" >/dev/null
done
echo "cross-arm64: $(cd "$build" && ls orvelseries*_arm64.deb | tr '\n' ' ')built and tested"
