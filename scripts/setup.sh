#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need, on Debian, when something is missing.
#   scripts/setup.sh           installs what is missing (as root), then says how many are there
#   scripts/setup.sh --list    prints the names it installs, one a line (the README's list is checked
#                              against it), without the libFuzzer runtime, whose name is the release's
set -euo pipefail
# openssh-server: the tests ask OpenSSH's daemon to check the configurations the library writes,
# and run it under their own service manager. procps: the benchmarks' pgrep and pkill. dpkg-dev
# and file: the Debian packages take their dependencies on the system's libraries from
# dpkg-shlibdeps. groff-base checks the manuals. clang and its libFuzzer runtime (which clang
# alone does not bring without its recommended packages): the fuzzers. valgrind: the memcheck
# run over the tests. clang-tidy, cppcheck, clang-format and shellcheck: the lint (scripts/lint.sh).
# gcovr: the coverage report (scripts/coverage.sh). Every name exists on Debian 12 and 13
# alike, but for the runtime, whose name carries clang's major version (14 on Debian 12, 19 on
# Debian 13): it is chosen below. ssh-audit: the tests have it judge the daemon running each of
# vornsshctl's policies (no failing algorithm, and none warned of for "modern").
packages=(cmake g++ make pkg-config binutils libgtest-dev procps
  libsystemd-dev systemd dbus-user-session openssh-server openssh-client dpkg-dev file groff-base
  clang clang-tidy cppcheck clang-format shellcheck valgrind gcovr ssh-audit)
# debhelper and lintian: the Debian packages' build (scripts/package.sh) and check; debootstrap:
# the fresh root the packages are installed into (scripts/check-packages.sh). build-essential:
# dpkg-buildpackage checks that every package build has it, and it is only a Recommends of
# dpkg-dev, which the installation below leaves out. git: the 7.0.0 packages of the partial
# upgrade's check are built from the project's own history (scripts/check-packages.sh).
# autopkgtest runs the packages' own tests there. systemd-container: systemd-nspawn, which boots
# the booted tests' containers (tests/booted/bed.sh).
packages+=(debhelper lintian debootstrap build-essential git autopkgtest systemd-container)
# ansible-core and the checkers of its sanity tests: the Ansible collection's build, documentation and sanity checks.
# ansible-lint: its check of the collection and its examples. iproute2 and nftables: the fleet
# tests give each host a network namespace of its own, linked by a veth pair, and cut a host's
# network there (Debian installs nftables' service disabled).
packages+=(ansible-core pylint yamllint python3-pycodestyle python3-voluptuous python3-venv ansible-lint nftables iproute2)

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
elif [ $# -ne 0 ]; then
  echo "usage: scripts/setup.sh [--list]" >&2
  exit 2
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The major version of the clang that is installed, else of the one the release's "clang"
# package would install (it depends on clang-N); empty when neither is known.
clang_major() {
  if command -v clang >/dev/null 2>&1; then
    clang -dumpversion | cut -d. -f1
  else
    apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1
  fi
}

runtime_package() {
  local major
  major=$(clang_major)
  [ -n "$major" ] && echo "libclang-rt-$major-dev"
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
# With clang installed the runtime's name is known now; otherwise after the package lists' update.
runtime=""
if command -v clang >/dev/null 2>&1; then runtime=$(runtime_package) || true; fi
if [ -n "$runtime" ] && installed "$runtime"; then need_runtime=0; else need_runtime=1; fi
if [ ${#missing[@]} -gt 0 ] || [ "$need_runtime" -eq 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install: ${missing[*]}${runtime:+ }$runtime" >&2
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
  if [ "$need_runtime" -eq 1 ]; then
    [ -n "$runtime" ] || runtime=$(runtime_package) || true
    if [ -z "$runtime" ] || ! apt-cache show "$runtime" >/dev/null 2>&1; then
      echo "setup: this release has no libFuzzer runtime for its clang: ${runtime:-the version is unknown}" >&2
      exit 1
    fi
    missing+=("$runtime")
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  if [ "$new_daemon" -eq 1 ]; then
    systemctl disable --quiet ssh.service 2>/dev/null || true
  fi
fi
echo "setup: ${#packages[@]} packages and ${runtime:-$(runtime_package)} present (${#missing[@]} installed now)"
