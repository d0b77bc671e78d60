#!/bin/sh
# Installs, from Debian's packages and only when missing, what a command needs.
#   scripts/setup.sh demo         build and run the library, its tools and the demo
#   scripts/setup.sh test         the demo's, and the test suite's peers
#   scripts/setup.sh bench        the demo's, and the benchmarks' libraries and peers
#   scripts/setup.sh              all three
#   scripts/setup.sh ... --arm    also the cross build for the board: the armhf
#                                 toolchain and libraries, qemu-user (with test:
#                                 the armhf test library)
#   scripts/setup.sh --list ...   only print the packages of the profiles named
# As root it installs them, and no package starts a service while it does (a
# policy-rc.d that refuses every start, removed afterwards); an installed nginx
# is also kept from starting at boot. Otherwise it prints the apt-get line to
# run and stops.
set -eu

usage() {
  echo "usage: $0 [demo] [test] [bench] [--arm] [--list]" >&2
  exit 2
}
want_demo=0 want_test=0 want_bench=0 want_arm=0 list=0
for arg in "$@"; do
  case "$arg" in
    demo)  want_demo=1 ;;
    test)  want_test=1 ;;
    bench) want_bench=1 ;;
    --arm) want_arm=1 ;;
    --list) list=1 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
if [ $((want_demo + want_test + want_bench)) = 0 ]; then
  want_demo=1 want_test=1 want_bench=1
fi

# demo: the build (CMake's pkg-config modules and header lookups: libuv,
# dbus-1, libcurl, sqlite3, uuid, libconfig, nlohmann-json, uthash) and what
# the demo runs: dbus-daemon, and python3 for its HTTP server.
demo_pkgs="build-essential cmake ninja-build pkg-config
  libuv1-dev libdbus-1-dev libcurl4-openssl-dev libsqlite3-dev uuid-dev libconfig-dev
  nlohmann-json3-dev uthash-dev
  dbus-daemon python3"
# test: GoogleTest; the network suites' HTTP(S) and SMTP servers (python3 with
# aiosmtpd) and their test CA (openssl); the curl command line that checks
# those servers; the time zones of the timer suite; man and groff for the
# install test's manual pages. The tests that act as another user need root
# and the `nobody` account only (base-passwd).
# clang: the fuzz targets (libFuzzer; scripts/fuzz.sh, the fuzz stage of test.sh).
test_pkgs="libgtest-dev python3-aiosmtpd openssl curl tzdata man-db groff-base clang"
# bench: Google Benchmark (alarm timers, FIFO, hex), spdlog (log), boost's
# lock-free queue (FIFO), sd-bus (bus), nginx and the curl command line
# (downloads), xxd (hex).
bench_pkgs="libbenchmark-dev libspdlog-dev libboost-dev libsystemd-dev nginx-light curl xxd"
# --arm: the cross compilers, the multiarch run time that qemu-arm loads, and
# the :armhf libraries of the build (the header-only ones are the host's).
arm_pkgs="crossbuild-essential-armhf qemu-user libc6:armhf libstdc++6:armhf
  libuv1-dev:armhf libdbus-1-dev:armhf libcurl4-openssl-dev:armhf libsqlite3-dev:armhf
  uuid-dev:armhf libconfig-dev:armhf"
arm_test_pkgs="libgtest-dev:armhf"

wanted=""
add() {
  for p in "$@"; do
    case " $wanted " in *" $p "*) ;; *) wanted="$wanted $p" ;; esac
  done
}
# shellcheck disable=SC2086
{
  add $demo_pkgs
  [ "$want_test" = 0 ] || add $test_pkgs
  [ "$want_bench" = 0 ] || add $bench_pkgs
  if [ "$want_arm" = 1 ]; then
    add $arm_pkgs
    [ "$want_test" = 0 ] || add $arm_test_pkgs
  fi
}
if [ "$list" = 1 ]; then
  for p in $wanted; do echo "$p"; done
  exit 0
fi

missing=""
for p in $wanted; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
need_arch=0
if [ "$want_arm" = 1 ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || need_arch=1
fi

if [ -z "$missing" ] && [ "$need_arch" = 0 ]; then
  echo "setup: everything needed is installed"
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "setup: missing Debian packages:$missing" >&2
  echo "setup: run as root, then run this script again:" >&2
  [ "$need_arch" = 1 ] && echo "  dpkg --add-architecture armhf" >&2
  echo "  apt-get update && apt-get install -y$missing" >&2
  exit 1
fi

# No service starts while packages are installed: invoke-rc.d and
# deb-systemd-invoke ask /usr/sbin/policy-rc.d, and 101 means "not allowed".
# One already there (a container's own) is put back afterwards, also when the
# install fails or is interrupted.
policy=/usr/sbin/policy-rc.d
saved=$policy.zel-setup-saved
restore_policy() {
  rm -f "$policy"
  if [ -e "$saved" ] || [ -L "$saved" ]; then mv -f "$saved" "$policy"; fi
}
# A run that was killed left its own policy and the saved one.
if [ -e "$saved" ] || [ -L "$saved" ]; then restore_policy; fi
trap restore_policy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
if [ -e "$policy" ] || [ -L "$policy" ]; then mv -f "$policy" "$saved"; fi
printf '#!/bin/sh\n# scripts/setup.sh is installing packages: no service starts.\nexit 101\n' > "$policy"
chmod 755 "$policy"

export DEBIAN_FRONTEND=noninteractive
[ "$need_arch" = 1 ] && dpkg --add-architecture armhf
echo "setup: installing:$missing"
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing

# The benchmark starts nginx itself, with its own configuration on a free port;
# the package's own service would listen on port 80 from the next boot on.
case " $missing " in
  *" nginx-light "*)
    if command -v deb-systemd-helper >/dev/null 2>&1; then
      deb-systemd-helper disable nginx.service >/dev/null 2>&1 || true
    fi
    if command -v update-rc.d >/dev/null 2>&1; then
      update-rc.d nginx disable >/dev/null 2>&1 || true
    fi
    echo "setup: nginx is installed and does not start at boot (the benchmark starts its own)"
    ;;
esac
