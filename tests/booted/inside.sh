# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Helpers for the scripts the booted tests run inside the container (bed.sh's bed_sh and row):
# what the service manager says of the daemon's unit against what runs, logins over SSH, waits
# with deadlines. Each check prints what it found when it fails.
set -euo pipefail

# Debian's unit and the alias link that enabling it makes.
readonly daemon_unit=ssh.service
readonly alias_link=/etc/systemd/system/sshd.service

fail() {
  echo "FAIL: $*" >&2
  return 1
}

# Commands run when the row's script ends, however it ends, quietly and without changing its exit
# status (an EXIT trap's last command would): on_exit "COMMANDS".
on_exit() {
  # shellcheck disable=SC2064 # the commands are fixed now
  trap "status=\$?; ($1) >/dev/null 2>&1 || true; exit \$status" EXIT
}

# Runs a command until it succeeds, for at most SECONDS: wait_until SECONDS COMMAND...
wait_until() {
  local limit=$1 deadline
  shift
  deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# A property of a unit as the manager reports it.
prop() {
  systemctl show --property="$2" --value "$1"
}

# The processes of the unit's cgroup, whatever the manager thinks of the unit: the folder stays
# while a process is in it.
cgroup_processes() {
  local folder=/sys/fs/cgroup/system.slice/$1
  [ -e "$folder/cgroup.procs" ] || return 0
  find "$folder" -name cgroup.procs -exec cat {} + | sort -n
}

# One line that says what the manager and the system say of the unit, for the output.
describe() {
  local unit=${1:-$daemon_unit} procs
  procs=$(cgroup_processes "$unit" | tr '\n' ' ')
  echo "$unit: ActiveState=$(prop "$unit" ActiveState) SubState=$(prop "$unit" SubState)" \
    "MainPID=$(prop "$unit" MainPID) UnitFileState=$(prop "$unit" UnitFileState)" \
    "cgroup=[${procs% }] alias=$([ -L "$alias_link" ] && echo present || echo absent)"
}

# The manager's view of the unit agrees with what runs: active with a live main process in
# the unit's cgroup, or inactive with no main process and an empty cgroup. Anything else (a
# unit said dead while its daemon runs, a main process that is gone) fails.
agrees() {
  local unit=${1:-$daemon_unit} state main procs
  state=$(prop "$unit" ActiveState)
  main=$(prop "$unit" MainPID)
  procs=$(cgroup_processes "$unit")
  case "$state" in
    active)
      [ "$main" -gt 0 ] || fail "$(describe "$unit"): active without a main process" || return 1
      grep -qx "$main" <<<"$procs" || fail "$(describe "$unit"): its main process is not in its cgroup" || return 1
      ;;
    inactive | failed)
      [ "$main" -eq 0 ] || fail "$(describe "$unit"): $state with a main process" || return 1
      [ -z "$procs" ] || fail "$(describe "$unit"): $state while processes run in its cgroup" || return 1
      ;;
    *) fail "$(describe "$unit"): not settled" || return 1 ;;
  esac
}

# The unit runs as the manager says, is enabled, and the alias link is there.
running_enabled() {
  local unit=${1:-$daemon_unit}
  agrees "$unit" || return 1
  [ "$(prop "$unit" ActiveState)" = active ] || fail "$(describe "$unit"): not active" || return 1
  [ "$(systemctl is-enabled "$unit")" = enabled ] || fail "$(describe "$unit"): not enabled" || return 1
  if [ "$unit" = "$daemon_unit" ]; then
    [ -L "$alias_link" ] || fail "$(describe "$unit"): the alias link is missing" || return 1
  fi
}

# The unit is stopped as the manager says, disabled, and nothing listens on the daemon's port.
stopped_disabled() {
  local unit=${1:-$daemon_unit}
  agrees "$unit" || return 1
  [ "$(prop "$unit" ActiveState)" = inactive ] || fail "$(describe "$unit"): not inactive" || return 1
  [ "$(systemctl is-enabled "$unit" || true)" = disabled ] || fail "$(describe "$unit"): not disabled" || return 1
  if [ "$unit" = "$daemon_unit" ]; then
    [ ! -e "$alias_link" ] || fail "$(describe "$unit"): the alias link is still there" || return 1
  fi
  ! listening 22 || fail "something still listens on port 22: $(ss -Htln 'sport = :22')" || return 1
}

listening() {
  [ -n "$(ss -Htln "sport = :$1")" ]
}

main_pid() {
  prop "${1:-$daemon_unit}" MainPID
}

# A key for root's logins to the container's own daemon, made once.
login_key() {
  local key=/root/.ssh/bed_key
  if [ ! -e "$key" ]; then
    install -d -m 0700 /root/.ssh
    ssh-keygen -q -t ed25519 -N '' -f "$key" >/dev/null
  fi
  echo "$key"
}

# A user who may log in with the login key: ensure_user NAME.
ensure_user() {
  local user=$1 key home
  key=$(login_key)
  id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
  home=$(getent passwd "$user" | cut -d: -f6)
  install -d -m 0700 -o "$user" -g "$user" "$home/.ssh"
  install -m 0600 -o "$user" -g "$user" "$key.pub" "$home/.ssh/authorized_keys"
}

# A real login over SSH to the container's own daemon on 127.0.0.1, running COMMAND there:
# login [-c CIPHER] USER COMMAND... (root may log in with its key, as Debian's daemon allows).
login() {
  local options=() user key
  if [ "$1" = -c ]; then
    options=(-c "$2")
    shift 2
  fi
  user=$1
  shift
  key=$(login_key)
  [ "$user" = root ] && install -m 0600 "$key.pub" /root/.ssh/authorized_keys
  ssh -n -i "$key" -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -o ConnectTimeout=10 "${options[@]}" "$user@127.0.0.1" "$@"
}

# Runs vornsshctl and shows the command, its exit status and its output. The tests start and stop
# the daemon far more often than an administrator does: before each start, stop or restart the
# unit's count for systemd's start limit (5 in 10 s) is cleared, or the manager would refuse it.
ctl() {
  local status=0
  case "$1" in start | stop | restart) systemctl reset-failed "$daemon_unit" 2>/dev/null || true ;; esac
  echo "+ vornsshctl $*"
  vornsshctl "$@" 2>&1 || status=$?
  echo "  exit status $status"
  return "$status"
}

# The words that run a command as user nobody, the attacker: any local user may connect to the
# system bus. A command, not a function, so that "${nobody[@]}" CMD & gives the attacker's own pid.
# shellcheck disable=SC2034 # used by the scripts that source this file
readonly nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)

# A slow start of the daemon's unit, so that an attacker has time to act while a job runs, and
# optionally a failing one: slow_start SECONDS [fail]. It lives in /run and goes with the boot.
slow_start() {
  local dropin=/run/systemd/system/$daemon_unit.d
  mkdir -p "$dropin"
  if [ "${2:-}" = fail ]; then
    printf '[Service]\nExecStartPre=/bin/sh -c "sleep %s; exit 1"\nRestart=no\n' "$1" >"$dropin/bed-slow.conf"
  else
    printf '[Service]\nExecStartPre=/bin/sleep %s\n' "$1" >"$dropin/bed-slow.conf"
  fi
  systemctl daemon-reload
}

normal_start() {
  rm -rf "/run/systemd/system/$daemon_unit.d"
  systemctl daemon-reload
}

# --- A try of the daemon's settings (vornsshctl conf set --try)

# The list a try sets, and a cipher of Debian's default list that it lacks: a login with that
# cipher works with the settings from before and is refused with the tried ones.
readonly tried_ciphers=aes128-ctr other_cipher=chacha20-poly1305@openssh.com
readonly try_folder=/var/lib/vornsshctl
# The configuration from before any try, kept by the scenario's setup.
readonly settings_before=/root/sshd_config.before-tries

# What status --json says of the try: try_status FILTER (jq's, below "try").
try_status() {
  vornsshctl status --json | jq -r ".try$1"
}

# The daemon that runs serves the settings from before: a login with the other cipher works.
serves_previous() {
  cmp -s /etc/ssh/sshd_config "$settings_before" || fail "the configuration is not the one from before the try: $(head -n 3 /etc/ssh/sshd_config)" || return 1
  running_enabled "$daemon_unit" || return 1
  [ "$(login -c "$other_cipher" root echo in)" = in ] || fail "no login with $other_cipher: the daemon does not serve the previous settings" || return 1
}

# The daemon that runs serves the tried list: the other cipher is refused, the tried one logs in.
serves_tried() {
  [ "$(head -n 1 /etc/ssh/sshd_config)" = "Ciphers $tried_ciphers" ] || fail "the tried list is not in place: $(head -n 1 /etc/ssh/sshd_config)" || return 1
  ! login -c "$other_cipher" root true 2>/dev/null || fail "a login with $other_cipher works: the daemon does not serve the tried list" || return 1
  [ "$(login -c "$tried_ciphers" root echo in)" = in ] || fail "no login with the tried $tried_ciphers" || return 1
}

# Nothing of a try is left: no record, no copy, no timer of the manager's.
no_try_left() {
  local left=""
  [ ! -d "$try_folder" ] || left=$(find "$try_folder" -maxdepth 1 \( -name try -o -name 'sshd_config.*' \))
  [ -z "$left" ] || fail "the try left $left" || return 1
  ! systemctl list-units --all --no-legend --plain 'vornsshctl-try-*' | grep -qv '^vornsshctl-try-boot' ||
    fail "the try left units: $(systemctl list-units --all --no-legend --plain 'vornsshctl-try-*')" || return 1
  [ "$(try_status .state)" = none ] || fail "status says the try is $(try_status .state)" || return 1
}

# Waits until the try whose output goes to FILE waits for its confirmation.
await_waiting() {
  wait_until 60 grep -q "Log in anew and run" "$1" || fail "the try does not wait: $(cat "$1")" || return 1
  [ "$(try_status .state)" = pending ] || fail "status says the try is $(try_status .state)" || return 1
}

# Back to the settings from before, whatever a row left: a try's process, its record and timer.
clean_try() {
  pkill -KILL -x vornsshctl || true
  systemctl stop 'vornsshctl-try-*.timer' 2>/dev/null || true
  rm -f "$try_folder/try" "$try_folder"/sshd_config.*
  cp "$settings_before" /etc/ssh/sshd_config
  systemctl reset-failed "$daemon_unit" 2>/dev/null || true
  systemctl restart "$daemon_unit"
}
