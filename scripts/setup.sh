#!/usr/bin/env bash
# Installs what building and testing need, on Debian, when something is missing.
set -euo pipefail
# openssh-server: the tests ask OpenSSH's daemon to check the configurations the library writes,
# and run it under their own service manager. procps: the benchmarks' pgrep and pkill. dpkg-dev
# and file: CPack's Debian packages take their dependencies on the system's libraries from
# dpkg-shlibdeps. groff-base checks the manuals. clang and libclang-rt-14-dev (libFuzzer's
# runtime, which clang alone does not bring without its recommended packages): the fuzzers.
# valgrind: the memcheck run over the tests.
packages=(cmake g++ make pkg-config binutils libgtest-dev procps
  libsystemd-dev systemd dbus-user-session openssh-server openssh-client dpkg-dev file groff-base
  clang libclang-rt-14-dev valgrind)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  # Installing the daemon's package would start and enable an SSH listener on this machine;
  # the tests never need one. A policy-rc.d (Debian's switch for maintainer scripts) keeps the
  # service from starting during the installation, and the unit is disabled afterwards.
  new_daemon=0
  if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
    new_daemon=1
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' >"$policy"
      chmod 755 "$policy"
      trap 'rm -f "$policy"' EXIT
    fi
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  if [ "$new_daemon" -eq 1 ]; then
    systemctl disable --quiet ssh.service 2>/dev/null || true
  fi
fi
