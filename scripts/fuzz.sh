#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (ASan+UBSan), runs every seed once (the stored ones
# and the 1 MiB ones made at run time, whole), then fuzzes each for a bounded time, all at once.
# Mutated inputs stay within 64 KiB: that is past every buffer of the readers, and inputs of
# 1 MiB would cut the executions a second by a factor of ten or more. A finding fails the run;
# its input is kept under build/fuzz/findings. Needs root (mount namespaces).
#   scripts/fuzz.sh [seconds per fuzzer, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORNSSH_FUZZ=ON \
  -DVORNSSH_WERROR=ON -DVORNSSH_BUILD_TESTS=OFF -DVORNSSH_BUILD_BENCHMARKS=OFF >/dev/null
fuzzers=(conf_get conf_set keyvalue tokenise)
targets=()
for name in "${fuzzers[@]}"; do targets+=("vornssh_fuzz_$name" "vornssh_replay_$name"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rm -rf "$build/runs" "$build/findings"
mkdir -p "$build/findings"
pids=()
for name in "${fuzzers[@]}"; do
  corpus="$build/runs/$name/corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$name"/* "$corpus"/
  "$build/fuzz/vornssh_replay_$name" --write-large-seeds "$corpus"
  "$build/fuzz/vornssh_replay_$name" fuzz/corpus/"$name"
  # -timeout: an input that takes 10 s is a hang, and a finding.
  "$build/fuzz/vornssh_fuzz_$name" -max_total_time="$seconds" -timeout=10 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" "$corpus" >"$build/runs/$name/log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!fuzzers[@]}"; do
  name=${fuzzers[$i]}
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "fuzz: $name found something:" >&2
    tail -60 "$build/runs/$name/log" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/runs/$name/log")
  echo "fuzz: $name: ${runs:-?} executions in ${seconds} s, corpus $(ls "$build/runs/$name/corpus" | wc -l) inputs"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: findings kept in $build/findings; add each to fuzz/corpus/<fuzzer>/ with its fix" >&2
  exit 1
fi
echo "fuzz: no finding"
