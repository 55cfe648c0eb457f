# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# shellcheck disable=SC2016 # each row is a script for the container's shell
# A try of the daemon's settings (vornsshctl conf set --try) on the real system: Debian's own
# ssh.service, real logins through it, the manager's timer, logind ending a session, and a reboot
# during the wait with the package's boot unit. The try changes Ciphers to a list without the
# other cipher of Debian's default (inside.sh): whether a login with that cipher works shows which
# settings the running daemon serves. (Run by bed.sh: bed_boot, bed_reboot, row, rows_summary.)
bed_boot

row "setup: a client registered, ssh.service running and enabled with Debian's settings" '
  ctl register sftpd sftp-user
  ctl start
  cp /etc/ssh/sshd_config "$settings_before"
  serves_previous
  no_try_left
'

# The try runs in an SSH session of its own, as an administrator's would; its output and exit
# status go to a file, since the row that sees it end is another one.
row "a try waits: confirm from a session opened before the restart is refused, the try keeps waiting" '
  rm -f /run/bed-go /run/bed-old-ready
  login root "touch /run/bed-old-ready; while [ ! -e /run/bed-go ]; do sleep 0.1; done; vornsshctl confirm; echo exit status \$?" >/root/old.out 2>&1 &
  wait_until 30 test -e /run/bed-old-ready || fail "the old session did not begin"
  before=$(main_pid)
  login root "vornsshctl conf set --ciphers $tried_ciphers --try 120; echo exit status \$?" >/root/try.out 2>&1 &
  await_waiting /root/try.out
  [ "$(main_pid)" != "$before" ] || fail "the try did not restart the daemon"
  serves_tried
  [ "$(try_status .waiting)" = true ] || fail "status says no process waits"
  timer=$(try_status .timer)
  [ "$(systemctl is-active "$timer")" = active ] || fail "the revert'"'"'s timer $timer is not active"

  touch /run/bed-go
  wait_until 30 grep -q "exit status" /root/old.out || fail "the old session'"'"'s confirm did not end"
  cat /root/old.out
  grep -qx "exit status 1" /root/old.out || fail "the confirm from the old session was not refused"
  grep -q "this login began before the restart at [0-9:]*; confirm from a new login: ssh .* vornsshctl confirm" /root/old.out ||
    fail "the refusal does not say why"
  ! grep -q Confirmed /root/try.out || fail "the try took it: $(cat /root/try.out)"
  [ "$(try_status .state)" = pending ] || fail "the try is $(try_status .state), not pending"
  [ "$(try_status .waiting)" = true ] || fail "the try no longer waits"
  serves_tried
'

row "a try confirmed from a new login: accepted, the tried list stays, nothing of the try is left" '
  on_exit clean_try
  timer=$(try_status .timer)
  status=0
  out=$(login root vornsshctl confirm 2>&1) || status=$?
  echo "a new login: vornsshctl confirm: exit status $status: $out"
  [ "$status" -eq 0 ] || fail "the confirm from a new login was refused"
  [ "$out" = "Confirmed: the new settings stay." ] || fail "the confirm said: $out"
  wait_until 30 grep -q "exit status" /root/try.out || fail "the try did not end: $(cat /root/try.out)"
  cat /root/try.out
  grep -q "^Confirmed: the new settings stay.$" /root/try.out || fail "the try did not say it was confirmed"
  grep -qx "exit status 0" /root/try.out || fail "the try did not exit 0"
  serves_tried
  no_try_left
  [ "$(systemctl is-active "$timer" || true)" != active ] || fail "the timer $timer is still armed"
  [ "$(try_status .last.outcome)" = confirmed ] || fail "the last try is $(try_status .last.outcome)"
  [ "$(try_status .last.by)" = "a new login (vornsshctl confirm)" ] || fail "confirmed by $(try_status .last.by)"
'

row "the tool killed with signal 9 while it waits: the manager's timer puts the previous bytes back by the deadline, the daemon serves them, a new login works" '
  on_exit clean_try
  login root "vornsshctl conf set --ciphers $tried_ciphers --try 15" >/root/try.out 2>&1 &
  await_waiting /root/try.out
  tried=$(main_pid)
  serves_tried
  waiter=$(pgrep -x vornsshctl)
  timer=$(try_status .timer)
  # With its process group, as a session that is killed takes it.
  kill -KILL -- "-$(ps -o pgid= -p "$waiter" | tr -d " ")"
  wait_until 10 sh -c "! kill -0 $waiter 2>/dev/null" || fail "the try still runs"
  [ "$(try_status .state)" = pending ] || fail "the killed try is $(try_status .state), not pending"
  [ "$(try_status .waiting)" = false ] || fail "status says its process waits"
  [ "$(systemctl is-active "$timer")" = active ] || fail "the timer $timer is not armed"
  wait_until 60 sh -c "[ ! -e $try_folder/try ]" || fail "the try was not put back by its deadline: $(vornsshctl status)"
  journalctl --no-pager -o cat -u "${timer%.timer}.service" | tail -n 3
  serves_previous
  [ "$(main_pid)" != "$tried" ] || fail "the daemon was not restarted with the previous settings"
  no_try_left
  [ "$(try_status .last.outcome)" = "put back" ] || fail "the last try was $(try_status .last.outcome)"
  [ "$(try_status .last.by)" = "the service manager" ] || fail "put back by $(try_status .last.by)"
  [ "$(try_status .last.serves)" = true ] || fail "status says the daemon does not serve"
  journalctl --no-pager -o cat -u "${timer%.timer}.service" | grep -q "was not confirmed within 15 seconds: the previous configuration is back and the daemon restarted" ||
    fail "the timer'"'"'s service did not say it put the try back"
'

# logind ends the processes of a session that ends, with KillUserProcesses=yes, for every user
# but root (KillExcludeUsers= keeps root by default): the administrator logs in as a user of their
# own and tries as root through sudo, in the background of that session, and logs out. The try's
# process is sent SIGTERM when logind stops the session's scope; a termination puts the copy back
# at once.
row "the admin's session ended by logind (KillUserProcesses=yes): the try is put back at once, the daemon serves the previous settings" '
  on_exit "clean_try; rm -rf /etc/systemd/logind.conf.d /etc/sudoers.d/bed-admin; systemctl restart systemd-logind"
  mkdir -p /etc/systemd/logind.conf.d
  printf "[Login]\nKillUserProcesses=yes\n" >/etc/systemd/logind.conf.d/bed-kill.conf
  systemctl restart systemd-logind
  wait_until 30 sh -c "busctl get-property org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager KillUserProcesses | grep -qx \"b true\"" ||
    fail "logind does not kill user processes"
  ensure_user admin
  echo "admin ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/bed-admin
  rm -f /var/tmp/try.out
  login admin "sudo vornsshctl conf set --ciphers $tried_ciphers --try 120 >/var/tmp/try.out 2>&1 </dev/null &
    for i in \$(seq 600); do grep -q \"Log in anew\" /var/tmp/try.out 2>/dev/null && break; sleep 0.1; done
    echo session \$XDG_SESSION_ID; cat /proc/self/cgroup" >/root/session.out 2>&1
  cat /root/session.out
  session=$(sed -n "s/^session //p" /root/session.out)
  [ -n "$session" ] || fail "the login had no logind session"
  grep -q "^0::/user.slice/user-$(id -u admin).slice/session-$session.scope$" /root/session.out || fail "the login ran outside its session'"'"'s scope"
  grep -q "Log in anew" /var/tmp/try.out || fail "the try did not wait: $(cat /var/tmp/try.out)"
  wait_until 30 sh -c "! loginctl show-session $session >/dev/null 2>&1" || fail "logind did not end session $session: $(loginctl show-session $session)"
  wait_until 30 sh -c "! pgrep -x vornsshctl >/dev/null" || fail "the try still runs after its session ended"
  cat /var/tmp/try.out
  journalctl --no-pager -o cat -u "session-$session.scope" | tail -n 3
  serves_previous
  no_try_left
  [ "$(try_status .last.how)" = interrupted ] || fail "the last try ended as: $(try_status .last.how)"
  [ "$(try_status .last.by)" = "the waiting try" ] || fail "put back by $(try_status .last.by)"
  [ "$(try_status .last.serves)" = true ] || fail "status says the daemon does not serve"
'

# A reboot while the try waits in an administrator's SSH session, as systemctl reboot does it:
# the manager stops every unit, the session's scope with the try's process in it, which puts the
# copy back at once and leaves the daemon, which the manager stops too, to start at the boot.
row "a try waits in an SSH session when the machine reboots" '
  login root "vornsshctl conf set --ciphers $tried_ciphers --try 300; echo exit status \$?" >/var/tmp/try.out 2>&1 &
  await_waiting /var/tmp/try.out
  serves_tried
'
bed_reboot
row "after a reboot during the wait: the waiting try put the previous settings back at the shutdown, the daemon serves them, the copy is gone, nothing says the daemon does not serve" '
  on_exit clean_try
  # What it printed went with its session'"'"'s connection; the record of the last try says it.
  serves_previous
  no_try_left
  [ "$(try_status .last.how)" = "interrupted by the machine'"'"'s shutdown" ] || fail "the last try ended as: $(try_status .last.how)"
  [ "$(try_status .last.by)" = "the waiting try" ] || fail "put back by $(try_status .last.by)"
  [ "$(try_status .last.serves)" = null ] || fail "status says the daemon serves: $(try_status .last.serves)"
  ! vornsshctl status | grep -i "does not serve" || fail "status says the daemon does not serve"
  ! journalctl -b -1 --no-pager -o cat | grep -i "does not serve new logins" || fail "the shutdown said the daemon does not serve"
'

# A try whose process is gone when the machine restarts (killed with signal 9, as a power cut
# or the out-of-memory killer ends it): the tried list is still in place at the reboot, and the
# package's boot unit puts the copy back before the daemon starts.
row "a try whose process was killed with signal 9 is pending when the machine reboots" '
  login root "vornsshctl conf set --ciphers $tried_ciphers --try 300" >/var/tmp/try.out 2>&1 &
  await_waiting /var/tmp/try.out
  waiter=$(pgrep -x vornsshctl)
  kill -KILL -- "-$(ps -o pgid= -p "$waiter" | tr -d " ")"
  wait_until 10 sh -c "! kill -0 $waiter 2>/dev/null" || fail "the try still runs"
  [ "$(try_status .state)" = pending ] || fail "the killed try is $(try_status .state), not pending"
  serves_tried
'
bed_reboot
row "after the reboot: the boot unit put the previous settings back before ssh.service started, the daemon serves them, the copy is gone" '
  on_exit clean_try
  journalctl -b 0 --no-pager -o short-monotonic | grep -E "vornsshctl|ssh\.service" | head -n 8
  unit=vornsshctl-try-boot.service
  [ "$(prop $unit Result)" = success ] || fail "$unit: Result=$(prop $unit Result)"
  restored=$(prop $unit ExecMainExitTimestampMonotonic)
  started=$(prop ssh.service InactiveExitTimestampMonotonic)
  echo "$unit ended at ${restored:-never} us, ssh.service began to start at $started us"
  [ "${restored:-0}" -gt 0 ] || fail "$unit did not run at boot"
  [ "$restored" -le "$started" ] || fail "ssh.service began to start before $unit had put the try back"
  journalctl -b 0 --no-pager -o cat -u $unit | grep -q "was the machine restarted during the wait: the previous configuration is back" ||
    fail "the journal does not show the put-back"
  serves_previous
  no_try_left
  [ "$(try_status .last.by)" = "the boot" ] || fail "put back by $(try_status .last.by)"
  [ "$(try_status .last.how)" = "the machine restarted during the wait" ] || fail "the last try ended as: $(try_status .last.how)"
'

rows_summary
