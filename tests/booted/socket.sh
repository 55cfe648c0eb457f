# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# shellcheck disable=SC2016 # each row is a script for the container's shell
# The daemon started by its socket: ssh.socket enabled and listening in place of ssh.service, as
# an administrator sets Debian 13 up for socket activation. (Run by bed.sh: bed_boot, bed_sh,
# row, rows_summary.) A release whose ssh.socket does not start ssh.service itself (one
# daemon per connection, Accept=yes) has nothing to show here and is skipped.
bed_boot
if ! bed_sh '[ "$(prop ssh.socket Triggers)" = ssh.service ]'; then
  # shellcheck disable=SC2154 # bed_label: bed.sh's name of this test
  echo "bed: $bed_label: this release's ssh.socket does not start ssh.service; skipped"
  exit 77
fi

row "setup: ssh.service disabled and stopped, ssh.socket enabled and listening, no client" '
  systemctl disable --quiet --now ssh.service
  systemctl enable --quiet --now ssh.socket
  [ "$(prop ssh.socket ActiveState)" = active ] || fail "ssh.socket is $(prop ssh.socket ActiveState)"
  listening 22 || fail "nothing listens on port 22"
  [ -z "$(vornsshctl list)" ] || fail "clients are registered: $(vornsshctl list)"
'

row "a login through the socket starts the daemon" '
  login root true || fail "no login through the socket"
'

row "stop with no client stops and disables the socket and the daemon" '
  ctl stop
  echo "$(describe); ssh.socket: $(prop ssh.socket ActiveState) $(prop ssh.socket UnitFileState)"
  [ "$(prop ssh.socket ActiveState)" = inactive ] || fail "ssh.socket is still $(prop ssh.socket ActiveState)"
  [ "$(systemctl is-enabled ssh.socket || true)" = disabled ] || fail "ssh.socket is still enabled"
  stopped_disabled
'

row "start with a client brings the daemon back, reachable" '
  ctl register sftpd sftp-user
  ctl start
  running_enabled
  login root true || fail "no login after the start"
'

rows_summary
