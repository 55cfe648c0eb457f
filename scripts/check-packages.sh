#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages as Debian and an administrator would, each in a fresh root of the
# release they were built for (the folder's "release" file, else this machine's):
#   1. lintian, as the archive runs it, on the source package (.dsc) and on the whole upload
#      (.changes: source and binaries), every tag shown with --pedantic; errors and warnings fail;
#   2. the seven packages installed with apt's defaults: the installed vornsshctl registers and
#      lists a client with /usr mounted read-only, the manuals are read, a C consumer is built
#      through pkg-config and through CMake's find_package, and purging keeps the registry;
#   3. an upgrade from a libvornssh7 whose folder /usr/vorn/etc held the registry (dir_to_symlink);
#      a partial upgrade: the 7.0.0 packages that CPack made (built from commit afb7a48 once and
#      kept), a client registered in their folder /usr/vorn/etc, then only the new vornsshctl
#      asked for: its dependencies (from dpkg-shlibdeps and the symbols files, whose every line
#      is held to what the 7.0.0 libraries export) must bring the new libraries, and the tool
#      must run and still list the client, now in /var/lib/vorn;
#   4. the autopkgtests of debian/tests, by autopkgtest's own runner, in a fresh root.
# Needs root (debootstrap, mounts, chroot).
#   scripts/check-packages.sh [FOLDER]     default: build/packages (scripts/package.sh makes it)
# The roots are fresh overlays of /var/cache/vornssh-releases/RELEASE-fresh (scripts/lib.sh),
# thrown away at the end; downloaded packages are kept in /var/cache/vornssh-releases/
# RELEASE-fresh.apt, the 7.0.0 packages in /var/cache/vornssh-releases/vornssh-7.0.0-RELEASE.
# Logs: FOLDER/logs.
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
dscs=("$packages"/*.dsc)
if [ ${#main[@]} -ne 7 ] || [ ${#changes[@]} -ne 1 ] || [ ${#dscs[@]} -ne 1 ]; then
  echo "check-packages: $packages holds ${#main[@]} packages, ${#changes[@]} .changes and ${#dscs[@]} .dsc; run scripts/package.sh first" >&2
  exit 1
fi
. /etc/os-release
release=$(cat "$packages/release" 2>/dev/null || echo "${VERSION_CODENAME:?this system names no release}")
version=$(dpkg-deb -f "${main[0]}" Version)
logs=$packages/logs
mkdir -p "$logs"
step() {
  echo "check-packages: $* ($(date +%T))"
}

# 1. lintian, unprivileged as it asks to be run: every tag shown, the overridden ones with their
# reasons; then the verdict, which counts no overridden tag (with --show-overrides lintian 2.116
# would count them).
step "lintian on the source package and on the upload"
chmod -R a+rX "$packages"
lint() {
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent lintian "$@"
}
for what in "${dscs[0]}" "${changes[0]}"; do
  echo "lintian --pedantic --display-info --show-overrides ${what##*/}:"
  lint --fail-on none --pedantic --display-info --show-overrides --info "$what"
  lint --fail-on error,warning --pedantic "$what" >/dev/null ||
    { echo "check-packages: lintian finds errors or warnings in ${what##*/}" >&2; exit 1; }
done 2>&1 | tee "$logs/lintian.log"
echo "check-packages: lintian $(lintian --version | cut -d' ' -f2): no error and no warning"

root_name=$release-fresh
root=$release_cache/$root_name
mkdir -p "$release_cache" "$release_cache/$root_name.apt/partial"
exec 9>"$release_cache/$root_name.lock"
flock -w 3600 9 || { echo "check-packages: $release_cache/$root_name.lock stays taken" >&2; exit 1; }
ensure_release_root check-packages "$release" "$root"

# The 7.0.0 packages, made by CPack from commit afb7a48 on this machine, once per release.
old=$release_cache/vornssh-7.0.0-$release
if [ "$(find "$old" -maxdepth 1 -name '*.deb' 2>/dev/null | wc -l)" -ne 7 ]; then
  step "the 7.0.0 packages from commit afb7a48 into $old"
  git cat-file -e 'afb7a48^{commit}' 2>/dev/null ||
    { echo "check-packages: this clone lacks commit afb7a48 (a shallow clone?), which the 7.0.0 packages come from" >&2; exit 1; }
  rm -rf --one-file-system "$old" "$old.new"
  mkdir -p "$old.new/source"
  git archive afb7a48 | tar -C "$old.new/source" -xf -
  cmake -S "$old.new/source" -B "$old.new/build" -DCMAKE_INSTALL_PREFIX=/usr -DVORNSSH_BUILD_TESTS=OFF \
    -DVORNSSH_BUILD_BENCHMARKS=OFF >"$logs/old-packages.log"
  cmake --build "$old.new/build" -j"$build_jobs" >>"$logs/old-packages.log"
  (cd "$old.new/build" && cpack -G DEB >>"$logs/old-packages.log")
  mkdir "$old.new/debs"
  cp "$old.new/build"/*.deb "$old.new/debs/"
  rm -rf --one-file-system "$old.new/source" "$old.new/build"
  mv "$old.new/debs" "$old"
  rmdir "$old.new"
fi

# Every symbols line names the first release that exports the symbol: 7.0.0 for what the 7.0.0
# libraries export, a later one for everything else.
step "the symbols files against the 7.0.0 libraries"
scratch=$(mktemp -d /var/tmp/vornssh-check.XXXXXX)
trap 'rm -rf --one-file-system "$scratch"' EXIT
for library in libvornssh7 libvorncore7 libvornsystemd7; do
  dpkg-deb -x "$old/${library}_7.0.0_"*.deb "$scratch/old-$library"
  dpkg-deb -e "$packages/${library}_${version}_"*.deb "$scratch/new-$library"
  nm -D --defined-only --format=posix "$scratch/old-$library"/usr/lib/*/"${library%7}.so.7" |
    sed -n 's/^\([A-Za-z0-9_.]*\)@@\?\([A-Z0-9_.]*\) .*/\1@\2/p; s/^\([A-Z0-9_.]*\) A .*/\1@\1/p' |
    sort -u >"$scratch/old-$library.exported"
  while read -r symbol since; do
    if grep -qxF "$symbol" "$scratch/old-$library.exported"; then
      [ "$since" = 7.0.0 ] || { echo "check-packages: $library: $symbol is in 7.0.0, not $since" >&2; exit 1; }
    elif dpkg --compare-versions "$since" le 7.0.0; then
      echo "check-packages: $library: $symbol came after 7.0.0, not with $since" >&2
      exit 1
    fi
  done < <(sed -n 's/^ \([^ ]*\) \([0-9.]*\)$/\1 \2/p' "$scratch/new-$library/symbols")
  echo "  $library: $(wc -l <"$scratch/old-$library.exported") symbols of 7.0.0 at 7.0.0, $(($(grep -c '^ ' "$scratch/new-$library/symbols") - $(wc -l <"$scratch/old-$library.exported"))) later"
done
# What dpkg-shlibdeps made of them: the new tool and library need more than 7.0.0 offers.
for package in vornsshctl libvornssh7; do
  depends=$(dpkg-deb -f "$packages/${package}_${version}_"*.deb Depends)
  for library in libvornsystemd7 libvorncore7; do
    needed=$(sed -n "s/.*$library (>= \([^)]*\)).*/\1/p" <<<"$depends")
    if [ -z "$needed" ] || dpkg --compare-versions 7.0.0 ge "$needed"; then
      echo "check-packages: $package lets $library 7.0.0 stay: $depends" >&2
      exit 1
    fi
  done
  echo "  $package: Depends: $depends"
done

# What 7.0.0-1 (the first packages built by dh) shipped of libvornssh7 that matters here: the
# registry's folder /usr/vorn/etc as a folder of the package. A stand-in made here.
mkdir -p "$scratch/owned/tree/DEBIAN" "$scratch/owned/tree/usr/vorn/etc" "$scratch/owned/debs"
cat >"$scratch/owned/tree/DEBIAN/control" <<CONTROL
Package: libvornssh7
Version: 7.0.0-1
Architecture: $(dpkg --print-architecture)
Multi-Arch: same
Maintainer: Vorn platform team <platform@vorn.invalid>
Description: stand-in for libvornssh7 7.0.0-1, which shipped the folder /usr/vorn/etc
CONTROL
dpkg-deb --root-owner-group -b "$scratch/owned/tree" "$scratch/owned/debs/libvornssh7_7.0.0-1.deb" >/dev/null

# The new packages as an archive of their own, for the partial upgrade.
mkdir "$scratch/archive"
cp "${main[@]}" "$scratch/archive/"
(cd "$scratch/archive" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)

# Runs SCRIPT as root of a fresh overlay of the cached root, in a private mount and PID
# namespace: every mount, the overlay and its writes go when it ends. The new packages are at
# /packages, their archive at /archive, the 7.0.0 ones at /old, the stand-in for 7.0.0-1 at
# /owned, the consumer at /consumer.
# With RUNNER set, SCRIPT runs on this machine with $r the root instead (autopkgtest).
#   fresh_root LOG SCRIPT [RUNNER]
fresh_root() {
  in_namespaces --mount --propagation private --pid --fork -- in_fresh_root \
    "$root" "$packages" "$release_cache/$root_name.apt" "$PWD/tests/install/consumer" "$old" \
    "$scratch/archive" "$scratch/owned/debs" "$2" "${3:-}" 9>&- 2>&1 | tee "$1"
}
# shellcheck disable=SC2317 # run by in_namespaces
in_fresh_root() {
  # shellcheck disable=SC2034 # the folders are read by name (${!folder}) below
  local root=$1 packages=$2 apt=$3 consumer=$4 old=$5 archive=$6 owned=$7 script=$8 runner=$9
  local scratch r folder
  scratch=$(mktemp -d /tmp/vornssh-root.XXXXXX)
  mount -t tmpfs -o mode=0700 tmpfs "$scratch"
  mount_fresh_root "$root" "$scratch"
  r=$scratch/root
  for folder in packages consumer old archive owned; do
    mkdir -p "$r/$folder"
    mount --bind -o ro "${!folder}" "$r/$folder"
  done
  mount --bind "$apt" "$r/var/cache/apt/archives"
  # No progress bars in the logs.
  echo 'Dpkg::Use-Pty "0";' >"$r/etc/apt/apt.conf.d/90vornssh-check"
  if [ -n "$runner" ]; then
    export r
    exec /bin/bash -euo pipefail -c "$script"
  fi
  exec chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/bash -euo pipefail -c "$script"
}

# 2. Installed with apt's defaults, used with /usr read-only, purged.
step "install, use and purge in a fresh $release root"
# shellcheck disable=SC2016 # a script for the fresh root's shell
fresh_root "$logs/install.log" '
fail() { echo "check-packages: $*" >&2; exit 1; }
installed() { dpkg-query -W -f="\${Status}" "$1" 2>/dev/null | grep -q "install ok installed"; }
apt-get update -q
! installed openssh-server || fail "the fresh root already has openssh-server"
apt-get install -q -y $(ls /packages/*.deb | grep -v -- -dbgsym_)
! installed openssh-server || fail "installing the packages with apt'"'"'s defaults installed openssh-server"
apt-get install -q -y --no-install-recommends man-db gcc g++ libc6-dev pkgconf cmake make
vornsshctl --version
[ "$(readlink /usr/vorn/etc)" = /var/lib/vorn ] || fail "/usr/vorn/etc is no link to /var/lib/vorn"
# The registry with /usr read-only: what the package promises.
mount --bind /usr /usr
mount -o remount,bind,ro /usr
! touch /usr/vorn/probe 2>/dev/null || fail "/usr is not read-only"
vornsshctl register sftpd sftp-user
vornsshctl register shell alice
vornsshctl unregister shell
listed=$(vornsshctl list)
[ "$listed" = "$(printf "sftpd\tsftp-user")" ] || fail "vornsshctl list: $listed"
vornsshctl is-registered sftpd
umount -l /usr
ls -la /usr/vorn /var/lib/vorn
[ "$(cat /var/lib/vorn/sshd.reference)" = "sftpd=\"sftp-user\"" ] || fail "the registry is not in /var/lib/vorn"
echo "check-packages: registered and listed with /usr read-only; the registry is /var/lib/vorn/sshd.reference"
for page in libvornssh VLIBCErrGet VORNCSystemdStart vornsshctl libvorncore libvornsystemd; do
  man -P cat "$page" | grep -q . || fail "man $page shows nothing"
done
cp -r /consumer /tmp/consumer
cc /tmp/consumer/consumer.c -o /tmp/consumer_pc -Wall -Wextra -Werror $(pkg-config --cflags --libs vornssh)
/tmp/consumer_pc
cmake -S /tmp/consumer -B /tmp/consumer/build >/dev/null
cmake --build /tmp/consumer/build >/dev/null
/tmp/consumer/build/consumer_c
/tmp/consumer/build/consumer_cxx
apt-get remove -q -y libvornssh7 libvornssh-dev vornsshctl 2>&1 | tee /tmp/remove.log
! grep -i "not empty" /tmp/remove.log || fail "removing left a folder behind that was not empty"
dpkg --purge libvornssh-dev libvorncore-dev libvornsystemd-dev vornsshctl libvornssh7 libvorncore7 libvornsystemd7
left=$(dpkg-query -W -f="\${Package} \${Status}\n" "libvorn*" vornsshctl 2>/dev/null | grep -v "not-installed" || true)
[ -z "$left" ] || fail "not purged: $left"
[ ! -e /usr/vorn ] || fail "purging left /usr/vorn"
# The registry is the administrator'"'"'s data and that of the programs that registered: kept.
[ -f /var/lib/vorn/sshd.reference ] || fail "purging removed the registry"
echo "check-packages: installed, used and purged in a fresh $(. /etc/os-release; echo "$PRETTY_NAME") root"
'

# 3. The 7.0.0 packages, then only the new vornsshctl.
step "a partial upgrade from 7.0.0 in a fresh $release root"
# shellcheck disable=SC2016 # a script for the fresh root's shell
fresh_root "$logs/partial-upgrade.log" '
fail() { echo "check-packages: $*" >&2; exit 1; }
apt-get update -q
apt-get install -q -y --no-install-recommends /old/*.deb
# 7.0.0 shipped no registry folder: an administrator made it.
mkdir -p /usr/vorn/etc
vornsshctl --version
vornsshctl register sftpd sftp-user
ls -la /usr/vorn/etc
echo "deb [trusted=yes] file:/archive ./" >/etc/apt/sources.list.d/new.list
apt-get update -q
apt-get install -q -y vornsshctl
dpkg-query -W -f="\${Package} \${Version}\n" "libvorn*" vornsshctl
for package in vornsshctl libvornsystemd7 libvorncore7 libvornssh7; do
  [ "$(dpkg-query -W -f="\${Version}" "$package")" != 7.0.0 ] || fail "upgrading vornsshctl left $package at 7.0.0"
done
dpkg --audit
apt-get check -q
vornsshctl --version
[ "$(vornsshctl --version)" = "vornsshctl '"${version%-*}"' (libvornssh.so.7)" ] || fail "the new vornsshctl says another version"
[ "$(readlink /usr/vorn/etc)" = /var/lib/vorn ] || fail "/usr/vorn/etc did not become the link"
listed=$(vornsshctl list)
[ "$listed" = "$(printf "sftpd\tsftp-user")" ] || fail "vornsshctl list after the upgrade: $listed"
[ ! -e /var/lib/vorn/.moved-from-usr-vorn-etc ] || fail "the list of moved files stayed"
ls -la /usr/vorn /var/lib/vorn
echo "vornsshctl list: $listed"
echo "check-packages: only vornsshctl asked for, the new libraries came with it; the client registered with 7.0.0 is listed from /var/lib/vorn"
'

# 3b. An installation whose libvornssh7 had the folder: dpkg-maintscript-helper dir_to_symlink
# turns it into the link, with the registry moved along.
step "an upgrade from a libvornssh7 that had the folder /usr/vorn/etc, in a fresh $release root"
# shellcheck disable=SC2016 # a script for the fresh root's shell
fresh_root "$logs/folder-to-link.log" '
fail() { echo "check-packages: $*" >&2; exit 1; }
apt-get update -q
dpkg -i /owned/libvornssh7_7.0.0-1.deb
printf "sftpd=\"sftp-user\"\n" >/usr/vorn/etc/sshd.reference
ls -la /usr/vorn/etc
apt-get install -q -y /packages/libvornssh7_*.deb /packages/libvorncore7_*.deb /packages/libvornsystemd7_*.deb
ls -la /usr/vorn /var/lib/vorn
[ "$(readlink /usr/vorn/etc)" = /var/lib/vorn ] || fail "/usr/vorn/etc did not become the link"
[ "$(cat /usr/vorn/etc/sshd.reference)" = "sftpd=\"sftp-user\"" ] || fail "the registry did not come along"
[ ! -e /usr/vorn/etc.dpkg-backup ] || fail "dpkg-maintscript-helper left its backup"
[ ! -e /var/lib/vorn/.moved-from-usr-vorn-etc ] || fail "the list of moved files stayed"
echo "check-packages: the folder of 7.0.0-1 became the link, the registry is in /var/lib/vorn"
'

# 4. The autopkgtests, by autopkgtest in a fresh root (its chroot runner: no isolation, so the
# tests that need a machine of their own are skipped, as on a container test bed).
step "autopkgtest in a fresh $release root"
require_command check-packages autopkgtest autopkgtest
rm -rf --one-file-system "$logs/autopkgtest"
# shellcheck disable=SC2016 # a script for the fresh root's shell
fresh_root "$logs/autopkgtest.log" "
chroot \"\$r\" apt-get update -q
autopkgtest --output-dir '$logs/autopkgtest' --summary-file '$logs/autopkgtest-summary' \
  '${dscs[0]}' $(printf "'%s' " "${main[@]}") -- chroot \"\$r\"
" runner || status=$?
echo "autopkgtest summary:"
cat "$logs/autopkgtest-summary"
# 8: no test ran; anything else but 0 (all passed), 2 (some skipped) fails.
case ${status:-0} in
  0 | 2) ;;
  *)
    echo "check-packages: autopkgtest ended with ${status}" >&2
    exit 1
    ;;
esac
grep -q ' PASS' "$logs/autopkgtest-summary" || { echo "check-packages: no autopkgtest passed" >&2; exit 1; }
! grep -q ' FAIL' "$logs/autopkgtest-summary" || exit 1
step "done: the packages of $version pass on $release"
