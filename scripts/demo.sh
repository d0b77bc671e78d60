#!/bin/sh
# Installs what is missing, builds, and runs the demo of the framework: on a
# private dbus-daemon and a private ZEL_ROOT tree, with a local HTTP server,
# four module programs talk to each other for about 16 s:
#   controller  examples/controller.c: answers calendar requests, echoes every
#               command, broadcasts a Wi-Fi status every 2 s
#   alarm       examples/alarm.c: alarm timers (every 3 s, once, on working
#               days), a notice broadcast at each ring
#   player      examples/player.c: downloads a file from the HTTP server with a
#               progress bar and checks it, follows the broadcasts
#   wifiDemo    examples/bus_module.c in polling mode: pings, broadcasts, the
#               calendar
# Their lines are shown with the program's name in front. zel-logview receives
# the modules' UDP log datagrams, zelctl monitor follows the bus; both are
# shown after the run (as they come with --live). A summary says what each
# module did; the exit status is 0 only when every module did its job.
#
#   scripts/demo.sh                  the demo (about 20 s)
#   scripts/demo.sh --live           the same, the log viewer's and the bus
#                                    monitor's lines shown as they come
#   scripts/demo.sh --keep 60        the controller, the bus and the servers
#                                    kept up 60 s longer for a module of your own
#   scripts/demo.sh --build-dir DIR  the programs of the build in DIR, without
#                                    set-up and build (ZEL_TEST_EMULATOR, as in
#                                    a cross build's tests, runs them under the
#                                    emulator)
#   scripts/demo.sh log              the log demo: lines from several threads on
#                                    the console, in the log file and at the
#                                    log viewer
#
# Everything it starts is stopped when it ends, also on Ctrl-C, and its
# temporary folder is removed. ZEL_DEMO_PORT (default 17600) is the first UDP
# base port tried for the log viewer; module n logs to base + n.

# $emu is a list of words (the emulator's command), split on purpose.
# shellcheck disable=SC2086
set -eu
caller=$(pwd)
cd "$(dirname "$0")/.."
top=$(pwd)

usage() {
  echo "usage: $0 [log] [--live] [--keep SECONDS] [--build-dir DIR]" >&2
  exit 2
}
what=bus
keep=0
live=0
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    log) what=log ;;
    --live) live=1 ;;
    --keep)
      [ $# -ge 2 ] || usage
      keep=$2; shift ;;
    --build-dir)
      [ $# -ge 2 ] || usage
      build=$2; shift ;;
    -h|--help) sed -n '2,33p' "$0"; exit 0 ;;
    *) usage ;;
  esac
  shift
done
case "$keep" in
  ''|*[!0-9]*) echo "demo: --keep wants a number of seconds" >&2; exit 2 ;;
esac

# ---- everything started is stopped on the way out ---------------------------
me=demo
stop_tenths=20
. "$top/scripts/processes.sh"

# ---- the programs ------------------------------------------------------------
programs="examples/controller examples/alarm examples/player examples/bus_module examples/log_demo
  tools/zel-logview tools/zelctl"
if [ -n "$build" ]; then
  case "$build" in /*) ;; *) build="$caller/$build" ;; esac
  for p in $programs; do
    [ -x "$build/$p" ] || { echo "demo: $build/$p is missing: build it first" >&2; exit 2; }
  done
else
  scripts/setup.sh demo
  build="$top/build/demo"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
        --target controller alarm player bus_module log_demo zel-logview zelctl
fi
# The programs of the build are target programs: in a cross build they run
# under the emulator (dbus-daemon, python and the shell tools run natively).
emu=${ZEL_TEST_EMULATOR:-}

port=${ZEL_DEMO_PORT:-17600}
case "$port" in
  ''|*[!0-9]*) echo "demo: ZEL_DEMO_PORT wants a port number" >&2; exit 2 ;;
esac
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zel-demo.XXXXXX")
root="$tmp/root"
mkdir -p "$root/tmp" "$root/etc/zel"

# log_config PORT: the companion configuration: the server mode, the log with
# its file and its datagrams to 127.0.0.1, from base port PORT.
log_config() {
  cat > "$root/etc/zel/zel.cfg" <<CFG
Global: {
  ServerMode = 2;
  Log: {
    Enable = true;
    LogToFile = true;
    LogToUDPServer: { Enable = true; UdpBasePort = $1; UdpServerIp = "127.0.0.1"; };
  };
};
CFG
}

# ---- the log demo ----------------------------------------------------------
if [ "$what" = log ]; then
  threads=4 lines=5
  expected=$((threads * lines + 4))   # + start-up debug line, banner, untagged, done
  hold
  $emu "$build/tools/zel-logview" --port 0 --count "$expected" --timeout 5 --no-color \
       > "$tmp/udp.txt" 2> "$tmp/udp.err" &
  recv_pid=$!
  pids="$pids $recv_pid"
  release
  # Lines sent before the viewer's socket is bound are lost.
  until_ready "grep -q 'listening on' '$tmp/udp.err' 2>/dev/null" 100 \
              "the log viewer (zel-logview)" "$recv_pid"
  port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$tmp/udp.err")
  log_config "$port"
  printf "done\n" > "$root/tmp/booting_state"

  echo "==== console of log_demo ===="
  ZEL_ROOT="$root" $emu "$build/examples/log_demo" "$threads" "$lines"
  wait "$recv_pid" || true
  echo
  for f in "$root"/tmp/*.log; do
    echo "==== log file ${f##*/} ===="
    cat "$f"
  done
  echo
  echo "==== zel-logview --port $port ===="
  cat "$tmp/udp.txt"
  exit 0
fi

# ---- the demo ----------------------------------------------------------------
module_s=14                      # how long each module runs
controller_s=$((module_s + 2 + keep))
esc=$(printf '\033')
# how_often N: "never", "once", "N times".
how_often() {
  case "$1" in 0) echo never ;; 1) echo once ;; *) echo "$1 times" ;; esac
}

# start NAME COMMAND...: runs COMMAND with its output through a FIFO to a sed
# that keeps a copy in $tmp/NAME.out and shows each line with NAME in front
# (cut at 200 characters on the screen). The lines of the library's log and
# the engine's start-up banner are kept off the screen: the log lines come
# through zel-logview. Sets started_pid.
start() {
  name=$1
  shift
  rm -f "$tmp/$name.fifo"
  mkfifo "$tmp/$name.fifo"
  label=$(printf '%-10s|' "$name")
  hold
  sed -u -e "w $tmp/$name.out" \
      -e "/^\(${esc}\[[0-9;]*m\)*\[[0-9]\{4\}-[0-9-]* [0-9:.]*\] \[/d" \
      -e '/^Wait boot status/d' -e '/^Boot status done/d' \
      -e '/^Default server addresses/d' -e '/^  \[[0-9]\] /d' \
      -e "s/^/$label /" -e "s/^\(.\{200\}\).\{4,\}/\1 .../" < "$tmp/$name.fifo" &
  pids="$pids $!"
  "$@" > "$tmp/$name.fifo" 2>&1 &
  started_pid=$!
  pids="$pids $started_pid"
  release
}
# start_quiet NAME COMMAND...: the same without showing the lines (but with
# --live): they go to $tmp/NAME.out only.
start_quiet() {
  if [ "$live" = 1 ]; then start "$@"; return; fi
  name=$1
  shift
  hold
  "$@" > "$tmp/$name.out" 2>&1 &
  started_pid=$!
  pids="$pids $started_pid"
  release
}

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
printf "done\n" > "$root/tmp/booting_state"

echo "==== private bus, device tree and servers ===="
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "ZEL_ROOT=$ZEL_ROOT"

# The HTTP server on a free port of 127.0.0.1, serving a file of random bytes.
mkdir -p "$tmp/www"
media=media.bin
dd if=/dev/urandom of="$tmp/www/$media" bs=65536 count=96 2>/dev/null   # 6 MiB
# shellcheck disable=SC2046
set -- $(cksum < "$tmp/www/$media")
media_crc=$1
media_size=$2
start http python3 -I -B -u -m http.server 0 --bind 127.0.0.1 --directory "$tmp/www"
http_pid=$started_pid
until_ready "grep -q '^Serving HTTP on 127.0.0.1 port [0-9]' '$tmp/http.out' 2>/dev/null" 100 \
            "the HTTP server (python3 -m http.server)" "$http_pid"
http_port=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$tmp/http.out" | head -n 1)
url="http://127.0.0.1:$http_port/$media"
echo "HTTP server   $url ($((media_size / 1048576)) MiB, cksum $media_crc)"

# The log viewer on 24 ports from a base; the next base when one is taken.
logview_pid=""
tries=0
while [ -z "$logview_pid" ]; do
  start_quiet logview $emu "$build/tools/zel-logview" --base "$port" --no-color
  if until_ready "grep -q 'listening on' '$tmp/logview.out' 2>/dev/null" 100 \
                 "the log viewer (zel-logview --base $port)" "$started_pid" 2>/dev/null; then
    logview_pid=$started_pid
    break
  fi
  if kill -0 "$started_pid" 2>/dev/null; then
    echo "demo: the log viewer (zel-logview --base $port) did not say it listens" >&2
    exit 1
  fi
  rc=0
  wait "$started_pid" || rc=$?
  tries=$((tries + 1))
  if [ "$rc" -ne 2 ] || [ "$tries" -ge 20 ] || [ "$port" -gt 65000 ]; then
    echo "demo: the log viewer did not start (status $rc):" >&2
    cat "$tmp/logview.out" >&2 2>/dev/null || true
    exit 1
  fi
  port=$((port + 24))              # a port of this range is taken
done
log_config "$port"
echo "log viewer    zel-logview --base $port: UDP ports $port-$((port + 23)), module n logs to $port + n"

start_quiet monitor $emu "$build/tools/zelctl" monitor --verbose
monitor_pid=$started_pid
until_ready "grep -q 'watching the bus' '$tmp/monitor.out' 2>/dev/null" 100 \
            "the bus monitor (zelctl monitor)" "$monitor_pid"
echo "bus monitor   zelctl monitor"
echo
echo "==== the modules talk (about $controller_s s) ===="
start controller $emu "$build/examples/controller" "$controller_s"
ctl_pid=$started_pid
until_ready "grep -q '^controller: on the bus' '$tmp/controller.out' 2>/dev/null" 150 \
            "the controller" "$ctl_pid"
start alarm $emu "$build/examples/alarm" "$module_s"
alarm_pid=$started_pid
start player $emu "$build/examples/player" "$url" "$media_size" "$media_crc" "$module_s"
player_pid=$started_pid
start wifiDemo $emu "$build/examples/bus_module" velmora.zel.wifiDemo poll "$module_s"
wifi_pid=$started_pid
modules="$alarm_pid $player_pid $wifi_pid"

# Each program ends by itself; one still running 15 s after its time is
# stopped (and counts as failed).
tenths=$(((controller_s + 15) * 10))
hint=$keep
late=""
running() {
  for p in "$@"; do kill -0 "$p" 2>/dev/null && return 0; done
  return 1
}
while running "$ctl_pid" $modules; do
  if [ "$hint" -gt 0 ] && ! running $modules; then
    hint=0
    echo "---- the controller, the bus and the servers stay up about $((keep + 2)) s more; in another shell:"
    echo "---- export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS' ZEL_ROOT='$ZEL_ROOT'"
    echo "---- $build/examples/bus_module velmora.zel.wifiDemo poll 5"
  fi
  if [ "$tenths" -le 0 ]; then
    late=1
    echo "demo: a program did not end in time; stopping it" >&2
    kill "$ctl_pid" $modules 2>/dev/null || true
    break
  fi
  tenths=$((tenths - 1))
  sleep 0.1
done
ctl_rc=0; wait "$ctl_pid" || ctl_rc=$?
alarm_rc=0; wait "$alarm_pid" || alarm_rc=$?
player_rc=0; wait "$player_pid" || player_rc=$?
wifi_rc=0; wait "$wifi_pid" || wifi_rc=$?
# The viewer and the monitor end on SIGTERM with status 0, the HTTP server
# is stopped.
kill "$monitor_pid" "$logview_pid" "$http_pid" 2>/dev/null || true
monitor_rc=0; wait "$monitor_pid" || monitor_rc=$?
logview_rc=0; wait "$logview_pid" || logview_rc=$?
wait "$http_pid" 2>/dev/null || true
# The prefixers end once their program's output is closed; their copies are
# complete after that.
sleep 0.3

# ---- what the viewer and the monitor saw ---------------------------------------
shown="controller alarm player wifiDemo"
if [ "$live" = 0 ]; then
  echo
  echo "==== zelctl monitor: each kind of command once, with how many came ===="
  awk '$2 == "API" || $2 == "Notify" {
         c = "?"
         if (match($0, / cmd=[^ ]+/)) c = substr($0, RSTART + 1, RLENGTH - 1)
         k = $2 " " $3 " " $5 " " c
         if (!(k in n)) { order[++m] = k; first[k] = $0 }
         n[k]++
       }
       END { for (i = 1; i <= m; i++) printf "monitor   | %s  (%d)\n", substr(first[order[i]], 1, 150), n[order[i]] }' \
      "$tmp/monitor.out" 2>/dev/null || true
  echo
  echo "==== zel-logview: the last datagrams of each module ===="
  for m in $shown; do
    awk -v m="$m" '$3 == m' "$tmp/logview.out" 2>/dev/null | tail -n 2 | cut -c 1-160 |
      sed 's/^/logview   | /' || true
  done
fi

# ---- summary -----------------------------------------------------------------
# value FILE KEY [FILTER]: the value of KEY=... on the last "summary:" line of
# FILE (that also matches FILTER), or 0.
value() {
  v=$(grep '^summary:' "$tmp/$1.out" 2>/dev/null | grep -e "${3:-}" | tail -n 1 |
      sed -n "s/.* $2=\([^ ]*\).*/\1/p" || true)
  echo "${v:-0}"
}
failures=""
need() {  # need WHO WHAT CONDITION
  if ! eval "$3"; then failures="$failures
  $1: $2"; fi
}

echo
echo "==== summary ===="
[ -z "$late" ] || need demo "a program did not end in time" false
# The controller, by the modules it heard from.
req=0 cmds=0 bcs=0 heard=""
for m in alarm player wifiDemo; do
  r=$(value controller calendar-requests "from=$m ")
  c=$(value controller commands "from=$m ")
  b=$(value controller broadcasts "from=$m ")
  req=$((req + r)); cmds=$((cmds + c)); bcs=$((bcs + b))
  heard="$heard, $m $r/$c/$b"
  need controller "heard nothing from $m" "[ $((r + c + b)) -gt 0 ]"
done
wifi=$(value controller wifi-broadcasts)
echo "controller  answered $req calendar requests, echoed $cmds commands and $bcs broadcasts, broadcast the Wi-Fi status $wifi times"
echo "            (calendar requests/commands/broadcasts from${heard#,})"
# Modules of your own that joined during --keep.
grep '^summary: from=' "$tmp/controller.out" 2>/dev/null |
  grep -v -e 'from=alarm ' -e 'from=player ' -e 'from=wifiDemo ' |
  sed 's/^summary: from=\([^ ]*\) commands=\([0-9]*\) broadcasts=\([0-9]*\) calendar-requests=\([0-9]*\).*/            and from \1: \4 calendar requests, \2 commands, \3 broadcasts/' || true
need controller "answered no calendar request" "[ $req -gt 0 ]"
need controller "broadcast no Wi-Fi status" "[ $wifi -gt 0 ]"
need controller "exit status $ctl_rc" "[ $ctl_rc -eq 0 ]"

every=$(value alarm every-3s)
once=$(value alarm once)
workday=$(value alarm workday)
year=$(value alarm calendar)
today=$(value alarm today)
why=$(sed -n 's/^summary-workday: //p' "$tmp/alarm.out" 2>/dev/null | tail -n 1 || true)
echo "alarm       calendar $year (today: $today); the timer every 3 s rang $(how_often "$every"), the one-shot timer $(how_often "$once"),"
echo "            the workday timer ${why:-said nothing}"
need alarm "the timer every 3 s never rang" "[ $every -gt 0 ]"
need alarm "the one-shot timer rang $once times" "[ $once -eq 1 ]"
need alarm "the workday timer did not ring on a working day" "[ $today != working ] || [ $workday -gt 0 ]"
need alarm "exit status $alarm_rc (no calendar, or a timer that should have rung did not)" "[ $alarm_rc -eq 0 ]"

download=$(value player download)
bytes=$(value player bytes)
secs=$(value player seconds)
verified=$(value player verified)
notices=$(value player alarm-notices)
pbc=$(value player broadcasts)
pwifi=$(value player wifi-changes)
mib=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
if [ "$verified" = 1 ]; then check="verified it (size and cksum CRC)"; else check="it did NOT verify ($download)"; fi
echo "player      downloaded $mib MiB from the HTTP server in $secs s and $check;"
echo "            $notices alarm notices, $pbc other broadcasts, $pwifi Wi-Fi status changes"
need player "the download did not arrive whole ($download, $bytes of $media_size bytes)" "[ $verified -eq 1 ]"
need player "no alarm notice reached it" "[ $notices -gt 0 ]"
need player "the controller's Wi-Fi status did not arrive" "[ $pwifi -gt 0 ]"
need player "exit status $player_rc" "[ $player_rc -eq 0 ]"

mode=$(value wifiDemo mode)
echoes=$(value wifiDemo echoes)
news_echoes=$(value wifiDemo news-echoes)
seen=$(value wifiDemo broadcasts-seen)
others=$(value wifiDemo other-commands)
wyear=$(value wifiDemo calendar)
wwifi=$(value wifiDemo wifi-changes)
got=$((echoes + news_echoes + seen + others))
echo "wifiDemo    $mode mode: received $got commands ($echoes echoes, $news_echoes broadcast echoes, $seen broadcasts of others),"
echo "            calendar $wyear, $wwifi Wi-Fi status changes"
need wifiDemo "received no command" "[ $got -gt 0 ]"
need wifiDemo "exit status $wifi_rc (no calendar or no echo)" "[ $wifi_rc -eq 0 ]"

total=0 per=""
for m in $shown; do
  n=$(awk -v m="$m" '$3 == m' "$tmp/logview.out" 2>/dev/null | wc -l)
  n=$((n + 0))
  total=$((total + n)); per="$per, $m $n"
  need zel-logview "no datagram from $m" "[ $n -gt 0 ]"
done
echo "zel-logview $total datagrams:${per#,} (a module sends none while it is told that Wi-Fi is connected)"
need zel-logview "exit status $logview_rc" "[ $logview_rc -eq 0 ]"

counts=$(awk '$2 == "API" { a++ } $2 == "Notify" { b++ } END { printf "%d %d", a, b }' "$tmp/monitor.out" 2>/dev/null || echo "0 0")
set -- $counts
per=""
for m in $shown; do
  n=$(awk -v m="$m" '($2 == "API" || $2 == "Notify") && $3 == m' "$tmp/monitor.out" 2>/dev/null | wc -l)
  n=$((n + 0))
  per="$per, $m $n"
  need "zelctl monitor" "saw no command from $m" "[ $n -gt 0 ]"
done
echo "zelctl      monitor saw $(($1 + $2)) commands ($1 point-to-point, $2 broadcasts), from${per#,}"
need "zelctl monitor" "exit status $monitor_rc" "[ $monitor_rc -eq 0 ]"

kept="$build/demo-last-run"
rm -rf "$kept"
mkdir -p "$kept"
cp "$tmp"/*.out "$kept"/ 2>/dev/null || true
echo "every program's output is kept in $kept/"

if [ -n "$failures" ]; then
  echo "demo: FAILED:$failures" >&2
  exit 1
fi
echo "demo: every module did its job"
