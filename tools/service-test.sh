#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# orvel-gateway under a real systemd: a copy of the Debian 12 system of tools/service-root.sh
# (made once, kept under the build folder), the orvelseries-cli and orvelseries-gateway packages
# of BUILD installed in it with apt as a user would, then tests/service/tst_service boots it and
# runs its cases. Needs root. Usage: bash tools/service-test.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [ "$(id -u)" -ne 0 ]; then
  echo "service-test: booting a container needs root" >&2
  exit 1
fi
shopt -s nullglob
debs=("$build"/orvelseries-cli_*.deb "$build"/orvelseries-gateway_*.deb)
if [ ${#debs[@]} -ne 2 ]; then
  echo "service-test: build the packages first: cmake --build $build --target package" >&2
  exit 1
fi

base=$(bash tools/service-root.sh "$build/service-root")
run="$build/service-run"
rm -rf "$run"
cp -a "$base" "$run"
mkdir -p "$run/debs"
cp "${debs[@]}" "$run/debs/"
# No network: everything the packages need is in the base system already.
systemd-nspawn -q -D "$run" --register=no --keep-unit --private-network -E DEBIAN_FRONTEND=noninteractive -- \
  /bin/sh -c 'apt-get install -y -q --no-install-recommends /debs/*.deb'

ORVEL_SERVICE_ROOT="$PWD/$run" ctest --test-dir "$build" -R '^tst_service$' --output-on-failure --timeout 900
rm -rf "$run"
