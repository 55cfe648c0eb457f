#!/usr/bin/env bash
# Runs every test program of a plain (unsanitized) build under valgrind's memcheck, all at
# once: each program and every process it forks, the sandbox's included, must report no error
# and no leak. Programs the tests start with exec (the fake daemons, systemd, OpenSSH) are
# not traced. Needs root, as the tests do.
#   scripts/memcheck.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/memcheck.sh BUILD_DIR}
logs="$build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"

# valgrind 3.19 answers pidfd_send_signal(2) with ENOSYS: there the library signals as on a
# kernel without it (kill(2), only where /proc numbers processes as the caller does), so the two
# tests of a caller whose /proc is not its own find nothing killed. They run in both builds.
signal_filter='--gtest_filter=-SignalTest.ACallerInAPidNamespaceOfItsOwnReachesItsOwnProcesses:SignalTest.WithoutProcfdSignalsKillServesOnlyWhereProcNumbersAsTheCallerDoes'
programs=(
  tests/core/vorncore_tests
  "tests/registry/vornssh_tests $signal_filter"
  tests/conf/vornssh_conf_tests
  tests/service/vornssh_service_tests
  tests/service/vornssh_deadline_tests
  tests/robustness/vornssh_robustness_tests
  tests/robustness/vornssh_soak_tests
)
replays=(conf_get conf_set keyvalue tokenise)
# The command line's tests run vornsshctl itself: it is traced too, and nothing else they start.
traced_tool=(--trace-children=yes "--trace-children-skip=/usr/*,/lib/*,/bin/*,/sbin/*,*/fake_sshd")

valgrind=(valgrind --tool=memcheck --trace-children=no --child-silent-after-fork=no
  --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
  --error-exitcode=99 --num-callers=40 --suppressions=scripts/memcheck.supp)

pids=()
names=()
for entry in "${programs[@]}"; do
  read -r program arguments <<<"$entry"
  name=$(basename "$program")
  # shellcheck disable=SC2086  # the arguments are words
  "${valgrind[@]}" --log-file="$logs/$name.%p.log" "$build/$program" $arguments >"$logs/$name.out" 2>&1 &
  pids+=($!)
  names+=("$name")
done
name=vornsshctl_tests
"${valgrind[@]}" "${traced_tool[@]}" --log-file="$logs/$name.%p.log" "$build/tests/cli/$name" >"$logs/$name.out" 2>&1 &
pids+=($!)
names+=("$name")
for replay in "${replays[@]}"; do
  name=vornssh_replay_$replay
  "${valgrind[@]}" --log-file="$logs/$name.%p.log" "$build/fuzz/$name" "fuzz/corpus/$replay" >"$logs/$name.out" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "memcheck: ${names[$i]} failed:" >&2
    tail -30 "$logs/${names[$i]}.out" >&2
  fi
done
# Every process's own report: forked children that a test ends with a signal have none.
processes=$(ls "$logs"/*.log | wc -l)
bad=$(grep -lE "ERROR SUMMARY: [1-9]|(definitely|indirectly) lost: [1-9]" "$logs"/*.log || true)
if [ -n "$bad" ]; then
  failed=1
  for log in $bad; do
    echo "memcheck: $log:" >&2
    sed -n '/^==[0-9]*== [A-Z].*\(Invalid\|uninitialised\|definitely\|indirectly\|Mismatched\|overlap\)/,/^==[0-9]*== $/p' "$log" | head -80 >&2
  done
fi
if [ "$failed" -ne 0 ]; then
  echo "memcheck: errors or leaks; the reports are in $logs" >&2
  exit 1
fi
echo "memcheck: ${#pids[@]} programs, $processes processes, no error and no leak"
