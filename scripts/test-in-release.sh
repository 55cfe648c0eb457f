#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole of scripts/test.sh (but its booted stage, which the machine's own run gives for
# every release), then scripts/demo.sh, in a minimal root of another Debian
# release, the way a new user of that release would: a fresh copy of the tree, whose setup.sh
# installs the packages there first. Needs root (debootstrap, mounts, and the tests' own namespaces).
#   scripts/test-in-release.sh [--root DIR] RELEASE        e.g. bookworm, trixie
# The root is made with debootstrap once and kept under /var/cache/vornssh-releases/RELEASE, so
# that a clean clone reuses it; every run brings its packages up to date, and a root older than
# 30 days is made anew. --root DIR keeps it at DIR instead (made there when missing). JOBS,
# BUILD_JOBS and LINT_JOBS go on to test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
root=""
if [[ ${1:-} == --root ]]; then
  root=$(realpath -m "${2:?usage: scripts/test-in-release.sh [--root DIR] RELEASE}")
  shift 2
fi
release=${1:-}
if [[ ! "$release" =~ ^[a-z]+$ || $# -ne 1 ]]; then
  echo "usage: scripts/test-in-release.sh [--root DIR] RELEASE   (a Debian code name, e.g. trixie)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "test-in-release: run as root" >&2
  exit 1
fi
root=${root:-$release_cache/$release}
started=$SECONDS
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock -w 3600 9 || { echo "test-in-release: $root.lock stays taken" >&2; exit 1; }
ensure_release_root test-in-release "$release" "$root"

# The source tree, without this machine's builds: a fresh copy every run, built from scratch. Its
# history comes along as a repository of its own (a clone, so that a worktree's too): the partial
# upgrade's check builds the 7.0.0 packages from an old commit.
rm -rf --one-file-system "$root/vornssh"
mkdir "$root/vornssh"
tar -C . --exclude=./build --exclude=./.git -cf - . | tar -C "$root/vornssh" -xf -
git clone --quiet --bare . "$root/vornssh/.git"
git -C "$root/vornssh" config core.bare false
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
echo "test-in-release: the root and the tree are ready in $(duration $((SECONDS - started)))"

# Inside a private mount namespace, so that every mount goes when the run ends. The root is
# bind-mounted onto itself first: the tests' sandbox makes "/" private, which the kernel refuses
# for a "/" that is no mount point (a plain chroot). What the root shares with the machine is
# bound read-only, so that nothing run there (a package's maintainer script, a recursive chown)
# can change it: /sys, the settings under /proc/sys and /proc/sysrq-trigger, and the few device
# nodes of "/dev", which is a tmpfs of its own (a bound node cannot be unlinked, and its owner and
# mode stay). The tests' systemd --user runs in a cgroup2 hierarchy of its own making, mounted
# where a host with cgroup v2 alone has it. Steps that make roots of their own inside (the
# packages' check runs debootstrap there) mount their own /proc, /sys and /dev nodes as they do on
# the machine.
# shellcheck disable=SC2317 # run by in_namespaces
run_in_release() {
  local root=$1 path
  shift
  mount --bind "$root" "$root"
  mount_chroot_system "$root"
  for path in sys sysrq-trigger; do
    [ -e "$root/proc/$path" ] || continue # a kernel without SysRq has no trigger
    mount --bind "/proc/$path" "$root/proc/$path"
    mount -o remount,bind,ro "$root/proc/$path"
  done
  mount --bind -o ro /sys "$root/sys"
  mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
  # shellcheck disable=SC2016 # expanded by the release's shell
  exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" /bin/bash -euo pipefail -c '
      . /etc/os-release
      echo "test-in-release: $PRETTY_NAME"
      apt-get update -q
      apt-get upgrade -q -y -o Dpkg::Options::=--force-confold
      echo "test-in-release: its packages brought up to date in $SECONDS s"
      cd /vornssh
      scripts/test.sh --without-booted
      scripts/demo.sh
    '
}
settings=()
for name in JOBS BUILD_JOBS LINT_JOBS; do
  [[ -n ${!name:-} ]] && settings+=("$name=${!name}")
done
# The lock's descriptor stays out here: the tests count the descriptors of what they start.
status=0
in_namespaces --mount --propagation private -- run_in_release "$root" "${settings[@]}" 9>&- || status=$?
echo "test-in-release: $release in $root: $([[ $status -eq 0 ]] && echo green || echo "failed ($status)") in $(duration $((SECONDS - started)))"
exit "$status"
