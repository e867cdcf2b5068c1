#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Debian 12 system that the service test boots: a minimal bookworm from this machine's
# own Debian mirror, with systemd, a broker, a Modbus client and a serial device server, kept at
# ROOT (default build/service-root) so that later runs reuse it as long as it was made from the
# same list of packages. Prints ROOT. A half-made system is never kept.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-build/service-root}

# The mirror this machine already uses: the first Debian archive in its apt sources (one-line or
# deb822 form), so that the system is made from what the machine trusts and can reach.
shopt -s nullglob
sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
mirror=$(cat "${sources[@]}" 2>/dev/null | grep -v '^ *#' | grep -Eo '(https?|file)://[^ ]*/debian/?( |$)' |
         head -n 1 | tr -d ' ' || true)
mirror=${mirror:-http://deb.debian.org/debian}

# What the cases use inside (systemd, journald, a broker and its clients, a Modbus client, a
# device server for buses reached over TCP) and what the packages under test depend on, so that
# installing them needs no network.
include=systemd,systemd-sysv,dbus,mosquitto,mosquitto-clients,mbpoll,ser2net,libmodbus5,libtomlplusplus3,libmosquitto1,libmicrohttpd12,libssl3,init-system-helpers

# .complete holds the list the system was made from: a system made from another list is made again.
if [ -f "$root/.complete" ] && [ "$(cat "$root/.complete")" = "$include" ]; then
  echo "$root"
  exit 0
fi

bash tools/setup-deps.sh systemd-container debootstrap >&2
rm -rf "$root.partial"
mkdir -p "$(dirname "$root")"
echo "service-root: debootstrap bookworm from $mirror into $root" >&2
debootstrap --variant=minbase --include="$include" bookworm "$root.partial" "$mirror" >&2 ||
  { tail -n 30 "$root.partial/debootstrap/debootstrap.log" >&2 || true; exit 1; }
# Downloaded packages are not needed again; the boot must not wait for a network or ask for a
# login on a console nobody reads.
rm -rf "$root.partial"/var/cache/apt/archives/*.deb
echo orvel-service > "$root.partial/etc/hostname"
echo "$include" > "$root.partial/.complete"
rm -rf "$root"
mv "$root.partial" "$root"
echo "$root"
