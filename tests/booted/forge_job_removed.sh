#!/bin/bash
# SPDX-License-Identifier: MIT
# Run as an unprivileged user inside the booted bed: waits for a job of ssh.service, then until it
# ends sends every vornsshctl connection on the system bus a JobRemoved of that job with the
# result given, as any local user may send a signal to any peer. Prints how many it sent.
#   forge_job_removed.sh RESULT SECONDS
set -euo pipefail
result=$1 limit=$2
deadline=$((SECONDS + limit))
sent=0 seen=0
manager=(org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager)
while [ $SECONDS -lt $deadline ]; do
  # ListJobs: a(usssoo) N  ID "UNIT" "TYPE" "STATE" "JOB" "UNITPATH" ...
  job=$(busctl --system call "${manager[@]}" ListJobs 2>/dev/null |
    grep -oE '[0-9]+ "ssh\.service" "[a-z-]+" "[a-z]+" "/org/freedesktop/systemd1/job/[0-9]+"' | head -n 1 || true)
  if [ -z "$job" ]; then
    [ "$seen" -eq 0 ] || break
    sleep 0.05
    continue
  fi
  seen=1
  id=${job%% *}
  path=${job##* \"}
  path=${path%\"}
  for peer in $(busctl --system list --unique --no-legend 2>/dev/null | awk '$3 == "vornsshctl" { print $1 }'); do
    busctl --system emit --destination="$peer" /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager \
      JobRemoved uoss "$id" "$path" ssh.service "$result" 2>/dev/null && sent=$((sent + 1))
  done
  sleep 0.05
done
echo "$sent"
