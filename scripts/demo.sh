#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and vornsshctl and runs the demonstration in a private sandbox (needs root),
# checking that it leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
scripts/setup.sh
build_tree build/demo -DVORNSSH_BUILD_TESTS=OFF -DVORNSSH_BUILD_BENCHMARKS=OFF --target vornssh_demo >/dev/null
exec scripts/leaves_nothing_behind.sh build/demo/demo/vornssh_demo
