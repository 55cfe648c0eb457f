#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages the way Debian's build machinery does: dpkg-buildpackage -us -uc -b
# on a fresh copy of the tree, never as root (run as root, the build runs as nobody; the tests
# that need root report themselves skipped there), then checks what the packages hold
# (tests/install/check_packages.cmake) and puts them, their debug symbols, .buildinfo and
# .changes into one folder.
#   scripts/package.sh [FOLDER]        default: build/packages
# JOBS (default: every core) sets the build's and the tests' parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/packages}")
jobs=${JOBS:-$(nproc)}
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}

work=$(mktemp -d /tmp/vornssh-package.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
tree=$work/vornssh-$upstream
mkdir "$tree"
tar -C . --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -

as_builder=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$work"
  as_builder=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
(cd "$tree" && "${as_builder[@]}" env HOME="$work" dpkg-buildpackage -us -uc -b -j"$jobs")

mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
cp "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out"/
cmake -DPACKAGE_DIR="$out" -DVERSION="$version" -P tests/install/check_packages.cmake
echo "package: the packages of $version are in $out"
