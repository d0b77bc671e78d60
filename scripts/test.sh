#!/bin/sh
# Installs what is missing, builds, and runs the whole suite: the plain build,
# then under ASan+UBSan and under TSan, then the board's build (32-bit ARM,
# cross-compiled, run under qemu-arm).
#   scripts/test.sh            all of it
#   ZEL_TEST_BUILDS="plain"    only some of the builds (plain asan tsan arm)
#   ZEL_EMULATOR=/path/qemu-arm  another emulator for the arm build
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

jobs=$(nproc 2>/dev/null || echo 2)
builds=${ZEL_TEST_BUILDS:-"plain asan tsan arm"}

case " $builds " in
  *" arm "*) scripts/setup.sh --arm ;;
  *) scripts/setup.sh ;;
esac

timings=""
run_build() {
  name=$1 sanitize=$2
  shift 2
  dir="$top/build/test-$name"
  start=$(date +%s)
  echo "==== $name build ===="
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE="$sanitize" -DZEL_WERROR=ON \
        -DZEL_BUILD_BENCH="$([ "$name" = plain ] && echo ON || echo OFF)" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
  secs=$(( $(date +%s) - start ))
  echo "==== $name build passed in ${secs}s ===="
  timings="$timings $name=${secs}s"
}

for b in $builds; do
  case "$b" in
    plain) run_build plain "" ;;
    asan)  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
             run_build asan address ;;
    tsan)  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_build tsan thread ;;
    # The board: 32-bit pointers, time_t and input events. No sanitizers here
    # (the host builds run them); the emulator runs the tests and every target
    # program that they start.
    arm)   run_build arm "" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armhf.cmake" \
             -DZEL_EMULATOR="${ZEL_EMULATOR:-qemu-arm}" ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
done
echo "==== all test builds passed: $builds (wall clock:$timings) ===="
