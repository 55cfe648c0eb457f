#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian source package and the binary packages the way Debian's build machines do:
# in a fresh minimal root of a release that holds only build-essential and the Build-Depends,
# as an unprivileged user (uid 65534) without a network, where the package build runs every
# test that needs no root (those that do report themselves skipped). Then it checks what the
# packages hold (tests/install/check_packages.cmake) and puts the source package, the binary
# packages, their debug symbols, .buildinfo and .changes into one folder.
#   scripts/package.sh [--release RELEASE] [--twice] [FOLDER]     default: build/packages
# --release: the release whose root builds (default: this machine's). --twice: a second build
# at the same time, in a root of its own, at another path, as another user, in another time
# zone, locale and umask, a year and more later (faketime) and with other parallelism; every
# .deb of the two must be the same byte for byte. JOBS (default: every core) sets the build's
# and the tests' parallelism.
# The roots are overlays of the cached minimal root $release_cache/RELEASE-fresh (made by
# debootstrap once, see scripts/lib.sh, and shared with scripts/check-packages.sh); their writes
# go into a scratch folder that is removed at the end, so the cached root stays as it was.
# Needs root (mounts, chroot); every build log is kept in FOLDER/logs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. /etc/os-release
release=${VERSION_CODENAME:-}
twice=0
out=
while [ $# -gt 0 ]; do
  case "$1" in
    --release)
      release=${2:-}
      shift 2
      ;;
    --twice)
      twice=1
      shift
      ;;
    -*)
      echo "usage: scripts/package.sh [--release RELEASE] [--twice] [FOLDER]" >&2
      exit 2
      ;;
    *)
      out=$1
      shift
      ;;
  esac
done
if [[ ! "$release" =~ ^[a-z]+$ ]]; then
  echo "package: no release to build in (--release NAME, e.g. bookworm or trixie)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "package: run as root (the build itself runs as uid 65534 in a root of its own)" >&2
  exit 1
fi
out=$(realpath -m "${out:-build/packages}")
jobs=${JOBS:-$(nproc)}
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
epoch=$(dpkg-parsechangelog -S Timestamp)
started=$(date +%s)

# The scratch folder lies on a disk (the build trees are large), outside the worktree.
work=$(mktemp -d /var/tmp/vornssh-package.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
mkdir "$work/source"

# The upstream tarball, as the release tag's archive would be: the tree without the builds, the
# history and debian/, in a stable order, owner and time.
tar -C . --exclude=./build --exclude=./.git --exclude=./debian --sort=name --mtime="@$epoch" \
  --owner=0 --group=0 --numeric-owner --transform="s,^\.,vornssh-$upstream," -cf - . |
  xz -6 -T1 >"$work/source/vornssh_$upstream.orig.tar.xz"
tar -C "$work/source" -xf "$work/source/vornssh_$upstream.orig.tar.xz"
cp -a debian "$work/source/vornssh-$upstream/debian"

root_name=$release-fresh
root=$release_cache/$root_name
mkdir -p "$release_cache" "$release_cache/$root_name.apt/partial"
exec 9>"$release_cache/$root_name.lock"
flock -w 3600 9 || { echo "package: $release_cache/$root_name.lock stays taken" >&2; exit 1; }
ensure_release_root package "$release" "$root"

# One build, in a mount and PID namespace of its own: an overlay of the cached root, the
# machine's few device nodes, the source copied in at FOLDER for the build's user. The
# Build-Depends come from apt (with the network, one build at a time: the downloaded packages
# are shared); the build itself runs without a network, as Debian's build machines run it.
#   build LABEL UID PATH JOBS EXTRA_PACKAGES ENVIRONMENT...
build() {
  local label=$1 uid=$2 path=$3 build_jobs=$4 extra=$5
  shift 5
  mkdir -p "$work/$label"
  lib=$PWD/scripts/lib.sh unshare --mount --propagation private --pid --fork /bin/bash -c "$inside" inside \
    "$root" "$work/$label" "$release_cache/$root_name.apt" "$work/source" "$upstream" "$uid" "$path" \
    "$build_jobs" "$extra" "$work/apt.lock" "$@" 9>&-
}
# shellcheck disable=SC2016 # expanded by the namespace's shell
inside='
set -euo pipefail
root=$1 scratch=$2 apt=$3 source=$4 upstream=$5 uid=$6 path=$7 jobs=$8 extra=$9 apt_lock=${10}
shift 10
. "$lib"
mount_fresh_root "$root" "$scratch"
r=$scratch/root
mount --bind "$apt" "$r/var/cache/apt/archives"
mkdir -p "$r$path"
cp -a "$source"/. "$r$path/"
chown -R "$uid:$uid" "$r$path"
in_root() {
  chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
(
  flock 8
  in_root apt-get update -q
  # build-essential and the Build-Depends of the tree, nothing else.
  in_root apt-get build-dep -q -y --no-install-recommends "$path/vornssh-$upstream"
  [ -z "$extra" ] || in_root apt-get install -q -y --no-install-recommends $extra
) 8>"$apt_lock"
echo "package: $(in_root dpkg-query -W -f=. | wc -c) packages in the root"
echo "package: building in $path as uid $uid with $*"
unshare --net /bin/bash -c "ip link set lo up 2>/dev/null || true
  exec chroot --userspec=$uid:$uid --groups=$uid \"$r\" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin \"\$@\"" \
  build "$@" /bin/sh -c "echo \"package: the build sees \$(date -R), umask \$(umask), uid \$(id -u)\"
    cd \"$path/vornssh-$upstream\" && exec dpkg-buildpackage -us -uc -j$jobs"
mkdir "$scratch/out"
cp "$r$path"/*.deb "$r$path"/*.dsc "$r$path"/*.tar.* "$r$path"/*.buildinfo "$r$path"/*.changes "$scratch/out/"
'

mkdir -p "$out"
rm -rf --one-file-system "$out"/logs
rm -f "$out"/*.deb "$out"/*.dsc "$out"/*.tar.* "$out"/*.buildinfo "$out"/*.changes
mkdir "$out/logs"
# The first build: Debian's own build user, path and defaults.
start_job "build in a fresh $release root" "$out/logs/build.log" \
  build first 65534 /build/vornssh "$jobs" "" HOME=/nonexistent LANG=C.UTF-8 TZ=UTC
if [ "$twice" -eq 1 ]; then
  # The second: everything a build should not depend on, changed.
  start_job "the same build, elsewhere and later" "$out/logs/build-again.log" \
    build again 4242 /var/tmp/other/place/for/a/build "$(((jobs + 1) / 2))" faketime \
    HOME=/var/tmp LANG=C TZ=XXX-14 FAKETIME=+400d FAKETIME_DONT_FAKE_MONOTONIC=1 \
    "LD_PRELOAD=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/faketime/libfaketime.so.1" \
    /bin/sh -c "umask 0002 && exec \"\$@\"" umask
fi
report() {
  local outcome=finished
  [ "$3" -eq 0 ] || outcome="failed ($3)"
  echo "package: $1: $outcome, log in $2"
  grep -E '^package: |tests passed|tests failed|Total Test time' "$2" | sed 's/^/  /' || true
  [ "$3" -eq 0 ] || tail -n 60 "$2"
}
wait_jobs report
echo "package: built in $(($(date +%s) - started)) s"
cp "$work/first/out"/* "$out/"
echo "$release" >"$out/release"

if [ "$twice" -eq 1 ]; then
  # Byte for byte, each .deb of the second build against the first's.
  differ=0
  for deb in "$work/first/out"/*.deb; do
    again=$work/again/out/${deb##*/}
    if cmp -s "$deb" "$again"; then
      echo "reproducible: ${deb##*/} the same ($(sha256sum <"$deb" | cut -c1-16))"
      continue
    fi
    differ=1
    echo "reproducible: ${deb##*/} DIFFERS"
    [ -e "$again" ] || continue
    mkdir -p "$work/compare/a" "$work/compare/b"
    dpkg-deb -R "$deb" "$work/compare/a/${deb##*/}"
    dpkg-deb -R "$again" "$work/compare/b/${deb##*/}"
    diff -r "$work/compare/a/${deb##*/}" "$work/compare/b/${deb##*/}" | head -n 20 || true
  done | tee "$out/logs/reproducible.log"
  grep -q DIFFERS "$out/logs/reproducible.log" && differ=1
  debs() { find "$1" -maxdepth 1 -name '*.deb' | wc -l; }
  [ "$(debs "$work/again/out")" -eq "$(debs "$work/first/out")" ] || differ=1
  [ "$differ" -eq 0 ] || { echo "package: the two builds differ" >&2; exit 1; }
  echo "reproducible: all $(debs "$work/first/out") .deb files of the two builds are the same byte for byte"
fi

cmake -DPACKAGE_DIR="$out" -DVERSION="$version" -P tests/install/check_packages.cmake
echo "package: the source and binary packages of $version, built in a fresh $release root, are in $out"
