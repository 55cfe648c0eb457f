# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# shellcheck disable=SC2016 # each row is a script for the container's shell
# Attacks on the daemon control over the real system bus, with Debian's bus policy and the bus
# daemon's own limits, by user nobody (run by bed.sh, which defines bed_boot, row, rows_summary).
bed_boot

row "setup: a client registered, the daemon running and enabled" '
  ctl register sftpd sftp-user
  ctl start
  running_enabled
'

# A forged end of the daemon control's own job, sent by another local user straight to the
# tool's connection while the job runs, must not change what the tool reports: a restart that
# works is reported as such whatever the forgery says, and one that fails is reported failed.
forged() {
  local real=$1 forged_result=$2 expected_status=$3
  row "a forged JobRemoved \"$forged_result\" from nobody during a restart that $real changes nothing" '
    real=$1 forged_result=$2 expected=$3
    on_exit normal_start
    if [ "$real" = fails ]; then slow_start 4 fail; else slow_start 4; fi
    before=$(main_pid)
    "${nobody[@]}" /usr/local/lib/vornssh-bed/forge_job_removed.sh "$forged_result" 60 >/tmp/forged &
    forger=$!
    status=0
    ctl restart || status=$?
    wait "$forger"
    sent=$(cat /tmp/forged)
    echo "nobody sent $sent forged JobRemoved signals"
    [ "$sent" -gt 0 ] || fail "no forged signal was sent; the row shows nothing"
    [ "$status" -eq "$expected" ] || fail "vornsshctl restart exited $status, not $expected"
    if [ "$real" = works ]; then
      running_enabled
      [ "$(main_pid)" != "$before" ] || fail "the daemon was not restarted"
    else
      [ "$(prop ssh.service ActiveState)" = failed ] || fail "$(describe): the failed start is not seen"
    fi
  ' "$real" "$forged_result" "$expected_status"
}
forged works failed 0
forged fails "done" 1

row "after the forgeries the daemon starts again" '
  ctl start
  running_enabled
'

# A storm of connections that never authenticate, from nobody, while the daemon control stops
# the daemon with a client registered: it must restart it, or fail and say so, never take the
# silence of a lost connection for a state and stop or disable a daemon a client needs. Under
# the storm some of the call's connections are refused and others get through; each storm lasts
# until the call returns, 20 s at most.
row "a storm of unauthenticated connections during a stop with a client registered: running, enabled, failure reported" '
  disturbed=0
  for attempt in $(seq 6); do
    before=$(main_pid)
    "${nobody[@]}" perl /usr/local/lib/vornssh-bed/bus_storm.pl 20 >/tmp/storm &
    storm=$!
    sleep 0.5
    status=0
    ctl stop || status=$?
    kill -TERM "$storm" 2>/dev/null || true
    wait "$storm" || true
    echo "attempt $attempt: nobody opened $(cat /tmp/storm) connections; vornsshctl stop exited $status"
    wait_until 30 busctl --system status >/dev/null || fail "the bus does not answer after the storm"
    running_enabled || fail "attempt $attempt: the daemon a client needs is not running and enabled"
    if [ "$status" -eq 0 ]; then
      [ "$(main_pid)" != "$before" ] || fail "attempt $attempt: the stop returned 0 but restarted nothing"
    else
      disturbed=$((disturbed + 1))
      [ "$(main_pid)" = "$before" ] || fail "attempt $attempt: the stop failed but the daemon changed"
    fi
    ctl start >/dev/null || true
  done
  [ "$disturbed" -gt 0 ] || fail "the storm never disturbed a call; the row shows nothing"
'

rows_summary
