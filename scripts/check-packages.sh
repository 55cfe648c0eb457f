#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages as Debian and an administrator would: lintian (no error, no
# warning) on every package, then all seven installed with apt's defaults into a fresh root of
# this machine's own release, where the installed vornsshctl registers and lists a client, the
# manuals are read, a C consumer is built through pkg-config and through CMake's find_package,
# and the packages are purged again. Needs root (debootstrap, mounts, chroot).
#   scripts/check-packages.sh [FOLDER]     default: build/packages (scripts/package.sh makes it)
# The root comes from debootstrap once and is kept, as scripts/test-in-release.sh keeps its own,
# under /var/cache/vornssh-releases/RELEASE-fresh (a root of its own: the other release's test
# installs the build's packages into its root); every run works on a fresh overlay of it, thrown
# away at the end, so the cached root stays as debootstrap made it. Downloaded packages are kept
# in /var/cache/vornssh-releases/RELEASE-fresh.apt.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
packages=$(realpath "${1:-build/packages}")
if [ "$(id -u)" -ne 0 ]; then
  echo "check-packages: run as root" >&2
  exit 1
fi
shopt -s nullglob
debs=("$packages"/*.deb)
main=()
for deb in "${debs[@]}"; do [[ "$deb" == *-dbgsym_* ]] || main+=("$deb"); done
changes=("$packages"/*.changes)
if [ ${#main[@]} -ne 7 ] || [ ${#changes[@]} -ne 1 ]; then
  echo "check-packages: $packages holds ${#main[@]} packages and ${#changes[@]} .changes; run scripts/package.sh first" >&2
  exit 1
fi

# lintian as Debian runs it, every tag shown; errors and warnings fail.
lintian --fail-on error,warning --display-info --pedantic --info "${changes[0]}"

. /etc/os-release
release=${VERSION_CODENAME:?this system names no release}
name=$release-fresh
root=$release_cache/$name
mkdir -p "$release_cache" "$release_cache/$name.apt/partial"
exec 9>"$release_cache/$name.lock"
flock -w 3600 9 || { echo "check-packages: $release_cache/$name.lock stays taken" >&2; exit 1; }
ensure_release_root check-packages "$release" "$root"

# What runs inside the fresh root, as root of that root.
check='
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
if dpkg-query -W -f="\${Status}" openssh-server 2>/dev/null | grep -q "install ok installed"; then
  echo "check-packages: the fresh root already has openssh-server" >&2
  exit 1
fi
apt-get install -q -y $(ls /packages/*.deb | grep -v -- -dbgsym_)
if dpkg-query -W -f="\${Status}" openssh-server 2>/dev/null | grep -q "install ok installed"; then
  echo "check-packages: installing the packages with apt'"'"'s defaults installed openssh-server" >&2
  exit 1
fi
apt-get install -q -y --no-install-recommends man-db gcc g++ libc6-dev pkg-config cmake make
vornsshctl --version
vornsshctl register sftpd sftp-user
listed=$(vornsshctl list)
[ "$listed" = "$(printf "sftpd\tsftp-user")" ] || { echo "check-packages: vornsshctl list: $listed" >&2; exit 1; }
vornsshctl is-registered sftpd
for page in libvornssh VLIBCErrGet VORNCSystemdStart vornsshctl libvorncore libvornsystemd; do
  man -P cat "$page" | grep -q . || { echo "check-packages: man $page shows nothing" >&2; exit 1; }
done
cp -r /consumer /tmp/consumer
cc /tmp/consumer/consumer.c -o /tmp/consumer_pc -Wall -Wextra -Werror $(pkg-config --cflags --libs vornssh)
/tmp/consumer_pc
cmake -S /tmp/consumer -B /tmp/consumer/build >/dev/null
cmake --build /tmp/consumer/build >/dev/null
/tmp/consumer/build/consumer_c
/tmp/consumer/build/consumer_cxx
apt-get purge -q -y libvornssh7 libvornssh-dev libvorncore7 libvorncore-dev libvornsystemd7 libvornsystemd-dev vornsshctl
left=$(dpkg-query -W -f="\${Package} \${Status}\n" "libvorn*" vornsshctl 2>/dev/null | grep -v "not-installed" || true)
[ -z "$left" ] || { echo "check-packages: not purged: $left" >&2; exit 1; }
# The registry is the system'"'"'s data, written by other programs: purging keeps it.
[ -f /usr/vorn/etc/sshd.reference ] || { echo "check-packages: purging removed the registry" >&2; exit 1; }
echo "check-packages: installed, used and purged in a fresh $(. /etc/os-release; echo "$PRETTY_NAME") root"
'
inside='
set -euo pipefail
root=$1 packages=$2 apt=$3 consumer=$4 check=$5
scratch=$(mktemp -d /tmp/vornssh-check.XXXXXX)
mount -t tmpfs -o mode=0700 tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
r=$scratch/root
mount -t proc proc "$r/proc"
mount -t tmpfs -o mode=0755,nosuid tmpfs "$r/dev"
for node in null zero full random urandom tty; do
  touch "$r/dev/$node"
  mount --bind "/dev/$node" "$r/dev/$node"
done
ln -s /proc/self/fd "$r/dev/fd"
mkdir "$r/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
mount -t tmpfs -o mode=0755 tmpfs "$r/run"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
mkdir -p "$r/packages" "$r/consumer"
mount --bind -o ro "$packages" "$r/packages"
mount --bind -o ro "$consumer" "$r/consumer"
mount --bind "$apt" "$r/var/cache/apt/archives"
cp -L /etc/resolv.conf "$r/etc/resolv.conf"
chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 /bin/bash -c "$check"
'
# A private mount and PID namespace: every mount, the overlay and its writes go when it ends.
unshare --mount --propagation private --pid --fork /bin/bash -c "$inside" inside \
  "$root" "$packages" "$release_cache/$name.apt" "$PWD/tests/install/consumer" "$check" 9>&-
