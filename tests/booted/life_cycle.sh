# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# shellcheck disable=SC2016 # each row is a script for the container's shell
# The daemon's life cycle through Debian's own ssh.service and its sshd.service alias, as an
# administrator drives it with vornsshctl on a booted system (run by bed.sh, which defines
# bed_boot, row and rows_summary).
bed_boot

row "the bed: /sys is read-only and no device node can be made inside" '
  ! touch /sys/kernel/bed 2>/dev/null || fail "/sys is writable"
  ! mknod /tmp/bed-node c 1 3 2>/dev/null || fail "a device node could be made"
  ! systemd-run --wait --quiet --pipe mknod /tmp/bed-node c 1 3 2>/dev/null || fail "a service could make a device node"
'

row "register and start: ssh.service active and enabled, the alias there" '
  ctl register sftpd sftp-user
  before=$(main_pid)
  ctl start
  running_enabled
  [ "$(main_pid)" != "$before" ] || fail "the running daemon was not restarted"
'

row "a real login to the container's own daemon" '
  out=$(login root echo logged-in-as-\$USER)
  [ "$out" = logged-in-as-root ] || fail "the login said: $out"
'

row "port set ends the shell client's session and no other" '
  on_exit "pkill -u tester sleep; pkill -u other sleep; vornsshctl port set 22; vornsshctl unregister shell"
  ensure_user tester
  ensure_user other
  ctl register shell tester
  login tester sleep 600 & shell_client=$!
  login other sleep 600 & other_client=$!
  wait_until 30 sh -c "vornsshctl sessions shell | grep -q tester" || fail "no session of the shell client: $(vornsshctl sessions)"
  wait_until 30 pgrep -u other -x sleep >/dev/null || fail "no session of the other user"
  ctl port set 2222
  wait_until 30 sh -c "! kill -0 $shell_client 2>/dev/null" || fail "the shell client'"'"'s login still runs"
  status=0; wait "$shell_client" || status=$?
  [ "$status" -eq 255 ] || fail "the shell client'"'"'s ssh ended with $status, not 255 (connection lost)"
  kill -0 "$other_client" || fail "the other user'"'"'s login ended too"
  [ -z "$(vornsshctl sessions shell)" ] || fail "sessions left: $(vornsshctl sessions shell)"
  running_enabled
'

row "stop with a client registered restarts the daemon" '
  before=$(main_pid)
  ctl stop
  running_enabled
  [ "$(main_pid)" != "$before" ] || fail "the daemon was not restarted (MainPID $before)"
  login root true || fail "no login after the restart"
'

row "the last unregister, then stop: stopped and disabled, nothing listening" '
  ctl unregister sftpd
  ctl stop
  stopped_disabled
'

row "restart after the last stop succeeds and starts nothing" '
  ctl restart
  stopped_disabled
'

row "start again: active, enabled, reachable" '
  ctl register sftpd sftp-user
  ctl start
  running_enabled
  login root true || fail "no login after the start"
'

row "restart of the running daemon restarts it" '
  before=$(main_pid)
  ctl restart
  running_enabled
  [ "$(main_pid)" != "$before" ] || fail "the daemon was not restarted (MainPID $before)"
'

rows_summary
