# The process handling that scripts/demo.sh and scripts/soak.sh share, sourced
# by both after they have set
#   me            the name their messages start with ("demo", "soak")
#   stop_tenths   how long, in tenths of a second, the programs together get
#                 to end after SIGTERM before SIGKILL
# It keeps $pids (every background process, in start order) and $tmp (a
# folder removed at the end), and stops everything on the way out, also on
# Ctrl-C. Start a process between `hold` and `release`, noting its id in
# $pids, so that a signal in between cannot leave it behind.
# shellcheck shell=sh

me=${me:-script}
stop_tenths=${stop_tenths:-20}
tmp=""
pids=""
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  status=$?
  # A second Ctrl-C must not cut the clean-up short: it is bounded.
  trap '' INT TERM HUP
  trap - EXIT
  # Programs first, the bus daemon last (it is the first in the list).
  rev=""
  for p in $pids; do rev="$p $rev"; done
  for p in $rev; do kill "$p" 2>/dev/null || true; done
  n=0
  for p in $rev; do
    while kill -0 "$p" 2>/dev/null && [ "$n" -lt "$stop_tenths" ]; do sleep 0.1; n=$((n + 1)); done
    kill -9 "$p" 2>/dev/null || true
  done
  for p in $rev; do wait "$p" 2>/dev/null || true; done
  [ -n "$tmp" ] && rm -rf "$tmp"
  exit "$status"
}
release() {
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  if [ -n "${caught:-}" ]; then exit "$caught"; fi
}
hold() {
  caught=""
  trap 'caught=130' INT
  trap 'caught=143' TERM
  trap 'caught=129' HUP
}
trap cleanup EXIT
release

# until_ready CONDITION TENTHS WHAT [PID]: waits for a shell condition, at most
# TENTHS tenths of a second, and fails early when PID has ended.
until_ready() {
  tries=0
  until eval "$1"; do
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then
      echo "$me: $3 ended before it was ready" >&2
      return 1
    fi
    if [ "$tries" -ge "$2" ]; then
      echo "$me: $3 was not ready within $(($2 / 10)) s" >&2
      return 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
}
