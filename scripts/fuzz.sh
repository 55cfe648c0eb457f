#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer programs with clang (ASan+UBSan), runs every seed once (the stored ones
# and the 1 MiB ones made at run time, whole), then fuzzes each for a bounded time, all at once.
# Mutated inputs stay within 64 KiB: that is past every buffer of the readers, and inputs of
# 1 MiB would cut the executions a second by a factor of ten or more. A finding fails the run;
# its input is kept under build/fuzz/findings. Needs root (mount namespaces).
#   scripts/fuzz.sh [seconds per fuzzer, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
scripts/setup.sh
seconds=${1:-60}
build=build/fuzz
configure_tree "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORNSSH_FUZZ=ON \
  -DVORNSSH_WERROR=ON -DVORNSSH_BUILD_TESTS=OFF -DVORNSSH_BUILD_BENCHMARKS=OFF >/dev/null
# The fuzzers are those of fuzz/CMakeLists.txt, as the build's replay tests name them.
mapfile -t fuzzers < <(fuzzers "$build")
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz: $build lists no fuzz.replay test" >&2
  exit 1
fi
targets=()
for name in "${fuzzers[@]}"; do targets+=("vornssh_fuzz_$name" "vornssh_replay_$name"); done
build_tree "$build" --target "${targets[@]}" >/dev/null

export_sanitizer_options
rm -rf "$build/runs" "$build/findings"
mkdir -p "$build/findings"
for name in "${fuzzers[@]}"; do
  corpus="$build/runs/$name/corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$name"/* "$corpus"/
  "$build/fuzz/vornssh_replay_$name" --write-large-seeds "$corpus"
  "$build/fuzz/vornssh_replay_$name" fuzz/corpus/"$name"
  # -timeout: an input that takes 10 s is a hang, and a finding.
  start_job "$name" "$build/runs/$name/log" \
    "$build/fuzz/vornssh_fuzz_$name" -max_total_time="$seconds" -timeout=10 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" "$corpus"
done
report() {
  local name=$1 log=$2 status=$3 runs
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name found something:" >&2
    tail -60 "$log" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $name: ${runs:-?} executions in ${seconds} s, corpus $(find "$build/runs/$name/corpus" -mindepth 1 -maxdepth 1 | wc -l) inputs"
}
if ! wait_jobs report; then
  echo "fuzz: findings kept in $build/findings; add each to fuzz/corpus/<fuzzer>/ with its fix" >&2
  exit 1
fi
echo "fuzz: no finding"
