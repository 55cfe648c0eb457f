#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Static checks of the libraries and the tool (platform/, src/, tools/; not the tests): clang-tidy
# with the checks of .clang-tidy, then cppcheck, each over the units of a configured build's
# compile_commands.json (so with the build's own include paths and definitions). Then the declared
# style over the whole tree: clang-format (the layout of .clang-format) over every C and C++ source
# and header, and shellcheck over every shell script, the bash completion and the packages'
# scripts. Prints every finding, then the counts per check and per file; exits 1 on any finding,
# 2 on a usage error. A kept exception carries its NOLINT (clang-tidy), cppcheck-suppress or
# "shellcheck disable" comment with a reason.
#   scripts/lint.sh BUILD_DIR        (configure it first: cmake -S . -B BUILD_DIR)
# LINT_JOBS sets how many units are checked at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
if [[ $# -ne 1 ]]; then
  echo "usage: scripts/lint.sh BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd -P)
if [[ ! -f $build/compile_commands.json ]]; then
  echo "lint: $build/compile_commands.json is missing; configure the build first (cmake -S . -B $1)" >&2
  exit 2
fi
jobs=${LINT_JOBS:-$(nproc)}

# The release's own tools (Debian 12: clang-tidy and clang-format 14, cppcheck 2.10, shellcheck
# 0.9; Debian 13: 19, 2.17, 0.10), which scripts/setup.sh installs.
. scripts/lib.sh
for tool in clang-tidy cppcheck clang-format shellcheck; do
  require_command lint "$tool" "$tool" || exit 2
done

out=$build/lint
rm -rf "$out"
mkdir -p "$out"
cmake -DDB="$build/compile_commands.json" -DROOT="$root" -DFOLDERS="common;platform;src;tools" \
  -DOUT="$out/compile_commands.json" -DLIST="$out/units" -P scripts/compile_units.cmake
mapfile -t units < <(grep -v '^$' "$out/units")
if [[ ${#units[@]} -eq 0 ]]; then
  echo "lint: no unit of platform/, src/ or tools/ in $build/compile_commands.json (built from another tree?)" >&2
  exit 2
fi
tools="clang-tidy $(clang-tidy --version | sed -n 's/.*version \([0-9.]*\).*/\1/p'), $(cppcheck --version)"
echo "lint: ${#units[@]} units, $tools"

# clang-tidy: one process a unit; a header's finding is reported by every unit that includes it,
# so the findings are counted once each.
# shellcheck disable=SC2016 # the positional parameters of sh -c
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -I{} sh -c 'clang-tidy -p "$1" --quiet --header-filter="^$2/(src|platform|tools|common|include)/" "$3" \
    >"$4/tidy.$(echo "$3" | tr / _)" 2>&1 || true' _ "$out" "$root" {} "$out"
cat "$out"/tidy.* >"$out/clang-tidy.log"
grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): ' "$out/clang-tidy.log" | sed "s|^$root/||" | sort -u -t: -k1,1 -k2,2n -k3,3n \
  >"$out/clang-tidy.findings" || true

# cppcheck: a unit it cannot parse (a syntaxError) is named as such, since nothing in it was checked.
# Its "information" lines are notes about the run, not about the code (cppcheck 2.17 says for each
# larger unit that it limited its analysis of branches): they are counted apart, never as findings.
cppcheck --project="$out/compile_commands.json" --enable=warning,performance,portability --inline-suppr \
  --error-exitcode=1 -j "$jobs" --quiet --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
  2>"$out/cppcheck.log" >/dev/null && cppcheck_status=0 || cppcheck_status=$?
grep -E '^/.*:[0-9]+:[0-9]+: ' "$out/cppcheck.log" | grep -vE '^[^ ]+ information: ' | sed "s|^$root/||" |
  sort -u -t: -k1,1 -k2,2n >"$out/cppcheck.findings" || true
notes=$(grep -cE '^/.*:[0-9]+:[0-9]+: information: ' "$out/cppcheck.log" || true)

# Per check and per file: clang-tidy's check names come as [name] or [name,-warnings-as-errors].
summary() {
  local tool=$1 findings=$2
  local total
  total=$(wc -l <"$findings")
  echo
  echo "== $tool: $total finding(s)"
  [[ $total -eq 0 ]] && return 0
  cat "$findings"
  echo "-- per check"
  sed -n 's/.*\[\([^],]*\)[],].*/\1/p' "$findings" | sort | uniq -c | sort -rn
  echo "-- per file"
  cut -d: -f1 "$findings" | sort | uniq -c | sort -rn
}
# The tree's files: git's list where this is a checkout, else every file but the builds'.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files --cached --others --exclude-standard >"$out/files"
else
  find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||' >"$out/files"
fi
grep -E '\.(c|cc|cpp|h|hpp)$' "$out/files" >"$out/formatted" || true
# A shell script: its name says so, or its first line runs sh or bash.
while IFS= read -r file; do
  [ -f "$file" ] || continue
  case $file in
    *.sh | *.bash) echo "$file" ;;
    *) head -n 1 "$file" 2>/dev/null | grep -qE '^#!(/usr)?/bin/(env )?(ba)?sh( |$)' && echo "$file" ;;
  esac
done <"$out/files" >"$out/scripts" || true

# clang-format: each place it would change, as "FILE:LINE:COLUMN: warning: ... [clang-format]".
# .clang-format and the tree lay out alike under Debian 12's clang-format 14 and Debian 13's 19
# (both checked), so a difference is a finding under either.
xargs -r clang-format --dry-run <"$out/formatted" 2>"$out/clang-format.log" || true
grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$out/clang-format.log" |
  sed -E "s|^$root/||; s|\[-Wclang-format-violations\]|[clang-format]|" >"$out/clang-format.findings" || true
# The scripts through shellcheck, which follows what each sources (-x; paths from the tree's top).
xargs -r shellcheck -x -f gcc <"$out/scripts" >"$out/shellcheck.log" 2>&1 || true
grep -E '^[^ ]+:[0-9]+:[0-9]+: ' "$out/shellcheck.log" >"$out/shellcheck.findings" || true
style="$(clang-format --version | sed -n 's/.*version \([0-9.]*\).*/clang-format \1/p'), shellcheck $(shellcheck --version | sed -n 's/^version: //p')"

summary clang-tidy "$out/clang-tidy.findings"
summary cppcheck "$out/cppcheck.findings"
summary clang-format "$out/clang-format.findings"
summary shellcheck "$out/shellcheck.findings"
unparsed=$(grep '\[syntaxError\]' "$out/cppcheck.findings" | cut -d: -f1 | sort -u || true)
if [[ -n $unparsed ]]; then
  echo "-- units cppcheck cannot parse (nothing in them was checked):"
  while IFS= read -r unit; do echo "   $unit"; done <<<"$unparsed"
fi

# A run that produced neither findings nor a clean result (a crash, a missing header) fails too.
if grep -qE '^(Error while|error: unable to|.*fatal error:)' "$out/clang-tidy.log"; then
  echo "lint: clang-tidy could not check every unit; see $out/clang-tidy.log" >&2
  exit 1
fi
# cppcheck 2.17 gives its error exit code for information lines too: with nothing but those, the
# run is clean.
if [[ $cppcheck_status -ne 0 && ! -s $out/cppcheck.findings && ! ($cppcheck_status -eq 1 && $notes -gt 0) ]]; then
  echo "lint: cppcheck failed without a finding; see $out/cppcheck.log" >&2
  exit 1
fi
# clang-format or shellcheck that failed without saying where.
if [[ ! -s $out/clang-format.findings ]] && grep -q . "$out/clang-format.log"; then
  echo "lint: clang-format failed without a finding; see $out/clang-format.log" >&2
  exit 1
fi
if [[ ! -s $out/shellcheck.findings ]] && grep -q . "$out/shellcheck.log"; then
  echo "lint: shellcheck failed without a finding; see $out/shellcheck.log" >&2
  exit 1
fi
if [[ -s $out/clang-tidy.findings || -s $out/cppcheck.findings || -s $out/clang-format.findings ||
  -s $out/shellcheck.findings ]]; then
  echo
  echo "lint: findings (logs in $out)"
  exit 1
fi
echo "lint: ${#units[@]} units, $(wc -l <"$out/formatted") C and C++ files, $(wc -l <"$out/scripts") shell scripts, no finding ($tools, $style; cppcheck's information lines, not counted: $notes)"
