# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# shellcheck disable=SC2016 # each row is a script for the container's shell
# The daemon control's round trip through the alias: start, login, the last stop (which
# disables ssh.service and so removes the sshd.service link), restart, and start again (which
# enables it and makes the link again), each round on a fresh boot of the same system, with the
# service manager's view of the unit checked against what runs after every step. The order in
# which the manager keeps its units changes from boot to boot, and with it whether a reload that
# brings a name back together with its unit loses the running unit's state. Then a stop with a
# client registered and the last stop. (Run by bed.sh: bed_boot, bed_reboot, row, rows_summary.)
rounds=${1:-20}
bed_boot

for round in $(seq "$rounds"); do
  [ "$round" -eq 1 ] || bed_reboot
  row "round $round of $rounds: register, start, login, unregister, stop, restart, register, start; the manager's view true after each" '
    step() { echo "after $1: $(describe)"; agrees || fail "after $1"; }
    ctl register sftpd sftp-user
    ctl start
    step "register and start"
    running_enabled
    login root true || fail "no login"
    step "the login"
    ctl unregister sftpd
    ctl stop
    step "unregister and stop"
    stopped_disabled
    ctl restart || true
    step "restart"
    ctl register sftpd sftp-user
    ctl start
    step "register and start again"
    running_enabled
  '
done

row "stop with a client registered restarts the daemon" '
  before=$(main_pid)
  ctl stop
  echo "after the stop: $(describe)"
  running_enabled
  [ "$(main_pid)" != "$before" ] || fail "the daemon was not restarted (MainPID $before)"
'

row "the last stop: stopped and disabled, nothing listening" '
  ctl unregister sftpd
  ctl stop
  echo "after the stop: $(describe)"
  stopped_disabled
'

rows_summary
