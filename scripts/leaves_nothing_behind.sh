#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command and fails when it changed the list of files under /etc, /usr or /run: the
# demonstration must leave nothing behind on the machine.
set -uo pipefail
list_files() { find /etc /usr /run -xdev -print 2>/dev/null | LC_ALL=C sort; }
before=$(mktemp) after=$(mktemp)
trap 'rm -f "$before" "$after"' EXIT
list_files >"$before"
"$@"
status=$?
list_files >"$after"
if ! diff -u "$before" "$after" >&2; then
  echo "leaves_nothing_behind: the files under /etc, /usr or /run changed (above)" >&2
  exit 1
fi
echo "Nothing was left behind: the files under /etc, /usr and /run are the same as before."
exit "$status"
