#!/bin/sh
# Builds the fuzz targets (fuzz/, libFuzzer with ASan+UBSan, clang, in
# build/fuzz) and runs one or all of them for the given seconds each.
#
#   scripts/fuzz.sh                  every target, 60 s each
#   scripts/fuzz.sh hex 300          the target hex alone, 300 s
#   scripts/fuzz.sh all 10           every target, 10 s each (what CI runs)
#   scripts/fuzz.sh --list           the targets' names
#   ZEL_FUZZ_JOBS=4                  parallel workers per target (libFuzzer's
#                                    -fork; default 1); pin the cores with
#                                    taskset, e.g. taskset -c 0-5 scripts/fuzz.sh
#   ZEL_CXX=clang++-14               the compiler (default clang++)
#
# Each target starts from its seeds in fuzz/corpus/<target>/ (kept in the
# tree) and from what earlier runs found, in build/fuzz/corpus/<target>/.
# A finding (a crash, a sanitizer report, a failed check, a leak, an input
# that runs longer than 10 s) stops that target and is written to
# build/fuzz/findings/<target>/; the log is build/fuzz/logs/<target>.log.
# The exit status is 0 only when no target found anything.
set -eu
cd "$(dirname "$0")/.."

build=build/fuzz
list_targets() {
  sed -n 's/^zel_add_fuzzer(fuzz_\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt
}
case "${1:-}" in
  -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  --list) list_targets; exit 0 ;;
  -*) echo "usage: $0 [--list] [TARGET|all] [SECONDS]" >&2; exit 2 ;;
esac
target=${1:-all}
seconds=${2:-60}
case "$seconds" in
  ''|*[!0-9]*|0) echo "fuzz: seconds must be a positive number: $seconds" >&2; exit 2 ;;
esac
targets=$(list_targets)
if [ "$target" != all ]; then
  case " $(echo $targets) " in
    *" $target "*) targets=$target ;;
    *) echo "fuzz: unknown target: $target (targets: $(echo $targets))" >&2; exit 2 ;;
  esac
fi
jobs=${ZEL_FUZZ_JOBS:-1}
cxx=${ZEL_CXX:-clang++}
command -v "$cxx" >/dev/null 2>&1 || {
  echo "fuzz: $cxx not found (Debian's clang package: scripts/setup.sh test installs it)" >&2
  exit 2
}
cc=$(echo "$cxx" | sed 's/clang++/clang/')

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=address -DZEL_BUILD_FUZZ=ON \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target zel_fuzzers

# A finding is a finding: sanitizer reports end the input, leaks count.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=""
for t in $targets; do
  seeds=fuzz/corpus/$t
  [ -d "$seeds" ] || { echo "fuzz: $t has no seed corpus ($seeds)" >&2; failed="$failed $t"; continue; }
  rm -rf "$build/findings/$t"
  mkdir -p "$build/corpus/$t" "$build/findings/$t" "$build/logs"
  log=$build/logs/$t.log
  parallel=""
  [ "$jobs" -gt 1 ] && parallel="-fork=$jobs"
  echo "==== fuzz $t: ${seconds}s${parallel:+, $jobs workers} ===="
  rc=0
  # New inputs go to the first folder; the seeds in the tree stay as they are.
  # -close_fd_mask=1: what the code under test prints on standard output is
  # not the fuzzer's.
  # shellcheck disable=SC2086
  "$build/fuzz/fuzz_$t" $parallel -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
    "$build/corpus/$t" "$seeds" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # (-fork prints no final statistics: its last status line counts the runs.)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\): cov.*/\1/p' "$log" | tail -n 1)
  if [ "$rc" = 0 ] && ! ls "$build/findings/$t/" | grep -q .; then
    echo "==== fuzz $t passed: ${runs:-?} inputs in ${seconds}s, corpus $(ls "$build/corpus/$t" | wc -l) ===="
  else
    echo "==== fuzz $t FOUND something (status $rc); log $log, input(s):" >&2
    ls "$build/findings/$t/" | sed "s|^|  $build/findings/$t/|" >&2
    grep -m 5 -E 'ERROR|runtime error|fuzz: ' "$log" >&2 || tail -n 20 "$log" >&2
    failed="$failed $t"
  fi
done
if [ -n "$failed" ]; then
  echo "==== fuzz FAILED:$failed ====" >&2
  exit 1
fi
echo "==== fuzz: nothing found ===="
