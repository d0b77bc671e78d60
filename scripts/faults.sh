#!/bin/sh
# Fault injection: every allocation of the log, post and download paths, of
# the calls that start a post or a download, and of the bus's send and
# receipt paths, failed in turn, each in a process of its own
# (tests/faults/alloc_fault_test and bus_fault_test with the failing
# allocator of tests/support/fail_alloc.cpp). The ordinary suite runs the
# same sweeps sampled (at most 40 allocations per path) and leaves out the
# whole-transfer sweeps; this runs all of them, every allocation.
#
#   scripts/faults.sh [BUILD_DIR]     default build/asan (leak check on), else build/plain
#   ZEL_FAULTS_MAX=N                  fail at most N allocations per path, spread evenly (0: all)
#   ZEL_FAULTS_ONLY=N ZEL_FAULTS_TRACE=1 scripts/faults.sh
#                                     fail allocation N alone and show where it was made
#                                     (and where an abort came from) on standard error
#
# The exit status is 0 only when every sweep passed; the output ends with each
# sweep's count of allocations and of failed ones.
set -eu
cd "$(dirname "$0")/.."

build="${1:-}"
if [ -z "$build" ]; then
  if [ -x build/asan/tests/faults/alloc_fault_test ]; then build=build/asan; else build=build/plain; fi
fi
bin="$build/tests/faults/alloc_fault_test"
busbin="$build/tests/faults/bus_fault_test"
for b in "$bin" "$busbin"; do
  if [ ! -x "$b" ]; then
    echo "faults.sh: $b is missing; build it first (cmake --build $build --target alloc_fault_test bus_fault_test)" >&2
    exit 2
  fi
done

export ZEL_FAULTS_MAX="${ZEL_FAULTS_MAX:-0}"
export ZEL_FAULTS_TRANSFERS=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
start=$(date +%s)
"$bin" --gtest_filter='FailAlloc.*:AllocFaults.*' >"$log" 2>&1 || status=1
"$busbin" --gtest_filter='BusFaults.Send:BusFaults/BusReceiptFaults.*' >>"$log" 2>&1 || status=1
grep -E '^\[ +(OK|FAILED) +\]|allocations counted|^allocation [0-9]+ of|Which is: [0-9]+$' "$log" | grep -v ' tests\?, listed below' || true
echo "faults.sh: $bin and $busbin, ZEL_FAULTS_MAX=$ZEL_FAULTS_MAX, $(( $(date +%s) - start )) s, $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
