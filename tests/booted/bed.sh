#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The booted test bed: a Debian root with this build's packages, booted with systemd-nspawn as a
# container of its own (systemd as its PID 1, the system bus, logind, Debian's own ssh.service)
# on a private network, for the tests that need the real system and no stand-in.
#
#   tests/booted/bed.sh image RELEASE PACKAGES IMAGE   make IMAGE: a copy of the release's cached
#                                                      minimal root with systemd, dbus, OpenSSH
#                                                      and the .debs of PACKAGES/RELEASE, or of
#                                                      PACKAGES when they were built for RELEASE
#   tests/booted/bed.sh run IMAGE SCENARIO [ARG...]    boot a throwaway copy of IMAGE and run the
#                                                      scenario (a script of tests/booted/) on it
#   tests/booted/bed.sh shell IMAGE                    boot one and give a root shell inside it
#   tests/booted/bed.sh leftovers                      fail when a container, mount, network
#                                                      device, process or cgroup of a run is left
#
# Every boot runs on an overlay of IMAGE whose writes stay in memory, in a private mount and PID
# namespace, and in a cgroup of its own that is killed and removed at the end, however the run
# ends (a failed test, a signal, a killed runner: the namespace's processes die with its first
# one). The machine's own /etc, /usr, /var and services are never touched: nspawn is told not
# to register the container or make a scope for it (this machine's PID 1 need not be systemd),
# writes its runtime files into the namespace's own /run, and gives the container a network
# namespace with loopback alone. Inside, /sys is read-only and no device node can be made.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"

# Names that mark what a run makes on the machine, so that the leftover check finds them.
readonly cgroup_prefix=vornssh-booted.
# Time limits, in seconds: a boot to multi-user.target, a power-off, one command inside.
readonly boot_limit=180 poweroff_limit=90

die() {
  echo "bed: $*" >&2
  exit 1
}

# The field NAME of ROOT's os-release.
#   os_release ROOT NAME
os_release() {
  # shellcheck source=/dev/null # the root's own
  (. "$1/etc/os-release" && printf '%s\n' "${!2}")
}

require_root() {
  [ "$(id -u)" -eq 0 ] || die "run as root"
}

# The cgroup2 hierarchy the containers run in: the whole tree on a cgroup2-only machine, the
# unified one beside the v1 controllers on a hybrid one.
cgroup2_root() {
  if [ -e /sys/fs/cgroup/cgroup.controllers ]; then
    echo /sys/fs/cgroup
  elif [ -e /sys/fs/cgroup/unified/cgroup.controllers ]; then
    echo /sys/fs/cgroup/unified
  else
    die "this machine has no cgroup2 hierarchy; the containers need one"
  fi
}

# systemd-nspawn is systemd's own container tool (Debian's systemd-container).
ensure_nspawn() {
  require_command bed systemd-nspawn systemd-container || exit 1
}

# --- The image ------------------------------------------------------------------------------

# The packages a booted Debian has, and what the tests use inside: an SSH client for the logins,
# procps and iproute2 for the processes and the listening sockets, logind's PAM module for the
# sessions, sudo for an administrator who is not root, jq for the tool's JSON.
readonly bed_packages=(systemd systemd-sysv dbus libpam-systemd openssh-server openssh-client procps iproute2 sudo jq)

# Installs PACKAGE... (names, or paths under /packages) with apt in the root ROOT, which sees the
# folder PACKAGES at /packages and keeps what it downloads in APT: in a chroot, inside the
# private mount namespace in_namespaces gives it.
#   install_in_image ROOT PACKAGES APT PACKAGE...
# shellcheck disable=SC2317 # run by in_namespaces
install_in_image() {
  local r=$1 packages=$2 apt=$3
  shift 3
  mount_chroot_system "$r"
  mkdir -p "$r/packages"
  mount --bind -o ro "$packages" "$r/packages"
  mount --bind "$apt" "$r/var/cache/apt/archives"
  cp -L /etc/resolv.conf "$r/etc/resolv.conf"
  local -a run=(chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
    DEBIAN_FRONTEND=noninteractive)
  "${run[@]}" apt-get update -q
  "${run[@]}" apt-get install -q -y --no-install-recommends "$@"
}

make_image() {
  local release=$1 packages=$2 image=$3
  [[ "$release" =~ ^[a-z]+$ ]] || die "RELEASE is a Debian code name such as bookworm or trixie"
  require_root
  packages=$(realpath "$packages")
  [ -d "$packages/$release" ] && packages=$packages/$release
  # Each release gets the packages built in a root of its own: scripts/package.sh names it in the
  # folder's "release" file.
  local built
  built=$(cat "$packages/release" 2>/dev/null || true)
  [ "$built" = "$release" ] || die "$packages holds packages built for ${built:-an unnamed release}, not $release; build them with: scripts/package.sh --release $release ${packages%/"$release"}/$release"
  shopt -s nullglob
  local debs=() deb
  for deb in "$packages"/*.deb; do
    case "${deb##*/}" in *-dbgsym_* | *-dev_*) ;; *) debs+=("${deb##*/}") ;; esac
  done
  [ ${#debs[@]} -gt 0 ] || die "$packages holds no package; run scripts/package.sh first"
  image=$(realpath -m "$image")
  mkdir -p "$(dirname "$image")" "$image.apt/partial"
  rm -f "$image.made"
  rm -rf --one-file-system "$image" "$image.new"

  # The cached root is copied under its lock, as the other scripts that use it take it, and
  # never changed or booted itself.
  (
    local fresh=$release_cache/$release-fresh
    mkdir -p "$release_cache"
    exec 9>"$fresh.lock"
    flock -w 3600 9 || die "$fresh.lock stays taken"
    ensure_release_root bed "$release" "$fresh" >&2
    cp -a "$fresh" "$image.new"
  )

  # Installed in a chroot inside a private mount namespace: every mount goes when it ends. The
  # root's policy-rc.d keeps the maintainer scripts from starting anything meanwhile. Downloaded
  # packages stay beside the image, for the next one.
  in_namespaces --mount --propagation private -- install_in_image "$image.new" "$packages" "$image.apt" \
    "${bed_packages[@]}" "${debs[@]/#//packages/}"

  # What Debian's installer leaves and a debootstrap does not: the container's name resolves,
  # root may log in with a key over SSH, and nothing stops services from starting.
  rm -f "$image.new/usr/sbin/policy-rc.d" "$image.new/etc/resolv.conf"
  echo bed >"$image.new/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tbed\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$image.new/etc/hosts"
  mv "$image.new" "$image"
  touch "$image.made"
  # shellcheck disable=SC2016 # dpkg-query's own field
  echo "bed: $image: $(os_release "$image" PRETTY_NAME), systemd $(chroot "$image" dpkg-query -W -f='${Version}' systemd)"
}

# --- A run ----------------------------------------------------------------------------------

# The outer part of a run: a cgroup of its own, the private namespaces, and the clean-up that
# nothing inside can skip: every process of the cgroup is killed, then the cgroup is removed.
run_outer() {
  local image=$1
  shift
  require_root
  [ -e "$image.made" ] || die "$image is not a finished image; make it with: $0 image RELEASE PACKAGES $image"
  ensure_nspawn
  local root cgroup status=0
  root=$(cgroup2_root)
  remove_stale_cgroups "$root"
  cgroup=$root/$cgroup_prefix$$
  mkdir "$cgroup"
  # shellcheck disable=SC2064 # the cgroup's path is fixed now
  trap "kill_cgroup '$cgroup'" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # The runner itself stays outside: only what it starts is in the cgroup. Should this script be
  # killed, even with SIGKILL, unshare dies with it (--pdeathsig), the namespace's first process
  # with unshare (--kill-child), and with that every process of the namespace, the container's
  # too. It runs in the background so that a signal's trap runs at once, not after it ended, with
  # this script's standard input (a shell's).
  bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' cgroup "$cgroup" \
    setpriv --pdeathsig KILL unshare --mount --propagation private --pid --kill-child --mount-proc \
    /bin/bash "$here/bed.sh" __inside "$cgroup" "$@" 0<&0 &
  wait $! || status=$?
  return "$status"
}

# Kills what is left in a run's cgroup, waits until it is empty, and removes it and its children.
kill_cgroup() {
  local cgroup=$1 i
  [ -d "$cgroup" ] || return 0
  echo 1 >"$cgroup/cgroup.kill" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    grep -q '^populated 0$' "$cgroup/cgroup.events" && break
    sleep 0.1
  done
  find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  [ ! -d "$cgroup" ] || echo "bed: $cgroup could not be removed" >&2
}

# A run that was killed with SIGKILL leaves its empty cgroup behind; the next run removes it.
remove_stale_cgroups() {
  local folder pid
  for folder in "$1/$cgroup_prefix"*; do
    [ -d "$folder" ] || continue
    pid=${folder##*.}
    [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && continue
    kill_cgroup "$folder"
  done
}

# --- Inside the run's namespaces ------------------------------------------------------------

bed_image=""
bed_root=""
bed_log=""
bed_nspawn_pid=""
bed_leader=""
bed_boots=0

# Everything the run writes stays in memory: /run and /tmp of this namespace are its own, and
# the container's root is an overlay of the image whose upper layer lives there too.
prepare_root() {
  bed_image=$(realpath "$1")
  mount -t tmpfs -o mode=0755 tmpfs /run
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  local scratch=/tmp/bed
  mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
  mount -t overlay overlay -o "lowerdir=$bed_image,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
  bed_root=$scratch/root
  bed_log=$scratch/console.log
  mkdir -p "$bed_root/usr/local/lib/vornssh-bed"
  # What the scripts run inside use: the helpers and the attackers' programs.
  cp "$here/inside.sh" "$here/forge_job_removed.sh" "$here/bus_storm.pl" "$bed_root/usr/local/lib/vornssh-bed/"
}

# Boots the root and waits until the manager has finished the boot (multi-user.target).
# The container gets the unified cgroup hierarchy whatever the machine has (systemd 257 boots
# on nothing else), no capability to make device nodes, and no registration with a machine
# manager or a scope unit of a service manager.
bed_boot() {
  bed_boots=$((bed_boots + 1))
  echo "bed: boot $bed_boots of $(os_release "$bed_root" PRETTY_NAME)"
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --directory="$bed_root" --machine=bed --boot \
    --private-network --register=no --keep-unit --link-journal=no --timezone=off --resolv-conf=off \
    --console=pipe --drop-capability=CAP_MKNOD </dev/null >>"$bed_log" 2>&1 &
  bed_nspawn_pid=$!
  bed_leader=""
  local deadline=$((SECONDS + boot_limit)) child
  while [ -z "$bed_leader" ]; do
    local children=()
    { read -r -a children <"/proc/$bed_nspawn_pid/task/$bed_nspawn_pid/children"; } 2>/dev/null || true
    for child in "${children[@]}"; do
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && bed_leader=$child
    done
    if [ -z "$bed_leader" ]; then
      kill -0 "$bed_nspawn_pid" 2>/dev/null || bed_fail_boot "systemd-nspawn ended before the boot"
      [ $SECONDS -lt $deadline ] || bed_fail_boot "no systemd inside within ${boot_limit} s"
      sleep 0.2
    fi
  done
  local state=""
  while :; do
    state=$(bed_exec systemctl is-system-running --wait 2>/dev/null) || true
    case "$state" in running | degraded) break ;; esac
    [ $SECONDS -lt $deadline ] || bed_fail_boot "the boot did not finish within ${boot_limit} s (state: ${state:-none})"
    sleep 0.5
  done
  bed_exec systemctl is-active --quiet multi-user.target || bed_fail_boot "multi-user.target is not active"
  echo "bed: booted ($state), systemd $(bed_exec systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') as PID 1"
  [ "$state" = running ] || bed_exec systemctl --failed --no-legend
}

bed_fail_boot() {
  echo "bed: $1; the console said:" >&2
  tail -n 40 "$bed_log" >&2
  exit 1
}

# Runs a command inside the container, as root, in all its namespaces, with a clean environment.
# The command's processes stay in the run's cgroup, outside the container's own, and cannot make
# device nodes either.
bed_exec() {
  setpriv --bounding-set=-mknod --inh-caps=-mknod \
    nsenter --target "$bed_leader" --all --root --wdns=/ /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# Runs a shell script inside with the helpers of inside.sh: bed_sh 'SCRIPT' [ARG...].
bed_sh() {
  local script=$1
  shift
  bed_exec /bin/bash -c '. /usr/local/lib/vornssh-bed/inside.sh; '"$script" bed "$@"
}

# Waits for the container's end; a reboot (nspawn's 133) boots it again and returns 133.
bed_wait_end() {
  local limit=$1 deadline status=0
  deadline=$((SECONDS + limit))
  while kill -0 "$bed_nspawn_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  if kill -0 "$bed_nspawn_pid" 2>/dev/null; then
    echo "bed: the container did not end within $limit s; killed" >&2
    kill -KILL "$bed_nspawn_pid" 2>/dev/null || true
  fi
  wait "$bed_nspawn_pid" || status=$?
  bed_nspawn_pid=""
  bed_leader=""
  if [ "$status" -eq 133 ]; then
    bed_boot
    return 133
  fi
  return "$status"
}

# Reboots the container from inside, as an administrator would, and waits for the next boot.
bed_reboot() {
  bed_exec systemctl reboot || true
  local status=0
  bed_wait_end "$poweroff_limit" || status=$?
  [ "$status" -eq 133 ] || die "a reboot ended the container with status $status, not 133"
}

bed_poweroff() {
  [ -n "$bed_nspawn_pid" ] || return 0
  bed_exec systemctl poweroff >/dev/null 2>&1 || kill -RTMIN+4 "$bed_leader" 2>/dev/null || true
  local status=0
  bed_wait_end "$poweroff_limit" || status=$?
  [ "$status" -eq 0 ] || echo "bed: the container ended with status $status" >&2
  return "$status"
}

# --- Rows -----------------------------------------------------------------------------------

rows_passed=0
rows_failed=0
failed_rows=()
# The scenario's name as CTest names its test (booted.RELEASE.SCENARIO), on every row's result
# line, so that a row's line says where it ran wherever it is shown.
bed_label=""

# One row of a scenario: its name and a script run inside. Its output is shown under its name;
# a failing row does not stop the scenario, the rows after it say what else holds.
row() {
  local name=$1 status=0
  shift
  echo "--- $bed_label: $name"
  bed_sh "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "ok: $bed_label: $name"
    rows_passed=$((rows_passed + 1))
  else
    echo "FAILED: $bed_label: $name"
    rows_failed=$((rows_failed + 1))
    failed_rows+=("$name")
  fi
}

rows_summary() {
  local name
  for name in "${failed_rows[@]}"; do echo "failed row: $bed_label: $name"; done
  echo "$bed_label: rows: $rows_passed passed, $rows_failed failed"
  [ "$rows_failed" -eq 0 ]
}

run_inside() {
  local cgroup=$1 image=$2 scenario=$3
  shift 3
  # The machine's view from here is its own only for what this namespace mounts.
  prepare_root "$image"
  bed_label=booted.$(os_release "$bed_root" VERSION_CODENAME).$(basename "$scenario" .sh)
  trap 'bed_poweroff || true' EXIT
  # shellcheck source=/dev/null
  . "$scenario" "$@"
}

shell_inside() {
  local cgroup=$1 image=$2
  prepare_root "$image"
  trap 'bed_poweroff || true' EXIT
  bed_boot
  echo "bed: a root shell inside (journalctl for its journal); the container powers off when it ends"
  bed_exec /bin/bash -l || true
}

# --- Leftovers ------------------------------------------------------------------------------

# Whether the run that made a cgroup (its name ends with the runner's pid) still runs.
run_alive() {
  local pid=${1##*.}
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null
}

# What a run could leave on the machine: a cgroup of a run that ended, a process in one or a
# systemd-nspawn of the bed's outside any running run, a mount of a run's overlay in the
# machine's own mount namespace, a network device of nspawn's for the bed. Runs still going
# (another build's, on a shared machine) are theirs, not leftovers.
leftovers() {
  local found=0 root folder pid cgroup
  root=$(cgroup2_root)
  for folder in "$root/$cgroup_prefix"*; do
    [ -d "$folder" ] || continue
    run_alive "$folder" && continue
    echo "bed: the cgroup of an ended run is left: $folder ($(find "$folder" -name cgroup.procs -exec cat {} + | wc -l) processes)" >&2
    found=1
  done
  for pid in $(pgrep -f -- '--directory=/tmp/bed/root' || true); do
    cgroup=$(sed -n 's/^0:://p' "/proc/$pid/cgroup" 2>/dev/null) || continue
    cgroup=${cgroup#/}
    cgroup=${cgroup%%/*}
    [[ "$cgroup" == "$cgroup_prefix"* ]] && run_alive "$cgroup" && continue
    echo "bed: a container of the bed runs outside any run: $(ps -o pid=,args= -p "$pid")" >&2
    found=1
  done
  if grep -E '/tmp/bed/|upperdir=/tmp/bed/' /proc/self/mountinfo >&2; then
    echo "bed: a run's mount is in the machine's mount namespace" >&2
    found=1
  fi
  if ip -o link show 2>/dev/null | grep -E ': (ve|vb)-bed' >&2; then
    echo "bed: a network device of the bed's is left" >&2
    found=1
  fi
  [ "$found" -eq 0 ] && echo "bed: nothing of the containers is left on this machine"
  return "$found"
}

case "${1:-}" in
  image)
    [ $# -eq 4 ] || die "usage: $0 image RELEASE PACKAGES IMAGE"
    make_image "$2" "$3" "$4"
    ;;
  run)
    [ $# -ge 3 ] || die "usage: $0 run IMAGE SCENARIO [ARG...]"
    scenario=$(realpath "$3")
    run_outer "$2" run "$2" "$scenario" "${@:4}"
    ;;
  shell)
    [ $# -eq 2 ] || die "usage: $0 shell IMAGE"
    run_outer "$2" shell "$2"
    ;;
  leftovers) leftovers ;;
  __inside)
    cgroup=$2 mode=$3
    shift 3
    case "$mode" in
      run) run_inside "$cgroup" "$@" ;;
      shell) shell_inside "$cgroup" "$@" ;;
    esac
    ;;
  *)
    sed -n '3,/^set -euo/{/^#/p}' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
