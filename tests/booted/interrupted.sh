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
    [ $SECONDS -lt $deadline ] && kill -0 "$runner" 2>/dev/null || {
      cat "$log" >&2
      echo "interrupted: the container did not boot" >&2
      exit 1
    }
    sleep 0.2
  done
}

# The processes of a run's container, seen from here: those of systemd-nspawn's directory.
container_processes() {
  pgrep -f -- '--directory=/tmp/bed/root' || true
}

for signal in KILL TERM; do
  booted_run
  [ -n "$(container_processes)" ] || { echo "interrupted: no container found while it runs" >&2; exit 1; }
  echo "interrupted: sending SIG$signal to a run whose container has booted"
  kill -"$signal" "$runner"
  wait "$runner" || true
  deadline=$((SECONDS + 60))
  while [ -n "$(container_processes)" ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  [ -z "$(container_processes)" ] || { echo "interrupted: after SIG$signal the container still runs" >&2; exit 1; }
done
# The run after the killed one removed its cgroup; the interrupted one removed its own.
"$here/bed.sh" leftovers
