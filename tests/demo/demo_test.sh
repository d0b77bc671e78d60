#!/bin/sh
# scripts/demo.sh against the programs of a build:
#   1. a whole run ends by itself with status 0, and its summary shows that
#      every module, the log viewer and the bus monitor did its job;
#   2. a run interrupted with SIGINT to its process group, once the modules
#      run, ends with status 130 without a summary.
# The whole run's programs wrote no sanitizer report (in a sanitizer build).
# After each, no process of the demo's process group is left, no process names
# its temporary folder, and the folder is gone.
#
#   demo_test.sh DEMO BUILD_DIR
set -u
demo=$1
build=$2

for tool in setsid dbus-daemon python3 mkfifo; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: no $tool"; exit 77; }
done
env --default-signal true 2>/dev/null || { echo "SKIP: env has no --default-signal"; exit 77; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zel-demo-test.XXXXXX")
groups=""
# shellcheck disable=SC2317  # run by the EXIT trap
finish() {
  for g in $groups; do kill -KILL "-$g" 2>/dev/null; done
  rm -rf "$scratch"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# left: the live processes of the group $group, and those whose command line
# names the scratch folder (in case one left the group), as "pid command".
left() {
  for d in /proc/[0-9]*; do
    stat=$(cat "$d/stat" 2>/dev/null) || continue
    # shellcheck disable=SC2086
    set -- ${stat##*) }          # state ppid pgrp ...
    [ "$1" = Z ] && continue
    args=$(tr '\0' ' ' < "$d/cmdline" 2>/dev/null) || continue
    case "$args" in
      *"$scratch/tmp"*) echo "${d#/proc/} $args"; continue ;;
    esac
    [ "$3" = "$group" ] && echo "${d#/proc/} $args"
  done
}

# run NAME [ARGS]: starts the demo as the leader of a process group of its own.
run() {
  out="$scratch/$1.txt"
  mkdir -p "$scratch/tmp"
  # An asynchronous command of a script starts with SIGINT ignored, and a
  # script cannot trap what it was started with ignored: env gives the demo
  # the default actions, as on a terminal.
  TMPDIR="$scratch/tmp" setsid env --default-signal sh "$demo" --build-dir "$build" > "$out" 2>&1 &
  pid=$!
  groups="$groups $pid"
  # setsid makes its process the leader of a new group a moment after the fork.
  n=0
  while :; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null || true)
    # shellcheck disable=SC2086
    set -- ${stat##*) }
    [ "${3:-}" = "$pid" ] && break
    if [ "$n" -ge 50 ]; then
      fail "the demo ($pid) does not lead a process group of its own (group ${3:-?})"
      break
    fi
    n=$((n + 1))
    sleep 0.1
  done
}

# finished SECONDS: waits for the demo to end; sets rc (or fails after SECONDS).
finished() {
  n=0
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$n" -ge $(($1 * 10)) ]; then
      fail "the demo did not end within $1 s"
      kill -KILL "-$pid" 2>/dev/null
      break
    fi
    n=$((n + 1))
    sleep 0.1
  done
  rc=0
  wait "$pid" || rc=$?
}

# nothing_left WHAT: no process of the group, none naming the folder, an empty folder.
nothing_left() {
  group=$pid
  # The processes the demo stopped last may still be on their way out.
  n=0
  while [ -n "$(left)" ] && [ "$n" -lt 20 ]; do sleep 0.1; n=$((n + 1)); done
  rest=$(left)
  [ -z "$rest" ] || fail "$1: processes left behind:
$rest"
  [ -z "$(ls -A "$scratch/tmp")" ] || fail "$1: the temporary folder is left: $(ls -A "$scratch/tmp")"
}

expect() {  # expect WHAT PATTERN: a line of the output matches
  grep -q -e "$2" "$out" || fail "$1: no line matches '$2'"
}

# ---- 1. a whole run --------------------------------------------------------------
run whole
finished 180
[ "$rc" -eq 0 ] || fail "the demo ended with status $rc"
expect "result" '^demo: every module did its job$'
expect "controller" '^controller  answered [1-9][0-9]* calendar requests, echoed [1-9][0-9]* commands and [1-9][0-9]* broadcasts, broadcast the Wi-Fi status [1-9][0-9]* times'
expect "alarm" '^alarm       calendar 2[0-9]* (today: [a-z]*); the timer every 3 s rang [1-9o][0-9a-z]* *[a-z]*, the one-shot timer once,'
expect "alarm's workday timer" '^            the workday timer \(rang at [0-9:]*: today is a working day\|did not ring: today is a day off\)'
expect "player" '^player      downloaded 6\.0 MiB from the HTTP server in [0-9.]* s and verified it'
expect "player's broadcasts" '^            [1-9][0-9]* alarm notices, [0-9]* other broadcasts, [1-9][0-9]* Wi-Fi status changes'
expect "polling module" '^wifiDemo    poll mode: received [1-9][0-9]* commands'
expect "zel-logview" '^zel-logview [1-9][0-9]* datagrams: controller [1-9][0-9]*, alarm [1-9][0-9]*, player [1-9][0-9]*, wifiDemo [1-9][0-9]* '
expect "zelctl monitor" '^zelctl      monitor saw [1-9][0-9]* commands ([0-9]* point-to-point, [0-9]* broadcasts), from controller [1-9][0-9]*, alarm [1-9][0-9]*, player [1-9][0-9]*, wifiDemo [1-9][0-9]*$'
nothing_left "after a whole run"
# The programs' whole output, which the demo keeps: a sanitizer's report there
# need not change a module's exit status (one that comes after the report of
# the program's own result, or in a build that does not halt on errors).
reports=$(grep -H -e 'ERROR: AddressSanitizer' -e 'ERROR: LeakSanitizer' -e 'WARNING: ThreadSanitizer' \
               -e 'runtime error:' "$build"/demo-last-run/*.out 2>/dev/null)
[ -z "$reports" ] || fail "sanitizer reports in the programs' output:
$reports"
if [ "$failed" -ne 0 ]; then
  echo "---- the whole run's output:"
  cat "$out"
fi

# ---- 2. interrupted once the modules run ---------------------------------------
failed_before=$failed
run interrupted
n=0
until grep -q '^player    | player: on the bus' "$out" 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null || [ "$n" -ge 600 ]; then
    fail "the interrupted run's modules did not start"
    break
  fi
  n=$((n + 1))
  sleep 0.1
done
kill -INT "-$pid" || fail "no SIGINT could be sent to the group $pid"
finished 30
[ "$rc" -eq 130 ] || fail "the interrupted demo ended with status $rc, not 130"
if grep -q '^==== summary' "$out"; then fail "the interrupted demo went on to its summary"; fi
nothing_left "after SIGINT"
if [ "$failed" -ne "$failed_before" ]; then
  echo "---- the interrupted run's output:"
  cat "$out"
fi

[ "$failed" -eq 0 ] && echo "demo: a whole run and an interrupted one, nothing left behind"
exit "$failed"
