#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds with warnings as errors and runs every test, lints the libraries and the tool
# (clang-tidy, cppcheck), runs every test program of that build under valgrind's memcheck,
# builds and tests again under AddressSanitizer and UndefinedBehaviorSanitizer, runs the test
# programs that start threads under ThreadSanitizer, fuzzes the readers for a bounded time (a
# clang build), builds the Debian packages and checks them (lintian, an install into a fresh
# root), and last boots them on Debian 12 and 13 (tests/booted/). The tests make private
# namespaces, so they need root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
scripts/setup.sh
# Every source, header, script and build file names its licence.
scripts/spdx.sh --check
jobs=$(nproc)

run() {
  local dir=$1
  shift
  build_tree "$dir" -DVORNSSH_WERROR=ON "$@"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

run build/ci
# clang-tidy and cppcheck over the libraries and the tool: a finding fails the run.
scripts/lint.sh build/ci
scripts/memcheck.sh build/ci
export_sanitizer_options
run build/ci-sanitize -DVORNSSH_SANITIZE=ON -DVORNSSH_BUILD_BENCHMARKS=OFF
# ThreadSanitizer: the test programs labelled "threads". Its shadow memory needs a fixed address
# layout; gcc 12's runtime fails ("unexpected memory mapping") where the kernel randomises mmap with
# more bits than it knows, so the run goes without address randomisation (setarch -R, this run only).
build_tree build/ci-tsan -DVORNSSH_WERROR=ON -DVORNSSH_TSAN=ON -DVORNSSH_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch "$(uname -m)" -R \
  ctest --test-dir build/ci-tsan -L threads --output-on-failure -j"$jobs"
scripts/fuzz.sh 60
# The Debian packages: built twice in fresh roots (byte for byte the same), lintian, installs,
# a partial upgrade from 7.0.0 and the autopkgtests in fresh roots.
scripts/package.sh --twice build/packages
# The booted stage below gives each release the packages built for it: this machine's release
# those above, every other one those of one build in a fresh root of that release
# (build/packages/RELEASE), made while the packages above are checked.
booted_releases=(bookworm trixie)
other_releases=()
for release in "${booted_releases[@]}"; do
  [ "$release" = "$(cat build/packages/release)" ] || other_releases+=("$release")
done
(for release in "${other_releases[@]}"; do scripts/package.sh --release "$release" "build/packages/$release"; done) \
  >build/packages-other-releases.log 2>&1 &
other_packages=$!
checked=0
scripts/check-packages.sh build/packages || checked=$?
if ! wait "$other_packages"; then
  cat build/packages-other-releases.log
  echo "test: the packages for ${other_releases[*]} did not build" >&2
  exit 1
fi
[ "$checked" -eq 0 ] || exit "$checked"
grep '^package: the source and binary packages' build/packages-other-releases.log || true

# --- Booted: the packages on a booted Debian 12 and 13 (tests/booted/bed.sh), systemd as PID 1 of
# a container on a private network, with the real system bus and Debian's own units. Only the
# tests' scripts run from this build folder, so it is configured, not built; the last test checks
# that nothing of the containers is left on the machine.
cmake -S . -B build/booted -DVORNSSH_BOOTED_PACKAGES="$PWD/build/packages" \
  -DVORNSSH_BOOTED_RELEASES="$(IFS=';' && echo "${booted_releases[*]}")" >/dev/null
booted=0
ctest --test-dir build/booted -L booted --output-on-failure -j4 || booted=$?
# Every row of every booted test by name, passed or not (CTest shows only a failed test's output).
grep -E '^[0-9]+/[0-9]+ Testing: |^(ok|FAILED): |^bed: .*skipped$' build/booted/Testing/Temporary/LastTest.log
exit "$booted"
