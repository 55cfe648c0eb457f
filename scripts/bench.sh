#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark (RelWithDebInfo: optimised, with symbols for perf) in a folder of its own
# and runs every measure in the tests' sandbox; arguments go to the benchmark:
#   scripts/bench.sh [--rounds N] [--only TEXT] [scan] [registry] [conf] [service]
# Needs root, like the tests. Never run in CI: the figures are ratios of one run on one machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
scripts/setup.sh
dir=build/bench
build_tree "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNSSH_BUILD_TESTS=OFF -DVORNSSH_BUILD_BENCHMARKS=ON \
  -DVORNSSH_SANITIZE=OFF --target vornssh_bench >/dev/null

model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
. /etc/os-release
echo "machine: $(nproc) cores (${model:-unknown CPU}), $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)," \
  "$PRETTY_NAME, kernel $(uname -r), /var/tmp on $(findmnt -n -o FSTYPE,SOURCE -T /var/tmp | tr -s ' ')," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$dir/bench/vornssh_bench" "$@"
