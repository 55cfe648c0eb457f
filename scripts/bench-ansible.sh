#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the roll-out benchmark: the safe roll-out (vorn.ssh.settings with
# confirm_timeout) and a templated sshd_config with a restart, to fleets of sandboxed hosts over
# real SSH, forks = hosts, all hosts at once and then serial: 1. Arguments go to the benchmark:
#   scripts/bench-ansible.sh [--rounds N] [HOSTS...]      (default: 10 and 30 hosts)
# Needs root, like the tests. Never run in CI: the figures are one run on one machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
scripts/setup.sh
dir=build/bench-ansible
# The fleet is the tests' own (tests/ansible), so this build has the tests.
build_tree "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNSSH_BUILD_TESTS=ON -DVORNSSH_BUILD_BENCHMARKS=ON \
  -DVORNSSH_SANITIZE=OFF --target vornssh_bench_ansible >/dev/null
. /etc/os-release
echo "machine: $(nproc) cores, $PRETTY_NAME, $(/usr/bin/ansible-playbook --version | head -n1), load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$dir/bench/ansible/vornssh_bench_ansible" "$@"
