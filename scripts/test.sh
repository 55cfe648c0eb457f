#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds with warnings as errors and runs every test, lints the libraries and the tool
# (clang-tidy, cppcheck), runs every test program of that build under valgrind's memcheck,
# builds and tests again under AddressSanitizer and UndefinedBehaviorSanitizer, runs the test
# programs that start threads under ThreadSanitizer, fuzzes the readers for a bounded time (a
# clang build), builds the Debian packages and checks them (lintian, an install into a fresh
# root), and last boots them on Debian 12 and 13 (tests/booted/). The tests make private
# namespaces, so they need root.
# One line a stage below: its name, the pattern of the lines in its output that give its counts,
# its command. Each stage's output is kept in build/stages/NAME.log; the run ends with every
# stage's time and counts, and stops at the first stage that fails. JOBS (default: every core)
# sets how many tests run at once, BUILD_JOBS how many compilers, LINT_JOBS how many units.
#   scripts/test.sh [--without-booted]
# --without-booted leaves the booted stage out: CI's run in the other release's root gives it,
# since the machine's own run boots both releases already.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
with_booted=1
case "${1:-}" in
  "") ;;
  --without-booted) with_booted=0 ;;
  *)
    echo "usage: scripts/test.sh [--without-booted]" >&2
    exit 2
    ;;
esac

# A build of the tree with warnings as errors, and its tests.
tested_build() {
  local dir=$1
  shift
  build_tree "$dir" -DVORNSSH_WERROR=ON "$@"
  ctest_counted "$dir"
}

# ASan+UBSan over every test, their settings for this stage only.
sanitized_build() {
  export_sanitizer_options
  tested_build build/ci-sanitize -DVORNSSH_SANITIZE=ON -DVORNSSH_BUILD_BENCHMARKS=OFF
}

# ThreadSanitizer: the test programs labelled "threads". Its shadow memory needs a fixed address
# layout; gcc 12's runtime fails ("unexpected memory mapping") where the kernel randomises mmap with
# more bits than it knows, so the run goes without address randomisation (setarch -R, this run only).
tsan_build() {
  build_tree build/ci-tsan -DVORNSSH_WERROR=ON -DVORNSSH_TSAN=ON -DVORNSSH_BUILD_BENCHMARKS=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch "$(uname -m)" -R \
    bash -c '. scripts/lib.sh && ctest_counted build/ci-tsan -L threads'
}

# The releases the booted stage boots, each with the packages built for it: this machine's
# release those of the package stage, every other one those of one build in a fresh root of that
# release (build/packages/RELEASE), made while the packages are checked.
booted_releases=(bookworm trixie)

checked_packages() {
  local release others=() checked=0 built
  [ "$with_booted" -eq 1 ] || { scripts/check-packages.sh build/packages; return; }
  for release in "${booted_releases[@]}"; do
    [ "$release" = "$(cat build/packages/release)" ] || others+=("$release")
  done
  (for release in "${others[@]}"; do scripts/package.sh --release "$release" "build/packages/$release"; done) \
    >build/packages-other-releases.log 2>&1 &
  built=$!
  scripts/check-packages.sh build/packages || checked=$?
  if ! wait "$built"; then
    cat build/packages-other-releases.log
    echo "test: the packages for ${others[*]} did not build" >&2
    return 1
  fi
  grep '^package: the source and binary packages' build/packages-other-releases.log || true
  return "$checked"
}

# The packages on a booted Debian 12 and 13 (tests/booted/bed.sh), systemd as PID 1 of a
# container on a private network, with the real system bus and Debian's own units. Only the tests'
# scripts run from this build folder, so it is configured, not built; the last test checks that
# nothing of the containers is left on the machine. Every row of every booted test is named,
# passed or not (CTest shows only a failed test's output).
booted_tests() {
  local status=0
  cmake -S . -B build/booted -DVORNSSH_BOOTED_PACKAGES="$PWD/build/packages" \
    -DVORNSSH_BOOTED_RELEASES="$(IFS=';' && echo "${booted_releases[*]}")" >/dev/null
  JOBS=4 ctest_counted build/booted -L booted || status=$?
  grep -E '^[0-9]+/[0-9]+ Testing: |^(ok|FAILED): |^bed: .*skipped$' build/booted/Testing/Temporary/LastTest.log
  return "$status"
}

rm -rf --one-file-system build/stages
stage setup '^setup: ' scripts/setup.sh
# Every source, header, script and build file names its licence.
stage spdx '^spdx: ' scripts/spdx.sh --check
stage build '^ctest: ' tested_build build/ci
# clang-tidy and cppcheck over the libraries and the tool: a finding fails the run.
stage lint '^lint: .*finding|^== ' scripts/lint.sh build/ci
stage memcheck '^memcheck: ' scripts/memcheck.sh build/ci
stage sanitizers '^ctest: ' sanitized_build
stage tsan '^ctest: ' tsan_build
stage fuzz '^fuzz: ' scripts/fuzz.sh 60
# The Debian packages: built twice in fresh roots (byte for byte the same), lintian, installs,
# a partial upgrade from 7.0.0 and the autopkgtests in fresh roots.
stage package '^package: |tests passed' scripts/package.sh --twice build/packages
stage check-packages '^check-packages: |^[EWIPXO]: [a-z0-9][a-z0-9.+-]*( source)?: |^package: the source' \
  checked_packages
[ "$with_booted" -eq 0 ] || stage booted '^ctest: |^FAILED: ' booted_tests
stage_summary "test.sh: green"
