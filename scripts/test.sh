#!/bin/sh
# Installs what is missing, builds, and runs the whole suite: the plain build,
# then under ASan+UBSan and under TSan.
#   scripts/test.sh            all of it
#   ZEL_TEST_BUILDS="plain"    only some of the builds (plain asan tsan)
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
builds=${ZEL_TEST_BUILDS:-"plain asan tsan"}

run_build() {
  name=$1 sanitize=$2
  dir="$top/build/test-$name"
  echo "==== $name build ===="
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE="$sanitize" \
        -DZEL_BUILD_BENCH=$([ "$name" = plain ] && echo ON || echo OFF) >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

for b in $builds; do
  case "$b" in
    plain) run_build plain "" ;;
    asan)  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
             run_build asan address ;;
    tsan)  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_build tsan thread ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
done
echo "==== all test builds passed: $builds ===="
