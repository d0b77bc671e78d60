#!/bin/sh
# Installs what is missing, builds, and runs the log demo module program: lines
# from several threads reach the console in colour, the process's log file and
# a UDP log server (tools/zel_logrecv) on 127.0.0.1.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
scripts/setup.sh

build="$top/build/demo"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target log_demo zel_logrecv

root="$build/root"
rm -rf "$root"
mkdir -p "$root/tmp" "$root/etc/zel"
port=${ZEL_DEMO_PORT:-17600}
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
"$build/tools/zel_logrecv" "$port" "$expected" > "$root/udp.txt" &
recv_pid=$!
# Lines sent before the receiver's socket is bound are lost: start the module
# once the receiver says it listens (it flushes that line), within 10 s.
tries=0
until grep -q "^listening for log datagrams on UDP port $port\$" "$root/udp.txt" 2>/dev/null; do
  if ! kill -0 "$recv_pid" 2>/dev/null; then
    echo "demo: the UDP log server (zel_logrecv) ended before it listened on port $port" >&2
    cat "$root/udp.txt" >&2
    exit 1
  fi
  if [ "$tries" -ge 100 ]; then
    echo "demo: the UDP log server (zel_logrecv) did not listen on port $port within 10 s" >&2
    kill "$recv_pid" 2>/dev/null || true
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done

echo "==== console of log_demo ===="
ZEL_ROOT="$root" "$build/examples/log_demo" "$threads" "$lines"

wait "$recv_pid" || true
echo
echo "==== log file $(ls "$root"/tmp/*.log) ===="
cat "$root"/tmp/*.log
echo
echo "==== UDP log server on port $port ===="
cat "$root/udp.txt"
