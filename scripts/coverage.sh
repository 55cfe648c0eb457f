#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line and branch coverage of the libraries and the tool over the whole test suite: builds with
# gcc's --coverage in build/coverage (unoptimised, so that lines map one to one), runs every
# test, then prints gcovr's figures per file and in all for platform/, src/, tools/ and common/
# (tests/, fuzz/, bench/ and demo/ left out). Branches exclude the ones only an exception takes
# and those the compiler proves unreachable. The HTML pages are build/coverage/coverage/index.html.
# Needs root (the tests do); scripts/setup.sh, which it runs first, installs Debian's gcovr.
#   scripts/coverage.sh              (COVERAGE_JOBS sets the parallelism, default every core)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=build/coverage
jobs=${COVERAGE_JOBS:-$(nproc)}
build_jobs=$jobs
scripts/setup.sh

# Atomic counters: the tests run the libraries on many threads at once, whose plain increments
# would lose counts or wrap them (gcov then reports branches taken a negative number of times).
build_tree "$build" -DCMAKE_BUILD_TYPE=Debug -DVORNSSH_WERROR=ON -DVORNSSH_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_C_FLAGS=--coverage -fprofile-update=atomic" "-DCMAKE_CXX_FLAGS=--coverage -fprofile-update=atomic" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
# Counts from an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete
status=0
ctest --test-dir "$build" -j"$jobs" --output-on-failure || status=$?

# Processes that end with _exit or a signal (forked children, killed writers) write no counts:
# what only they run shows as uncovered.
rm -rf "$build/coverage"
mkdir -p "$build/coverage"
gcovr --root . --object-directory "$build" --exclude-directories '.*/CMakeFiles/[0-9.]+' -j "$jobs" \
  --filter 'platform/' --filter 'src/' --filter 'tools/' --filter 'common/' \
  --exclude 'tests/' --exclude 'fuzz/' --exclude 'bench/' --exclude 'demo/' \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt "$build/coverage/lines.txt" --html-details "$build/coverage/index.html" --print-summary "$build"
gcovr --root . --object-directory "$build" --exclude-directories '.*/CMakeFiles/[0-9.]+' -j "$jobs" \
  --filter 'platform/' --filter 'src/' --filter 'tools/' --filter 'common/' \
  --exclude 'tests/' --exclude 'fuzz/' --exclude 'bench/' --exclude 'demo/' \
  --exclude-unreachable-branches --exclude-throw-branches \
  --branches --txt "$build/coverage/branches.txt" "$build" >/dev/null
echo
echo "== lines per file (missing: the lines never run)"
cat "$build/coverage/lines.txt"
echo
echo "== branches per file"
cat "$build/coverage/branches.txt"
if [[ $status -ne 0 ]]; then
  echo "coverage: some tests failed (ctest exit $status); the figures cover the tests that ran" >&2
fi
exit "$status"
