#!/bin/sh
# Installs, from Debian's packages and only when missing, what the build, the
# tests and the benchmarks need.
#   scripts/setup.sh          host build, tests and benchmarks
#   scripts/setup.sh --arm    also the armhf cross toolchain, libraries and qemu-user
# As root it installs; otherwise it prints the apt-get line to run and stops.
set -eu

want_arm=0
for arg in "$@"; do
  case "$arg" in
    --arm) want_arm=1 ;;
    *) echo "usage: $0 [--arm]" >&2; exit 2 ;;
  esac
done

host_pkgs="build-essential cmake ninja-build pkg-config git
  libuv1-dev libdbus-1-dev dbus-daemon libcurl4-openssl-dev libsqlite3-dev sqlite3
  uuid-dev uthash-dev libconfig-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libboost-dev
  xxd valgrind python3 man-db groff-base
  python3-aiosmtpd openssl curl nginx-light libsystemd-dev"
arm_pkgs="crossbuild-essential-armhf qemu-user libc6:armhf libstdc++6:armhf
  libuv1-dev:armhf libdbus-1-dev:armhf libcurl4-openssl-dev:armhf libsqlite3-dev:armhf
  uuid-dev:armhf libconfig-dev:armhf libgtest-dev:armhf libgmock-dev:armhf"

missing=""
for p in $host_pkgs; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
need_arch=0
if [ "$want_arm" = 1 ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || need_arch=1
  for p in $arm_pkgs; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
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

export DEBIAN_FRONTEND=noninteractive
[ "$need_arch" = 1 ] && dpkg --add-architecture armhf
echo "setup: installing:$missing"
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
