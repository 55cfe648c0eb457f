#!/usr/bin/env bash
# Builds with warnings as errors and runs every test, then every test program of that build
# under valgrind's memcheck, then builds and tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the test programs that start threads under ThreadSanitizer,
# fuzzes the readers for a bounded time (a clang build), and last builds the Debian packages and
# checks them (lintian, an install into a fresh root).
# The tests make private namespaces, so they need root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

run() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DVORNSSH_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

run build/ci
scripts/memcheck.sh build/ci
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run build/ci-sanitize -DVORNSSH_SANITIZE=ON -DVORNSSH_BUILD_BENCHMARKS=OFF
# ThreadSanitizer: the test programs labelled "threads". Its shadow memory needs a fixed address
# layout; gcc 12's runtime fails ("unexpected memory mapping") where the kernel randomises mmap with
# more bits than it knows, so the run goes without address randomisation (setarch -R, this run only).
cmake -S . -B build/ci-tsan -DVORNSSH_WERROR=ON -DVORNSSH_TSAN=ON -DVORNSSH_BUILD_BENCHMARKS=OFF
cmake --build build/ci-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch "$(uname -m)" -R \
  ctest --test-dir build/ci-tsan -L threads --output-on-failure -j"$jobs"
scripts/fuzz.sh 60
# The Debian packages: built as Debian builds them, lintian, and a fresh root that installs them.
scripts/package.sh build/packages
scripts/check-packages.sh build/packages
