#!/bin/sh
# Installs what is missing, builds, and runs the bus demo: on a private
# dbus-daemon and a private ZEL_ROOT tree, the controller module
# (examples/controller.c) and two modules (examples/bus_module.c), the player
# in callback mode and the alarm in polling mode, talk to each other for a few
# seconds. Each program's console lines are shown with its name in front, the
# modules' UDP log datagrams go to tools/zel_logrecv, and a summary says what
# each module did; the exit status is 0 only when every module saw what it
# should.
#
#   scripts/demo.sh               the bus demo (about 10 s)
#   scripts/demo.sh --keep 60     the same, with the controller and the bus
#                                 kept up 60 s longer for a module of your own
#   scripts/demo.sh log           the log demo: lines from several threads on the
#                                 console, in the log file and at the UDP server
#
# Everything it starts (the bus daemon, the programs, the UDP servers) is
# stopped when it ends, also on Ctrl-C. ZEL_DEMO_PORT (default 17600) is the
# UDP base port; module n logs to base + n.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

what=bus
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    log) what=log ;;
    --keep)
      [ $# -ge 2 ] || { echo "usage: $0 [log] [--keep SECONDS]" >&2; exit 2; }
      keep=$2; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "usage: $0 [log] [--keep SECONDS]" >&2; exit 2 ;;
  esac
  shift
done
case "$keep" in
  ''|*[!0-9]*) echo "demo: --keep wants a number of seconds" >&2; exit 2 ;;
esac

# ---- everything started is stopped on the way out ---------------------------
tmp=""
pids=""          # every background process, in start order
cleanup() {
  status=$?
  # A second Ctrl-C must not cut the clean-up short: it takes 2 s at most.
  trap '' INT TERM HUP
  trap - EXIT
  # Programs first, the bus daemon last (it is the first in the list).
  rev=""
  for p in $pids; do rev="$p $rev"; done
  for p in $rev; do kill "$p" 2>/dev/null || true; done
  n=0
  for p in $rev; do
    while kill -0 "$p" 2>/dev/null && [ "$n" -lt 20 ]; do sleep 0.1; n=$((n + 1)); done
    kill -9 "$p" 2>/dev/null || true
  done
  for p in $rev; do wait "$p" 2>/dev/null || true; done
  [ -n "$tmp" ] && rm -rf "$tmp"
  exit "$status"
}
# A signal between starting a process and noting its id would leave it
# behind: hold signals over that gap and act on them right after it.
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
      echo "demo: $3 ended before it was ready" >&2
      return 1
    fi
    if [ "$tries" -ge "$2" ]; then
      echo "demo: $3 was not ready within $(($2 / 10)) s" >&2
      return 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
}

scripts/setup.sh

build="$top/build/demo"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
      --target controller bus_module log_demo zel_logrecv

port=${ZEL_DEMO_PORT:-17600}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zel-demo.XXXXXX")
root="$tmp/root"
mkdir -p "$root/tmp" "$root/etc/zel"

# ---- the log demo ----------------------------------------------------------
if [ "$what" = log ]; then
  cat > "$root/etc/zel/zel.cfg" <<CFG
Global: {
  Log: {
    Enable = true;
    LogToFile = true;
    LogToUDPServer: { Enable = true; UdpBasePort = $port; UdpServerIp = "127.0.0.1"; };
  };
};
CFG
  threads=4 lines=5
  expected=$((threads * lines + 4))   # + start-up debug line, banner, untagged, done
  hold
  "$build/tools/zel_logrecv" "$port" "$expected" > "$tmp/udp.txt" &
  recv_pid=$!
  pids="$pids $recv_pid"
  release
  # Lines sent before the receiver's socket is bound are lost.
  until_ready "grep -q '^listening for log datagrams' '$tmp/udp.txt' 2>/dev/null" 100 \
              "the UDP log server (zel_logrecv) on port $port" "$recv_pid"

  echo "==== console of log_demo ===="
  ZEL_ROOT="$root" "$build/examples/log_demo" "$threads" "$lines"
  wait "$recv_pid" || true
  echo
  for f in "$root"/tmp/*.log; do
    echo "==== log file ${f##*/} ===="
    cat "$f"
  done
  echo
  echo "==== UDP log server on port $port ===="
  cat "$tmp/udp.txt"
  exit 0
fi

# ---- the bus demo ----------------------------------------------------------
module_s=6                       # how long each module runs
controller_s=$((module_s + 2 + keep))

# The private bus: a socket in the private folder, never the user's session bus.
hold
dbus-daemon --session --nofork --print-address=3 --address="unix:path=$tmp/bus" \
            3>"$tmp/bus.address" 2>"$tmp/dbus-daemon.err" &
dbus_pid=$!
pids="$pids $dbus_pid"
release
until_ready "test -s '$tmp/bus.address'" 50 "the private dbus-daemon" "$dbus_pid"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$tmp/bus.address")
ZEL_ROOT=$root
export DBUS_SESSION_BUS_ADDRESS ZEL_ROOT

# The device tree: boot finished, the companion configuration with the server
# mode and the UDP log server.
printf "done\n" > "$root/tmp/booting_state"
cat > "$root/etc/zel/zel.cfg" <<CFG
Global: {
  ServerMode = 2;
  Log: {
    Enable = true;
    LogToFile = true;
    LogToUDPServer: { Enable = true; UdpBasePort = $port; UdpServerIp = "127.0.0.1"; };
  };
};
CFG

# A UDP log server per module: the log sends to the base port + module id.
for m in controller:0 alarm:1 player:4; do
  name=${m%%:*}
  p=$((port + ${m#*:}))
  hold
  "$build/tools/zel_logrecv" "$p" > "$tmp/udp-$name.txt" 2>&1 &
  pid=$!
  pids="$pids $pid"
  release
  until_ready "grep -q '^listening' '$tmp/udp-$name.txt' 2>/dev/null" 50 \
              "the UDP log server for $name on port $p (set ZEL_DEMO_PORT to move it)" "$pid"
done

esc=$(printf '\033')
# start NAME COMMAND...: runs COMMAND with its output through a FIFO to a sed
# that keeps a copy in $tmp/NAME.out and shows each line with NAME in front
# (cut at 200 characters on the screen). Sets started_pid.
start() {
  name=$1
  shift
  mkfifo "$tmp/$name.fifo"
  label=$(printf '%-10s|' "$name")
  hold
  sed -u -e "w $tmp/$name.out" -e "s/^/$label /" \
      -e "s/^\(.\{200\}\).\{4,\}/\1 ...${esc}[0m/" < "$tmp/$name.fifo" &
  pids="$pids $!"
  "$@" > "$tmp/$name.fifo" 2>&1 &
  started_pid=$!
  pids="$pids $started_pid"
  release
}

echo "==== private bus and device tree ===="
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "ZEL_ROOT=$ZEL_ROOT"
echo "UDP log servers on ports $port (controller), $((port + 1)) (alarm), $((port + 4)) (player)"
echo
echo "==== the modules talk ===="
start controller "$build/examples/controller" "$controller_s"
ctl_pid=$started_pid
until_ready "grep -q '^controller: on the bus' '$tmp/controller.out' 2>/dev/null" 100 "the controller" "$ctl_pid"
start player "$build/examples/bus_module" velmora.zel.player callback "$module_s"
player_pid=$started_pid
start alarm "$build/examples/bus_module" velmora.zel.alarm poll "$module_s"
alarm_pid=$started_pid

# Each program ends by itself; a program still running 10 s after its time
# is stopped (and counts as failed).
tenths=$(((controller_s + 10) * 10))
hint=$keep
while kill -0 "$ctl_pid" 2>/dev/null || kill -0 "$player_pid" 2>/dev/null || kill -0 "$alarm_pid" 2>/dev/null; do
  if [ "$hint" -gt 0 ] && ! kill -0 "$player_pid" 2>/dev/null && ! kill -0 "$alarm_pid" 2>/dev/null; then
    hint=0
    echo "---- the controller and the bus stay up about $keep s more; in another shell:"
    echo "---- export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS' ZEL_ROOT='$ZEL_ROOT'"
    echo "---- $build/examples/bus_module velmora.zel.wifiDemo poll 5"
  fi
  if [ "$tenths" -le 0 ]; then
    echo "demo: a program did not end in time; stopping it" >&2
    kill "$ctl_pid" "$player_pid" "$alarm_pid" 2>/dev/null || true
    break
  fi
  tenths=$((tenths - 1))
  sleep 0.1
done
ctl_rc=0; wait "$ctl_pid" || ctl_rc=$?
player_rc=0; wait "$player_pid" || player_rc=$?
alarm_rc=0; wait "$alarm_pid" || alarm_rc=$?
# The prefixers end once their program's output is closed; their copies are
# complete after that.
sleep 0.2

# ---- summary -----------------------------------------------------------------
# value FILE KEY [FILTER]: the value of KEY=... on the last "summary:" line of
# FILE (that also matches FILTER), or 0.
value() {
  v=$(grep '^summary:' "$tmp/$1.out" 2>/dev/null | grep -e "${3:-}" | tail -n 1 |
      sed -n "s/.* $2=\([^ ]*\).*/\1/p")
  echo "${v:-0}"
}
failures=""
need() {  # need WHO WHAT CONDITION
  if ! eval "$3"; then failures="$failures
  $1: $2"; fi
}

echo
echo "==== summary ===="
for m in player alarm; do
  c_cmds=$(value controller commands "from=$m ")
  c_bc=$(value controller broadcasts "from=$m ")
  c_req=$(value controller calendar-requests "from=$m ")
  echo "controller  from $m: $c_req calendar requests answered, $c_cmds commands and $c_bc broadcasts echoed"
  need controller "received no command from $m" "[ $c_cmds -gt 0 ]"
  need controller "received no broadcast from $m" "[ $c_bc -gt 0 ]"
  need controller "received no calendar request from $m" "[ $c_req -gt 0 ]"
done
# Modules of your own that joined during --keep.
grep '^summary: from=' "$tmp/controller.out" 2>/dev/null | grep -v -e 'from=player ' -e 'from=alarm ' |
  sed 's/^summary: from=\([^ ]*\) commands=\([0-9]*\) broadcasts=\([0-9]*\) calendar-requests=\([0-9]*\).*/controller  from \1: \4 calendar requests answered, \2 commands and \3 broadcasts echoed/' || true
wifi=$(value controller wifi-broadcasts)
echo "controller  broadcast the Wi-Fi status $wifi times"
need controller "broadcast no Wi-Fi status" "[ $wifi -gt 0 ]"
need controller "exit status $ctl_rc" "[ $ctl_rc -eq 0 ]"

for m in player alarm; do
  case "$m" in player) rc=$player_rc ;; *) rc=$alarm_rc ;; esac
  mode=$(value "$m" mode)
  year=$(value "$m" calendar)
  today=$(value "$m" today)
  pings=$(value "$m" pings)
  echoes=$(value "$m" echoes)
  news=$(value "$m" news)
  news_echoes=$(value "$m" news-echoes)
  seen=$(value "$m" broadcasts-seen)
  wifi_changes=$(value "$m" wifi-changes)
  async=$(value "$m" async)
  printf '%-11s %s mode: calendar %s (today: %s), %s/%s commands echoed, %s/%s broadcasts reached the controller,\n' \
         "$m" "$mode" "$year" "$today" "$echoes" "$pings" "$news_echoes" "$news"
  printf '%-11s %s broadcasts from the other module, %s Wi-Fi status changes, asynchronous send: %s\n' \
         "" "$seen" "$wifi_changes" "$async"
  need "$m" "no calendar answer" "[ $year -gt 0 ]"
  need "$m" "no echo from the controller" "[ $echoes -gt 0 ]"
  need "$m" "its broadcasts did not reach the controller" "[ $news_echoes -gt 0 ]"
  need "$m" "no broadcast from the other module" "[ $seen -gt 0 ]"
  need "$m" "the controller's Wi-Fi status did not arrive" "[ $wifi_changes -gt 0 ]"
  need "$m" "asynchronous send reported $async" "[ $async -eq 0 ]"
  need "$m" "exit status $rc" "[ $rc -eq 0 ]"
done

udp=""
for m in controller player alarm; do
  n=$(grep -c '^#' "$tmp/udp-$m.txt" 2>/dev/null || true)
  udp="$udp $m ${n:-0},"
done
echo "UDP log     datagrams:${udp%,} (a module sends none while it is told that Wi-Fi is connected)"
echo "last datagrams of the player at its UDP server:"
grep '^#' "$tmp/udp-player.txt" 2>/dev/null | tail -n 3 | cut -c 1-160 | sed 's/^/  /'

kept="$build/last-run"
rm -rf "$kept"
mkdir -p "$kept"
cp "$tmp"/*.out "$tmp"/udp-*.txt "$kept"/ 2>/dev/null || true
echo "console and UDP output kept in ${kept#"$top"/}/"

if [ -n "$failures" ]; then
  echo "demo: FAILED:$failures" >&2
  exit 1
fi
echo "demo: every module saw what it should"
