#!/bin/sh
# Installs what is missing, then builds and runs the whole suite in each build
# named, through the build's workflow preset (CMakePresets.json:
# `cmake --workflow --preset <build>`, in build/<build>):
#   plain   host build; also builds (does not run) the benchmarks
#   asan    host build under ASan+UBSan
#   tsan    host build under TSan
#   armhf   the board's build (32-bit ARM, cross-compiled), run under qemu-arm
#           ("arm" is the same)
#   fuzz    every fuzz target for a short set time (scripts/fuzz.sh, in
#           build/fuzz; ZEL_FUZZ_SECONDS each, default 10); fails on a finding
#
#   scripts/test.sh                 all five, in that order
#   scripts/test.sh plain tsan      only these
#   ZEL_TEST_BUILDS="plain tsan"    the same, when no build is named
#   ZEL_EMULATOR=/path/qemu-arm     another emulator for the armhf build
#   ZEL_TEST_JOBS=4                 build jobs (default: every CPU); tests run
#                                   that many and up to 4 more at once (most
#                                   of them wait on a bus, a server or a clock)
#   ZEL_CTEST_JOBS=6                tests at once, when set
#
# Every build named runs, also after one failed. The last line gives each
# build's result and time; the exit status is 0 only when every build passed.
# Set-up: the test profile of scripts/setup.sh, with the bench profile when
# the plain build is run (it compiles the benchmarks) and --arm for armhf.
set -eu
cd "$(dirname "$0")/.."

all_builds="plain asan tsan armhf fuzz"
usage() {
  echo "usage: $0 [--help] [BUILD...]   builds: $all_builds" >&2
  exit 2
}
case "${1:-}" in
  -h|--help)
    echo "usage: $0 [BUILD...]"
    sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'
    exit 0 ;;
  -*) usage ;;
esac
if [ $# -gt 0 ]; then
  requested="$*"
else
  requested=${ZEL_TEST_BUILDS:-$all_builds}
fi
builds=""
for b in $requested; do
  [ "$b" = arm ] && b=armhf
  case " $all_builds " in
    *" $b "*) ;;
    *) echo "test: unknown build: $b (builds: $all_builds)" >&2; exit 2 ;;
  esac
  case " $builds " in *" $b "*) ;; *) builds="$builds $b" ;; esac
done
[ -n "$builds" ] || usage

profiles="test"
case " $builds " in *" plain "*) profiles="$profiles bench" ;; esac
case " $builds " in *" armhf "*) profiles="$profiles --arm" ;; esac
# shellcheck disable=SC2086
scripts/setup.sh $profiles

jobs=${ZEL_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
extra=$jobs
[ "$extra" -le 4 ] || extra=4
CMAKE_BUILD_PARALLEL_LEVEL=$jobs
CTEST_PARALLEL_LEVEL=${ZEL_CTEST_JOBS:-$((jobs + extra))}
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

passed=""
failed=""
current=""
started=0
summary() {
  if [ -z "$failed" ]; then
    echo "==== all test builds passed:${passed:- none} ===="
  else
    echo "==== test builds FAILED:$failed; passed:${passed:- none} ===="
  fi
}
interrupted() {
  trap - INT TERM
  [ -z "$current" ] || failed="$failed $current (interrupted after $(( $(date +%s) - started ))s)"
  summary
  exit 130
}
trap interrupted INT TERM

for b in $builds; do
  current=$b
  started=$(date +%s)
  echo "==== $b build ===="
  rc=0
  if [ "$b" = fuzz ]; then
    ZEL_FUZZ_JOBS=1 scripts/fuzz.sh all "${ZEL_FUZZ_SECONDS:-10}" || rc=$?
  else
    if [ "$b" = armhf ]; then
      # The emulator is a cache setting of the build folder: set it on every run.
      cmake --preset armhf -DZEL_EMULATOR="${ZEL_EMULATOR:-qemu-arm}" >/dev/null || rc=$?
    fi
    [ "$rc" != 0 ] || cmake --workflow --preset "$b" || rc=$?
  fi
  secs=$(( $(date +%s) - started ))
  current=""
  if [ "$rc" = 0 ]; then
    echo "==== $b build passed in ${secs}s ===="
    passed="$passed $b (${secs}s)"
  else
    echo "==== $b build FAILED in ${secs}s ===="
    failed="$failed $b (${secs}s)"
  fi
done
summary
[ -z "$failed" ]
