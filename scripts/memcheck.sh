#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test program of a plain (unsanitized) build under valgrind's memcheck, all at
# once: each program and every process it forks, the sandbox's included, must report no error
# and no leak. Programs the tests start with exec (the fake daemons, systemd, OpenSSH) are
# not traced. Needs root, as the tests do.
#   scripts/memcheck.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${1:?usage: scripts/memcheck.sh BUILD_DIR}
logs="$build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"

# Every test program of the build, as CTest knows them (a new one is memchecked by being a test).
unbuilt=$(ctest_commands "$build" | awk -F '\t' 'NF == 1 {print "  " $1}')
if [ -n "$unbuilt" ]; then
  echo "memcheck: tests of $build whose program is not built:" >&2
  echo "$unbuilt" >&2
  exit 1
fi
mapfile -t programs < <(test_programs "$build")
if [ ${#programs[@]} -eq 0 ]; then
  echo "memcheck: $build has no test program (configure and build it with the tests first)" >&2
  exit 1
fi

# valgrind 3.19 answers pidfd_send_signal(2) with ENOSYS: there the library signals as on a
# kernel without it (kill(2), only where /proc numbers processes as the caller does), so the two
# tests of a caller whose /proc is not its own find nothing killed. They run in both builds.
# The forged job ends: the forger's second way must land its signals between the caller's match
# and the manager's reply, a moment valgrind's pace leaves it no chance to meet, so those two run
# in the plain, sanitizer and thread builds only.
declare -A arguments=(
  [vornssh_tests]='--gtest_filter=-SignalTest.ACallerInAPidNamespaceOfItsOwnReachesItsOwnProcesses:SignalTest.WithoutProcfdSignalsKillServesOnlyWhereProcNumbersAsTheCallerDoes'
  [vornssh_service_tests]='--gtest_filter=-BusTrustTest.AForgedJobEndIsNotTheJobsEnd:BusTrustTest.TheDaemonControlActsOnTheRealEnd'
)
# The command line's tests run vornsshctl itself: it is traced too, and nothing else they start.
declare -A tracing=(
  [vornsshctl_tests]='--trace-children=yes --trace-children-skip=/usr/*,/lib/*,/bin/*,/sbin/*,*/fake_sshd'
)

# shellcheck disable=SC2054 # the commas are valgrind's, within one option
valgrind=(valgrind --tool=memcheck --trace-children=no --child-silent-after-fork=no
  --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
  --error-exitcode=99 --num-callers=40 --suppressions=scripts/memcheck.supp)

declare -A used=()
for entry in "${programs[@]}"; do
  IFS=$'\t' read -r -a command <<<"$entry"
  program=$(basename "${command[0]}")
  # The fleet's driver only starts hosts and runs ansible-playbook, which valgrind does not trace.
  [[ $program == vornssh_ansible_tests ]] && continue
  # Split at blanks, never expanded as file names.
  read -r -a traced <<<"${tracing[$program]:-}"
  read -r -a extra <<<"${arguments[$program]:-}"
  # One program that CTest runs with two commands keeps two sets of logs.
  name=$program
  for ((n = 2; ${used[$name]:-0} == 1; n++)); do name=$program.$n; done
  used[$name]=1
  start_job "$name" "$logs/$name.out" "${valgrind[@]}" "${traced[@]}" --log-file="$logs/$name.%p.log" \
    "${command[@]}" "${extra[@]}"
done

failed=0
report() {
  if [ "$3" -ne 0 ]; then
    echo "memcheck: $1 failed:" >&2
    tail -30 "$2" >&2
  fi
}
wait_jobs report || failed=1
# Every process's own report: forked children that a test ends with a signal have none.
processes=$(find "$logs" -maxdepth 1 -name '*.log' | wc -l)
bad=$(grep -lE "ERROR SUMMARY: [1-9]|(definitely|indirectly) lost: [1-9]" "$logs"/*.log || true)
if [ -n "$bad" ]; then
  failed=1
  for log in $bad; do
    echo "memcheck: $log:" >&2
    sed -n '/^==[0-9]*== [A-Z0-9].*\(Invalid\|uninitialised\|definitely\|indirectly\|Mismatched\|overlap\)/,/^==[0-9]*== $/p' "$log" | head -80 >&2
  done
fi
if [ "$failed" -ne 0 ]; then
  echo "memcheck: errors or leaks; the reports are in $logs" >&2
  exit 1
fi
echo "memcheck: ${#job_pids[@]} programs, $processes processes, no error and no leak"
