#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A run of the bed interrupted while its container runs, as a developer's Ctrl-C or a runner's
# SIGTERM would, and one killed with SIGKILL: neither may leave a process, a mount or a network
# device on the machine. (A run killed with SIGKILL cannot remove its empty cgroup; the next run
# removes it, and here the check after the interrupted run does.)
#   tests/booted/interrupted.sh IMAGE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
image=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT

booted_run() {
  : >"$log"
  "$here/bed.sh" run "$image" "$here/sleeper.sh" >"$log" 2>&1 &
  runner=$!
  local deadline=$((SECONDS + 180))
  until grep -q '^bed: waiting to be interrupted' "$log"; do
    { [ $SECONDS -lt $deadline ] && kill -0 "$runner" 2>/dev/null; } || {
      cat "$log" >&2
      echo "interrupted: the container did not boot" >&2
      exit 1
    }
    sleep 0.2
  done
}

# The run's cgroup, named after its runner's pid, in the machine's cgroup2 hierarchy.
if [ -e /sys/fs/cgroup/cgroup.controllers ]; then hierarchy=/sys/fs/cgroup; else hierarchy=/sys/fs/cgroup/unified; fi
run_cgroup() {
  echo "$hierarchy/vornssh-booted.$runner"
}

# Whether a process is left in the run's cgroup (a removed cgroup holds none).
populated() {
  [ -e "$1/cgroup.events" ] && ! grep -q '^populated 0$' "$1/cgroup.events"
}

killed=""
for signal in KILL TERM; do
  booted_run
  cgroup=$(run_cgroup)
  populated "$cgroup" || { echo "interrupted: the run's cgroup $cgroup holds no process while it runs" >&2; exit 1; }
  echo "interrupted: sending SIG$signal to a run whose container has booted"
  kill -"$signal" "$runner"
  wait "$runner" || true
  deadline=$((SECONDS + 60))
  while populated "$cgroup" && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  if populated "$cgroup"; then
    echo "interrupted: after SIG$signal processes of the run are left:" >&2
    find "$cgroup" -name cgroup.procs -exec cat {} + | while read -r pid; do ps -o pid=,args= -p "$pid"; done >&2
    exit 1
  fi
  if [ "$signal" = KILL ]; then
    killed=$cgroup
  else
    [ ! -e "$cgroup" ] || { echo "interrupted: after SIGTERM the run did not remove its cgroup $cgroup" >&2; exit 1; }
  fi
done
# A run killed with SIGKILL cannot remove its own empty cgroup; the next run did.
[ ! -e "$killed" ] || { echo "interrupted: the killed run's cgroup $killed is still there after the next run" >&2; exit 1; }
"$here/bed.sh" leftovers
