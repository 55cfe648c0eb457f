# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the scripts share, sourced (`. scripts/lib.sh`) once they are at the tree's root: building
# a tree, the sanitizers' settings, jobs run at once, and the lists of test programs and fuzzers,
# which come from CTest so that a new test program or fuzzer needs no script changed.

# How many compilers a build runs at once: BUILD_JOBS, or every core.
build_jobs=${BUILD_JOBS:-$(nproc)}

# Configures a build folder (again, from its cache, when it was configured before).
#   configure_tree DIR [CMAKE_OPTION...]
configure_tree() {
  cmake -S . -B "$@"
}

# Configures a build folder and builds it, or only the targets after --target.
#   build_tree DIR [CMAKE_OPTION...] [--target TARGET...]
build_tree() {
  local dir=$1 options=()
  shift
  while [[ $# -gt 0 && $1 != --target ]]; do
    options+=("$1")
    shift
  done
  [[ $# -gt 0 ]] && shift
  configure_tree "$dir" "${options[@]}"
  if [[ $# -gt 0 ]]; then
    cmake --build "$dir" -j"$build_jobs" --target "$@"
  else
    cmake --build "$dir" -j"$build_jobs"
  fi
}

# The sanitized runs' settings: a leak is an error, undefined behaviour stops the program.
export_sanitizer_options() {
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
}

# Jobs run at once: start_job NAME LOG COMMAND... starts COMMAND with its output in LOG;
# wait_jobs REPORT waits for each in the order started and calls "REPORT NAME LOG STATUS" as it
# ends; it fails when any job failed.
job_names=()
job_logs=()
job_pids=()
start_job() {
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  job_pids+=($!)
  job_names+=("$name")
  job_logs+=("$log")
}
wait_jobs() {
  local report=$1 failed=0 status i
  for i in "${!job_pids[@]}"; do
    status=0
    wait "${job_pids[$i]}" || status=$?
    [[ $status -eq 0 ]] || failed=1
    "$report" "${job_names[$i]}" "${job_logs[$i]}" "$status"
  done
  return "$failed"
}

# A time in seconds as minutes and seconds: "12 min 5 s".
duration() {
  printf '%d min %d s' $(($1 / 60)) $(($1 % 60))
}

# Runs the tests of a built tree with CTest (CTEST_OPTION... added, such as -L LABEL) and prints
# one line of its counts: "ctest: DIR: N tests, P passed, S skipped, F failed".
#   ctest_counted DIR [CTEST_OPTION...]
ctest_counted() {
  local dir=$1 status=0 report suite
  shift
  report=$(realpath -m "$dir/ctest.junit.xml")
  rm -f "$report"
  ctest --test-dir "$dir" --output-on-failure -j"${JOBS:-$(nproc)}" --output-junit "$report" "$@" || status=$?
  # The report's <testsuite> element, whose attributes CTest puts on lines of their own.
  suite=$(tr '\n\t' '  ' <"$report" 2>/dev/null | grep -m1 -o '<testsuite [^>]*>' || true)
  if [[ $suite =~ \ tests=\"([0-9]+)\".*\ failures=\"([0-9]+)\".*\ skipped=\"([0-9]+)\" ]]; then
    local all=${BASH_REMATCH[1]} failed=${BASH_REMATCH[2]} skipped=${BASH_REMATCH[3]}
    echo "ctest: $dir: $all tests, $((all - failed - skipped)) passed, $skipped skipped, $failed failed"
  else
    echo "ctest: $dir: no counts (ctest wrote no JUnit report)"
  fi
  return "$status"
}

# The stages of a run, one line each in scripts/test.sh:
#   stage NAME COUNTS COMMAND...
# runs COMMAND, its output shown and kept in build/stages/NAME.log, and keeps the stage's time and
# the lines of that output that match the extended regular expression COUNTS (what the stage
# counted: tests, findings, programs, executions, packages). A stage that fails ends the run:
# the stages so far are summed up (stage_summary) and the script exits 1. COMMAND runs with
# errexit in force also when it is a shell function.
stage_names=()
stage_times=()
stage_counts=()
stage_started=$SECONDS
stage() {
  local name=$1 counts=$2 log start status
  shift 2
  log=build/stages/$name.log
  mkdir -p build/stages
  echo "== stage $name: $*"
  start=$SECONDS
  set +e
  (
    set -e
    "$@"
  ) 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  stage_names+=("$name")
  stage_times+=($((SECONDS - start)))
  stage_counts+=("$(grep -E -- "$counts" "$log" || true)")
  if [[ $status -ne 0 ]]; then
    stage_summary "stage $name failed (exit status $status; its output is in $log)"
    exit 1
  fi
  echo "-- stage $name: ok in $(duration $((SECONDS - start)))"
}

# Each stage so far with its time and counts, under a line that says OUTCOME, the release, the
# cores and the load (the times are this machine's, as loaded then).
stage_summary() {
  local outcome=$1 i line first
  echo
  echo "== $outcome: ${#stage_names[@]} stage(s) in $(duration $((SECONDS - stage_started)))," \
    "$(. /etc/os-release && echo "$PRETTY_NAME"), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %R UTC')"
  for i in "${!stage_names[@]}"; do
    first=1
    while IFS= read -r line; do
      if [[ $first -eq 1 ]]; then
        printf '   %-16s %-14s %s\n' "${stage_names[$i]}" "$(duration "${stage_times[$i]}")" "${line:-(no counts)}"
        first=0
      else
        printf '   %-16s %-14s %s\n' "" "" "$line"
      fi
    done <<<"${stage_counts[$i]}"
  done
}

# Every test of a configured build: its name, then its command's words, tab-separated, a line each.
ctest_commands() {
  cmake -DBUILD="$1" -DOUT="$1/ctest_commands" -P scripts/ctest_commands.cmake
  cat "$1/ctest_commands"
}

# The test programs of a configured build: each distinct command of its tests that runs a program
# of the build, without the per-test filter of GoogleTest's discovery (--gtest_*), so every test
# program once with all its tests, and every fuzz replay with its corpus. One a line, the words
# tab-separated.
test_programs() {
  local build line program word
  local -a words command
  local -A seen=()
  build=$(cd "$1" && pwd -P)
  while IFS=$'\t' read -r -a words; do
    [[ ${#words[@]} -gt 1 ]] || continue
    program=$(realpath -m "${words[1]}")
    [[ $program == "$build"/* ]] || continue
    command=("$program")
    for word in "${words[@]:2}"; do
      [[ $word == --gtest_* ]] || command+=("$word")
    done
    line=$(IFS=$'\t' && echo "${command[*]}")
    [[ -n ${seen[$line]:-} ]] && continue
    seen[$line]=1
    printf '%s\n' "$line"
  done < <(ctest_commands "$1")
}

# The fuzzers of a configured build (VORNSSH_FUZZERS in fuzz/CMakeLists.txt): the names of its
# fuzz.replay.NAME tests, one a line.
fuzzers() {
  ctest_commands "$1" | cut -f1 | sed -n 's/^fuzz\.replay\.//p'
}

# Fails, with one line naming PROGRAM, when COMMAND is missing: scripts/setup.sh, the one place
# that installs tools, installs it with the Debian package PACKAGE.
#   require_command PROGRAM COMMAND PACKAGE
require_command() {
  command -v "$2" >/dev/null && return 0
  echo "$1: $2 is missing; scripts/setup.sh installs it (Debian's $3)" >&2
  return 1
}

# Minimal roots of Debian releases (the other release's test, the packages' fresh root) live
# here, outside any clone, so that later runs reuse them.
# shellcheck disable=SC2034 # for the scripts that source this file
release_cache=/var/cache/vornssh-releases

# The archive this machine's apt already uses: its main source ("") or its "-security" one.
debian_archive() {
  # shellcheck disable=SC2016 # apt's own fields
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
    awk -v suffix="$1" '$2 ~ "^[a-z]+" suffix "$" { sub("/$", "", $1); print $1; exit }'
}

# Makes a minimal root of RELEASE at ROOT with debootstrap, from this machine's own archive,
# unless a complete one (ROOT.made) younger than 30 days is there. Maintainer scripts in the
# root never start a service: outside a running systemd they fall back to init scripts, and a
# daemon's would listen on this machine's network. PROGRAM names the caller in its messages.
#   ensure_release_root PROGRAM RELEASE ROOT
ensure_release_root() {
  local program=$1 release=$2 root=$3
  local made=$root.made mirror security
  if [ -d "$root" ] && [ -e "$made" ] && [ -z "$(find "$made" -mtime +30)" ]; then
    echo "$program: reusing $root (made $(date -r "$made" '+%F %R'))"
    return 0
  fi
  mirror=$(debian_archive "")
  security=$(debian_archive "-security")
  if [ -z "$mirror" ]; then
    echo "$program: this machine's apt knows no Debian archive to make the root from" >&2
    return 1
  fi
  require_command "$program" debootstrap debootstrap
  rm -f "$made"
  rm -rf --one-file-system "$root" "$root.new"
  debootstrap --variant=minbase "$release" "$root.new" "$mirror"
  cat >"$root.new/etc/apt/sources.list" <<SOURCES
deb $mirror $release main
deb $mirror $release-updates main
${security:+deb $security $release-security main}
SOURCES
  printf '#!/bin/sh\nexit 101\n' >"$root.new/usr/sbin/policy-rc.d"
  chmod 755 "$root.new/usr/sbin/policy-rc.d"
  mv "$root.new" "$root"
  touch "$made"
}

# Runs FUNCTION ARG... in new namespaces (unshare's OPTIONs, up to "--"), in a bash of its own
# that knows every function defined so far, this file's and the caller's: so that what runs in
# there is code of its own that shellcheck reads, not a string. Variables do not go along: pass
# them as arguments.
#   in_namespaces OPTION... -- FUNCTION [ARG...]
in_namespaces() {
  local -a options=()
  while [[ $# -gt 0 && $1 != -- ]]; do
    options+=("$1")
    shift
  done
  shift
  unshare "${options[@]}" /bin/bash -c "set -euo pipefail; $(declare -f); \"\$@\"" in_namespaces "$@"
}

# Mounts what a chroot into ROOT needs of its own, in a private mount namespace (call it inside
# one): a /proc, a tmpfs /dev with only the machine's few device nodes bound in, read-only
# (nothing done there can remove or replace a node of the machine's, nor change its owner or
# mode), a devpts and a /dev/shm of its own, and empty /run and /tmp.
#   mount_chroot_system ROOT
mount_chroot_system() {
  local r=$1 node stream
  mount -t proc proc "$r/proc"
  mount -t tmpfs -o mode=0755,nosuid tmpfs "$r/dev"
  for node in null zero full random urandom tty; do
    touch "$r/dev/$node"
    mount --bind "/dev/$node" "$r/dev/$node"
    mount -o remount,bind,ro "$r/dev/$node"
  done
  mkdir "$r/dev/pts" "$r/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
  ln -s pts/ptmx "$r/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/dev/shm"
  ln -s /proc/self/fd "$r/dev/fd"
  for stream in 0:stdin 1:stdout 2:stderr; do
    ln -s "/proc/self/fd/${stream%%:*}" "$r/dev/${stream#*:}"
  done
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
}

# Mounts a fresh root at SCRATCH/root for a private mount namespace (call it inside one, e.g.
# in_namespaces --mount --propagation private --pid --fork): an overlay of LOWER whose writes go
# to SCRATCH, with the system folders of mount_chroot_system and this machine's name servers.
# The cached root LOWER is never written.
#   mount_fresh_root LOWER SCRATCH
mount_fresh_root() {
  local lower=$1 scratch=$2 r=$2/root
  mkdir "$scratch/upper" "$scratch/work" "$r"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work" "$r"
  mount_chroot_system "$r"
  cp -L /etc/resolv.conf "$r/etc/resolv.conf"
}
