#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds with warnings as errors, runs every test and runs the demonstration in a minimal root of
# another Debian release, the way a new user of that release would: scripts/setup.sh installs
# the packages there first. Needs root (debootstrap, mounts, and the tests' own namespaces).
#   scripts/test-in-release.sh RELEASE        e.g. bookworm, trixie
# The root is made with debootstrap once and kept under /var/cache/vornssh-releases/RELEASE, so
# that a clean clone reuses it; every run brings its packages up to date, and a root older than
# 30 days is made anew. JOBS (default: every core) sets the build's and the tests' parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
release=${1:-}
if [[ ! "$release" =~ ^[a-z]+$ ]]; then
  echo "usage: scripts/test-in-release.sh RELEASE   (a Debian code name, e.g. trixie)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "test-in-release: run as root" >&2
  exit 1
fi
jobs=${JOBS:-$(nproc)}
root=$release_cache/$release
mkdir -p "$release_cache"
exec 9>"$release_cache/$release.lock"
flock -w 3600 9 || { echo "test-in-release: $release_cache/$release.lock stays taken" >&2; exit 1; }
ensure_release_root test-in-release "$release" "$root"

# The source tree, without this machine's builds: a fresh copy every run, built from scratch.
rm -rf --one-file-system "$root/vornssh"
mkdir "$root/vornssh"
tar -C . --exclude=./build --exclude=./.git -cf - . | tar -C "$root/vornssh" -xf -
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# Inside a private mount namespace, so that every mount goes when the run ends. The root is
# bind-mounted onto itself first: the tests' sandbox makes "/" private, which the kernel refuses
# for a "/" that is no mount point (a plain chroot). The tests' systemd --user runs in a cgroup2
# hierarchy of its own, mounted where a host with cgroup v2 alone has it. "/dev" is a tmpfs of
# its own with the machine's few device nodes bound in, never the machine's "/dev" itself:
# nothing the release's packages or the tests do there can remove or replace a node of the
# machine's (a bound node cannot be unlinked).
inside='
set -euo pipefail
root=$1 jobs=$2
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive JOBS="$jobs" /bin/bash -euo pipefail -c "
    . /etc/os-release
    echo \"test-in-release: \$PRETTY_NAME\"
    apt-get update -q
    apt-get upgrade -q -y -o Dpkg::Options::=--force-confold
    cd /vornssh
    scripts/setup.sh
    cmake -S . -B build/ci -DVORNSSH_WERROR=ON
    cmake --build build/ci -j\"\$JOBS\"
    ctest --test-dir build/ci --output-on-failure -j\"\$JOBS\"
    scripts/demo.sh
  "
'
# The lock's descriptor stays out here: the tests count the descriptors of what they start.
unshare --mount --propagation private /bin/bash -c "$inside" inside "$root" "$jobs" 9>&-
