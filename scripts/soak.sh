#!/bin/sh
# A soak of a whole device: on a private dbus-daemon, every module of the
# module table (common/module_table.h) runs as its own process
# (tests/soak/soak_module.c), half in callback mode and half in polling mode,
# half of each with the default engine and half event-driven
# (Global.Bus.EventDriven in the module's own device tree). For the given time
#   - each module sends a numbered command every tick (20 ms) to three others,
#     a broadcast every 10 ticks and a burst of 100 commands every 5 s;
#   - an alarm timer rings in each module every second;
#   - four modules download a file from a local HTTP server
#     (tests/support/http_server.py) and post to it, once a second each;
#   - every module logs to its file and as UDP datagrams to zel-logview;
#   - zelctl monitor follows the bus.
# At the end it checks that every command and broadcast arrived once and in
# order at each addressee (the per-sender numbers), that every transfer was
# reported exactly once, that each alarm timer kept ringing, and that each
# module's resident memory (VmRSS) at the end is less than 1 % above the most
# it held by the end of the warm-up (VmHWM then); it prints a table of the
# figures. Exit status 0 only when all of that holds.
#
#   scripts/soak.sh [MINUTES]           build (build/soak) and soak MINUTES (default 10)
#   scripts/soak.sh --seconds N         the same for N seconds (at least 20)
#   scripts/soak.sh --build-dir DIR     the programs of the build in DIR (a build
#                                       with the tests), without building
#   scripts/soak.sh --keep DIR          keep the reports and the figures in DIR
#   SOAK_RSS_CHECK=0                    no memory check (valgrind, sanitizers)
#   SOAK_WRAP="valgrind -q ..."         runs each module under that command
#   SOAK_TICK_MS, SOAK_BURST, SOAK_LOG_LINES, SOAK_BROADCAST_TICKS,
#   SOAK_TRANSFER_TICKS                 the pace (tests/soak/soak_module.c)
#
# Everything it starts is stopped when it ends, also on Ctrl-C, and its
# temporary folder is removed.

# $emu and $wrap are lists of words, split on purpose.
# shellcheck disable=SC2086
set -eu
# One block, read whole before it runs: the script may be edited during a
# soak of an hour.
{
caller=$(pwd)
cd "$(dirname "$0")/.."
top=$(pwd)

usage() {
  echo "usage: $0 [MINUTES] [--seconds N] [--build-dir DIR] [--keep DIR]" >&2
  exit 2
}
seconds=600
build=""
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build=$2; shift ;;
    --keep) [ $# -ge 2 ] || usage; keep=$2; shift ;;
    -h|--help) sed -n '2,33p' "$0"; exit 0 ;;
    ''|*[!0-9]*) usage ;;
    *) seconds=$(($1 * 60)) ;;
  esac
  shift
done
case "$seconds" in ''|*[!0-9]*) usage ;; esac
[ "$seconds" -ge 20 ] || { echo "soak: at least 20 seconds" >&2; exit 2; }
case "$keep" in ''|/*) ;; *) keep="$caller/$keep" ;; esac
rss_check=${SOAK_RSS_CHECK:-1}
wrap=${SOAK_WRAP:-}

# ---- everything started is stopped on the way out ---------------------------
me=soak
stop_tenths=30
. "$top/scripts/processes.sh"

# ---- the programs ------------------------------------------------------------
programs="tests/soak/soak_module tools/zel-logview tools/zelctl"
if [ -n "$build" ]; then
  case "$build" in /*) ;; *) build="$caller/$build" ;; esac
else
  scripts/setup.sh test
  build="$top/build/soak"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j 4 --target soak_module zel-logview zelctl
fi
for p in $programs; do
  [ -x "$build/$p" ] || { echo "soak: $build/$p is missing: build it first" >&2; exit 2; }
done
emu=${ZEL_TEST_EMULATOR:-}

# The module names, in identifier order, from the one table.
modules=$(sed -n 's/^ *X(MODULE_[A-Z_]*, *"\([A-Za-z_]*\)").*/\1/p' "$top/common/module_table.h")
count=$(echo $modules | wc -w)
[ "$count" -ge 2 ] || { echo "soak: no module names in common/module_table.h" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zel-soak.XXXXXX")
ctl="$tmp/control"
out="$tmp/out"
mkdir -p "$ctl" "$out" "$tmp/www" "$tmp/http" "$tmp/root/tmp" "$tmp/root/etc/zel"
printf "done\n" > "$tmp/root/tmp/booting_state"

hold
dbus-daemon --session --nofork --print-address=3 --address="unix:path=$tmp/bus" \
            3>"$tmp/bus.address" 2>"$out/dbus-daemon.err" &
dbus_pid=$!
pids="$pids $dbus_pid"
release
until_ready "test -s '$tmp/bus.address'" 50 "the private dbus-daemon" "$dbus_pid"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$tmp/bus.address")
export DBUS_SESSION_BUS_ADDRESS

# The HTTP server: downloads of blob.bin, posts to /echo.
blob_size=262144
dd if=/dev/urandom of="$tmp/www/blob.bin" bs=$blob_size count=1 2>/dev/null
hold
python3 -I -B -u "$top/tests/support/http_server.py" --port-file "$tmp/http.port" \
        --work-dir "$tmp/http" --doc-root "$tmp/www" > "$out/http.out" 2>&1 &
http_pid=$!
pids="$pids $http_pid"
release
until_ready "test -s '$tmp/http.port'" 100 "the HTTP server" "$http_pid"
url="http://127.0.0.1:$(cat "$tmp/http.port")"

# counted NAME AWK-PROGRAM COMMAND...: runs COMMAND with its output going to an
# awk that counts (the full output of an hour would not fit), its figures in
# $out/NAME.counts once COMMAND has ended. Sets started_pid.
counted() {
  name=$1 prog=$2
  shift 2
  mkfifo "$tmp/$name.fifo"
  hold
  awk "$prog" < "$tmp/$name.fifo" > "$out/$name.counts" &
  pids="$pids $!"
  eval "${name}_awk=$!"
  "$@" > "$tmp/$name.fifo" 2> "$out/$name.err" &
  started_pid=$!
  pids="$pids $started_pid"
  release
}

# The log viewer on ports base ... base + 23; another base when one is taken.
port=${ZEL_SOAK_PORT:-18700}
logview_pid=""
tries=0
while [ -z "$logview_pid" ]; do
  rm -f "$tmp/logview.fifo"
  counted logview '{ n[$3]++; total++ } END { for (m in n) print "datagrams", m, n[m]; print "total", total + 0 }' \
          $emu "$build/tools/zel-logview" --base "$port" --no-color
  if until_ready "grep -q 'listening on' '$out/logview.err' 2>/dev/null" 50 "zel-logview" "$started_pid" 2>/dev/null; then
    logview_pid=$started_pid
    break
  fi
  tries=$((tries + 1))
  [ "$tries" -lt 20 ] || { echo "soak: zel-logview did not start:" >&2; cat "$out/logview.err" >&2; exit 1; }
  kill "$started_pid" 2>/dev/null || true
  port=$((port + 24))
done

# Each module has a tree of its own: its engine mode is in its zel.cfg.
config() {  # config TREE EVENT-DRIVEN
  mkdir -p "$1/tmp" "$1/etc/zel"
  printf "done\n" > "$1/tmp/booting_state"
  cat > "$1/etc/zel/zel.cfg" <<CFG
Global: {
  ServerMode = 2;
  Bus: { EventDriven = $2; };
  Log: {
    Enable = true;
    LogToFile = true;
    LogToUDPServer: { Enable = true; UdpBasePort = $port; UdpServerIp = "127.0.0.1"; };
  };
};
CFG
}
config "$tmp/root" false

counted monitor '$2 == "API" { a++ } $2 == "Notify" { b++ } END { print "monitor", a + 0, b + 0 }' \
        env ZEL_ROOT="$tmp/root" $emu "$build/tools/zelctl" monitor
monitor_pid=$started_pid

# ---- the modules --------------------------------------------------------------
i=0
module_pids=""
for m in $modules; do
  if [ $((i % 2)) -eq 0 ]; then how=callback; else how=poll; fi
  if [ $((i / 2 % 2)) -eq 0 ]; then event=false; kind=default; else event=true; kind=event; fi
  config "$tmp/mod/$m" "$event"
  transfer=""
  [ $((i % 6)) -eq 4 ] && transfer=$url
  hold
  env ZEL_ROOT="$tmp/mod/$m" SOAK_MODE=$kind SOAK_BLOB_SIZE=$blob_size \
      $wrap $emu "$build/tests/soak/soak_module" "$m" "$how" "$ctl" $transfer \
      > /dev/null 2> "$out/$m.err" &
  p=$!
  pids="$pids $p"
  release
  module_pids="$module_pids $m:$p"
  i=$((i + 1))
done
until_ready "[ \$(ls '$ctl' | grep -c '\.ready\$') -eq $count ]" 600 "every module"
kill -0 "$monitor_pid" 2>/dev/null || { echo "soak: zelctl monitor ended:" >&2; cat "$out/monitor.err" >&2; exit 1; }

# rss PID: VmRSS in kB (of the module's own process).
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
anon() { sed -n 's/^RssAnon:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
snapshot() {  # snapshot FILE: name, VmRSS, VmHWM (the peak so far), RssAnon
  : > "$1"
  for mp in $module_pids; do
    m=${mp%%:*} p=${mp#*:}
    echo "$m $(rss "$p") $(hwm "$p") $(anon "$p")" >> "$1"
  done
}

# The warm-up: a fifth of the run, at least 30 s (half of a short run), at
# most 5 minutes. The transfer engine's and libcurl's first allocations
# settle in the first tens of seconds.
warmup=$((seconds / 5))
least=30
[ $((seconds / 2)) -ge "$least" ] || least=$((seconds / 2))
[ "$warmup" -ge "$least" ] || warmup=$least
[ "$warmup" -le 300 ] || warmup=300
echo "soak: $count modules on $DBUS_SESSION_BUS_ADDRESS for $seconds s (warm-up $warmup s), HTTP $url, logs to UDP $port+"
start=$(date +%s)
: > "$ctl/go"
sleep "$warmup"
snapshot "$out/rss.warm"
rest=$((seconds - warmup))
# A sample a minute for the record.
while [ "$rest" -gt 0 ]; do
  step=60
  [ "$rest" -ge "$step" ] || step=$rest
  sleep "$step"
  rest=$((rest - step))
  snapshot "$out/rss.now"
  echo "soak: $(($(date +%s) - start)) s: RSS kB $(awk '{ printf "%s=%s ", $1, $2 }' "$out/rss.now")"
done
snapshot "$out/rss.end"
: > "$ctl/stop"
# Each module ends once the bus has been quiet for a second.
until_ready "[ \$(ls '$ctl' | grep -c '\.report\$') -eq $count ]" 600 "every module's report" || true
elapsed=$(($(date +%s) - start))
: > "$out/exit.status"
for mp in $module_pids; do
  rc=0
  wait "${mp#*:}" 2>/dev/null || rc=$?
  echo "${mp%%:*} $rc" >> "$out/exit.status"
done
kill "$monitor_pid" "$logview_pid" 2>/dev/null || true
wait "$monitor_pid" 2>/dev/null || true
wait "$logview_pid" 2>/dev/null || true
# shellcheck disable=SC2154
wait "$monitor_awk" "$logview_awk" 2>/dev/null || true
http_requests=$(wc -l < "$tmp/http/requests.jsonl" 2>/dev/null || echo 0)

# ---- the checks ---------------------------------------------------------------
set +e
awk -v order="$modules" -v rss_check="$rss_check" -v http="$http_requests" -v elapsed="$elapsed" '
  FILENAME ~ /rss.warm$/ { warm[$1] = $2; warmpeak[$1] = $3; warmanon[$1] = $4; next }
  FILENAME ~ /rss.end$/ { fin[$1] = $2; finpeak[$1] = $3; finanon[$1] = $4; next }
  FILENAME ~ /exit.status$/ { status[$1] = $2; next }
  FILENAME ~ /\.counts$/ {
    if ($1 == "monitor") { mon_api = $2; mon_bc = $3 }
    if ($1 == "datagrams") dgram[$2] = $3
    next
  }
  FNR == 1 { me = $2; how[me] = $3; kind[me] = $4; reports++ }
  $1 == "sent" { sent[me, $2] = $3; sent_to[me] = sent_to[me] " " $2; total_sent += $3 }
  $1 == "broadcasts" { bsent[me] = $2; total_bsent += $2 }
  $1 == "send-errors" { senderr[me] = $2 }
  $1 == "got" { got[me, $2] = $3; glast[me, $2] = $4; miss[me, $2] = $5; ooo[me, $2] = $6; total_got += $3 }
  $1 == "heard" { heard[me, $2] = $3; hmiss[me, $2] = $5; hooo[me, $2] = $6; total_heard += $3 }
  $1 == "foreign" { foreign[me] = $2 }
  $1 == "rings" { rings[me] = $2; secs[me] = $4; gap[me] = $6; stall[me] = $8 }
  $1 == "logged" { logged[me] = $2; total_logged += $2 }
  $1 == "transfers" { tr[me] = $2; rep[me] = $4; twice[me] = $6; unk[me] = $8; failed[me] = $10; refused[me] = $12; bad[me] = $14
                      total_tr += $2; total_rep += $4 }
  function fail(s) { failures = failures "\n  " s; nfail++ }
  END {
    if (reports == 0) { print "soak: no module reported"; exit 1 }
    n = split(order, names, " ")
    printf "%-24s %-8s %-7s %9s %9s %6s %6s %6s %5s %6s %9s %9s %7s %9s %7s %9s %9s\n", "module", "mode", "engine", "sent", "received",
           "bcasts", "lost", "order", "rings", "xfers", "datagrams", "RSS warm", "peak", "RSS end", "growth", "anon warm", "anon end"
    for (i = 1; i <= n; i++) {
      m = names[i]
      recv = 0; lost = 0; order = 0; out_n = 0
      if (how[m] == "") fail(m ": no report")
      split(sent_to[m], to, " ")
      for (k in to) { out_n += sent[m, to[k]] }
      for (j = 1; j <= n; j++) {
        s = names[j]
        recv += got[m, s]; lost += miss[m, s]; order += ooo[m, s] + hooo[m, s]
        if (s != m) lost += hmiss[m, s]
      }
      for (k in to) {
        d = to[k]
        if (got[d, m] != sent[m, d]) fail(sprintf("%s -> %s: %d sent, %d received", m, d, sent[m, d], got[d, m]))
        if (miss[d, m] || ooo[d, m]) fail(sprintf("%s -> %s: %d missing, %d out of order", m, d, miss[d, m], ooo[d, m]))
      }
      for (j = 1; j <= n; j++) {
        d = names[j]
        if (d == m) continue
        if (heard[d, m] != bsent[m]) fail(sprintf("%s: broadcast %d, %s heard %d", m, bsent[m], d, heard[d, m]))
        if (hmiss[d, m] || hooo[d, m]) fail(sprintf("broadcasts %s -> %s: %d missing, %d out of order", m, d, hmiss[d, m], hooo[d, m]))
      }
      if (status[m] != 0) fail(sprintf("%s: exit status %s (its stderr is below)", m, status[m]))
      if (senderr[m]) fail(sprintf("%s: %d sends refused", m, senderr[m]))
      if (foreign[m]) fail(sprintf("%s: %d commands that were not the soak'"'"'s", m, foreign[m]))
      # A second without a tick (the loop held 800 ms or more) is passed over
      # by the timer, which goes on 10 s later (docs/alarms.md): noted, and
      # a failure only when no such hold explains it.
      if (gap[m] > 2 && stall[m] >= 800)
        notes = notes sprintf("\n  %s: the loop was held %d ms once; the alarm timer rang %d times in %d s, at most %d s apart",
                              m, stall[m], rings[m], secs[m], gap[m])
      else if (rings[m] < secs[m] - 2 || gap[m] > 2)
        fail(sprintf("%s: the alarm timer rang %d times in %d s, at most %d s apart (the loop held %d ms at most)",
                     m, rings[m], secs[m], gap[m], stall[m]))
      if (stall[m] > maxstall) { maxstall = stall[m]; maxstaller = m }
      if (tr[m] != rep[m] + refused[m]) fail(sprintf("%s: %d transfers, %d reported", m, tr[m], rep[m]))
      if (twice[m] || unk[m]) fail(sprintf("%s: %d transfers reported twice, %d reports of none", m, twice[m], unk[m]))
      if (failed[m] || refused[m] || bad[m]) fail(sprintf("%s: %d transfers failed, %d refused, %d of the wrong size", m, failed[m], refused[m], bad[m]))
      if (logged[m] > 0 && dgram[m] + 0 == 0) fail(sprintf("%s: zel-logview got no datagram", m))
      # Against the most the module held by the end of the warm-up (VmHWM):
      # the allocator gives pages back and takes them again by a few hundred
      # kB from one second to the next, a leak climbs past that peak.
      base = warmpeak[m] > warm[m] ? warmpeak[m] : warm[m]
      g = base ? (fin[m] - base) * 100.0 / base : 0
      if (rss_check == 1 && (base == 0 || g >= 1.0))
        fail(sprintf("%s: VmRSS %d kB at the end, %d kB at most by the end of the warm-up (%+.2f %%)", m, fin[m], base, g))
      printf "%-24s %-8s %-7s %9d %9d %6d %6d %6d %5d %6d %9d %9d %7d %9d %+6.2f%% %9d %9d\n", m, how[m], kind[m], out_n, recv,
             bsent[m], lost, order, rings[m], tr[m], dgram[m], warm[m], base, fin[m], g, warmanon[m], finanon[m]
      total_dgram += dgram[m]
    }
    if (total_tr > 0 && http < total_tr) fail(sprintf("the HTTP server saw %d requests for %d transfers", http, total_tr))
    if (mon_api + mon_bc == 0) fail("zelctl monitor saw nothing")
    printf "\ncommands: %d sent, %d received; broadcasts: %d sent, %d deliveries; transfers: %d started, %d reported (HTTP server: %d requests)\n",
           total_sent, total_got, total_bsent, total_heard, total_tr, total_rep, http
    printf "log: %d lines written, %d datagrams at zel-logview; zelctl monitor: %d commands, %d broadcasts; %d s\n",
           total_logged, total_dgram, mon_api, mon_bc, elapsed
    printf "loop: held %d ms at most (%s)%s\n", maxstall, maxstaller, notes
    if (nfail) { printf "soak: FAILED (%d):%s\n", nfail, failures; exit 1 }
    print "soak: nothing lost or out of order, every transfer reported once" (rss_check == 1 ? ", memory flat" : "")
  }' "$out/rss.warm" "$out/rss.end" "$out/exit.status" "$out"/*.counts "$ctl"/*.report
rc=$?
set -e
for m in $modules; do
  if [ -s "$out/$m.err" ]; then echo "---- $m stderr:"; head -n 20 "$out/$m.err"; fi
done
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$out"/* "$ctl"/*.report "$keep"/ 2>/dev/null || true
fi
exit "$rc"
}
