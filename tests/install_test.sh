#!/bin/sh
# usage: install_test.sh <build-dir> <libdir>
# Installs the build into a fresh prefix outside the loader's search path,
# builds a module program against it as docs/building-a-module.md says (with
# pkg-config, then with the CMake package), and runs
# it without LD_LIBRARY_PATH: the installed libraries must find each other.
#
# Environment (set by tests/CMakeLists.txt):
#   ZEL_TEST_CC                 the build's C compiler (the cross compiler in a cross build)
#   ZEL_TEST_CFLAGS             flags the program needs too (the sanitizers)
#   ZEL_TEST_CROSSCOMPILED      1 in a cross build
#   ZEL_TEST_EMULATOR           words that run a target program here (cross build);
#                               without them the programs are built but not run,
#                               and the test ends with status 77 (skipped)
#   ZEL_TEST_PKG_CONFIG_LIBDIR  where pkg-config finds the target's .pc files
#   ZEL_TEST_CMAKE, ZEL_TEST_GENERATOR, ZEL_TEST_TOOLCHAIN_FILE  for the CMake package
set -eu
[ $# = 2 ] || { echo "usage: $0 <build-dir> <libdir>" >&2; exit 2; }
build=$1 libdir=$2
cc=${ZEL_TEST_CC:-cc}
cmake=${ZEL_TEST_CMAKE:-cmake}
emulator=${ZEL_TEST_EMULATOR:-}
skipped=0

work=$(mktemp -d "${TMPDIR:-/tmp}/zel_install.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The loader reports the real paths of what it mapped.
work=$(cd "$work" && pwd -P)
prefix="$work/prefix"

fail() {
  echo "FAIL: $*"
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
[ -e "$prefix/$libdir/libzel.so" ] || fail "no $prefix/$libdir/libzel.so after the install"

# The program calls libzel only. Linked with --as-needed (the default of the
# board's toolchain and of many distributions) it does not need
# libzelcompanion.so itself, so libzel.so has to find it on its own; it prints
# where the loader took both libraries from.
cat > "$work/module.c" <<'EOF'
#include <stdio.h>
#include <string.h>

#include "zel_hex.h"
#include "zel_log.h"

int main(void) {
    static const unsigned char bytes[] = {0xde, 0xad, 0xbe, 0xef};
    char hex[2 * sizeof(bytes) + 1];
    char line[4096];
    FILE *maps;

    *ZEL_bin2hex(hex, bytes, sizeof(bytes)) = '\0';
    printf("module runs: %s %s\n", hex, LogLevelToStr(LOG_Info));
    maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return 1;
    while (fgets(line, sizeof(line), maps) != NULL) {
        const char *path = strchr(line, '/');
        if (path != NULL && strstr(path, "/libzel") != NULL) printf("mapped %s", path);
    }
    fclose(maps);
    return 0;
}
EOF

# Runs a target program as the loader would at boot: no LD_LIBRARY_PATH.
run_module() {
  if [ "${ZEL_TEST_CROSSCOMPILED:-0}" = 1 ] && [ -z "$emulator" ]; then
    echo "SKIPPED: $2: built for the target, but no emulator to run it here (set ZEL_EMULATOR)"
    skipped=1
    return 0
  fi
  # shellcheck disable=SC2086
  env -u LD_LIBRARY_PATH $emulator "$1" > "$work/run.out" 2>&1 ||
    { cat "$work/run.out"; fail "$2: the module program did not start or failed"; }
  grep -v "^mapped " "$work/run.out" || true
  grep "^mapped " "$work/run.out" | sort -u
  grep -q "^module runs: deadbeef " "$work/run.out" || fail "$2: unexpected output"
  for lib in libzel.so libzelcompanion.so; do
    grep "^mapped .*/$lib" "$work/run.out" | grep -q "^mapped $prefix/$libdir/$lib" ||
      fail "$2: $lib was not loaded from $prefix/$libdir"
  done
  echo "ok: $2"
}

# ---- pkg-config ----
if [ -n "${ZEL_TEST_PKG_CONFIG_LIBDIR:-}" ]; then
  PKG_CONFIG_LIBDIR=$ZEL_TEST_PKG_CONFIG_LIBDIR
  export PKG_CONFIG_LIBDIR
fi
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs zel) || fail "pkg-config --cflags --libs zel"
# shellcheck disable=SC2086
"$cc" -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror ${ZEL_TEST_CFLAGS:-} \
  "$work/module.c" -o "$work/module" -Wl,--as-needed $flags -Wl,-rpath,"$prefix/$libdir" ||
  fail "compiling the module with: $flags"
run_module "$work/module" "pkg-config"

# ---- CMake package ----
mkdir "$work/pkg"
cp "$work/module.c" "$work/pkg/"
cat > "$work/pkg/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(zel_module C)
find_package(zel 1 REQUIRED)
add_executable(module module.c)
set_target_properties(module PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_definitions(module PRIVATE _POSIX_C_SOURCE=200809L)
target_link_options(module PRIVATE LINKER:--as-needed)
target_link_libraries(module PRIVATE zel::zel)
EOF
set -- -S "$work/pkg" -B "$work/pkg/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${ZEL_TEST_CFLAGS:-}"
[ -n "${ZEL_TEST_GENERATOR:-}" ] && set -- "$@" -G "$ZEL_TEST_GENERATOR"
[ -n "${ZEL_TEST_TOOLCHAIN_FILE:-}" ] && set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$ZEL_TEST_TOOLCHAIN_FILE"
unset PKG_CONFIG_PATH
"$cmake" "$@" > "$work/pkg.log" 2>&1 || { cat "$work/pkg.log"; fail "configuring with find_package(zel)"; }
"$cmake" --build "$work/pkg/build" > "$work/pkg.log" 2>&1 || { cat "$work/pkg.log"; fail "building with zel::zel"; }
run_module "$work/pkg/build/module" "CMake package"
[ "$skipped" = 0 ] || exit 77
