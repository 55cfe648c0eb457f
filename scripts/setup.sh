#!/usr/bin/env bash
# Installs what building and testing need, on Debian, when something is missing.
set -euo pipefail
packages=(cmake g++ make pkg-config binutils libgtest-dev libbenchmark-dev
  libsystemd-dev systemd dbus-user-session openssh-server openssh-client)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
