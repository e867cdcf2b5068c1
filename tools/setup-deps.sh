#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every Debian package that building, testing and running the console need.
# Quick when all is there: apt-get runs only for what is missing, and its index is refreshed only then.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libxcb1-dev          # the console checks that its X display answers before Qt aborts on it
  qt6-charts-dev libqt6opengl6-dev  # the bus monitor's trend (Qt Charts finds its OpenGL part)
  qt6-svg-dev          # the trend saved as SVG
  libcsv-dev           # tests read the CSV back with another parser
  fonts-nanum          # the dialogs show Korean text
  qt6-tools-dev qt6-l10n-tools  # the translations: Qt6LinguistTools for CMake, lupdate and lrelease
  xvfb xauth x11-utils imagemagick  # screenshots of the dialogs under a real X server
  help2man dpkg-dev file              # manual pages; the Debian package's library dependencies
  desktop-file-utils appstream lintian  # checks of the desktop entry, the metadata and the package
  devscripts           # hardening-check reads each program's hardening
  libcli11-dev libmosquitto-dev libssl-dev nlohmann-json3-dev  # orvelctl: its command line, MQTT (and why TLS failed), JSON
  mosquitto openssl    # orvelctl's tests: a real broker on loopback, certificates for its TLS
  clang                # the libFuzzer harnesses (tools/fuzz.sh)
  libtomlplusplus-dev libmodbus-dev libsystemd-dev  # orvel-gateway: its configuration, Modbus TCP, sd_notify
  mbpoll mosquitto-clients systemd  # the gateway's tests: an independent Modbus client, systemd-analyze
  systemd-container debootstrap     # the gateway under a real systemd: a booted Debian 12 container
  python3-pymodbus python3-serial-asyncio  # the gateway's tests: a second Modbus client written by others (its client module imports serial_asyncio, only recommended)
  rabbitmq-server      # the gateway's tests: a second broker, whose retained messages reach only subscriptions without wildcards
  ser2net              # network buses: a serial device server, raw TCP and RFC 2217, serving pseudo-terminals
  libmicrohttpd-dev    # orvel-gateway: its HTTP listener (metrics and the status page)
  prometheus chromium  # the HTTP side's tests: promtool judges the metrics, a headless browser loads the status page
  nftables iproute2    # network buses: a device server that lost power, its packets dropped in a network namespace
)

# Other scripts name the packages they need instead: bash tools/setup-deps.sh PACKAGE...
if [ $# -gt 0 ]; then packages=("$@"); fi

native=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  # Installed for this machine (or arch-independent), or installed as the one copy the name asks
  # for (an arm64 name of the cross build): a package present for both architectures, as the arm64
  # stage leaves some, answers once per architecture and is no reason to run apt again.
  if ! dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$p" 2>/dev/null |
       grep -Eq "^installed ($native|all)\$" && [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-deps: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
