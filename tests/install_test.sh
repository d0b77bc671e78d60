#!/bin/sh
# usage: install_test.sh <build-dir> <libdir>
# Installs the build into a fresh prefix outside the loader's search path,
# builds a module program against it as docs/building-a-module.md says (with
# pkg-config, then with the CMake package), and runs
# it without LD_LIBRARY_PATH: the installed libraries must find each other.
# It checks every other installed file too: the tools start from the prefix,
# the manual pages render with man -l, the sample configuration loads, the
# service unit passes systemd-analyze, and the pkg-config files and the CMake
# package carry the project's version and nothing of the private lookups.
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
#   ZEL_TEST_SOURCE_DIR         the source tree
#   ZEL_TEST_VERSION            the project's version
#   ZEL_TEST_TOOLS              1 when the tools were built (ZEL_BUILD_EXAMPLES)
#   ZEL_TEST_BINDIR, ZEL_TEST_MANDIR, ZEL_TEST_DOCDIR, ZEL_TEST_DATADIR
#                               the install folders, relative to the prefix
#   ZEL_TEST_PRIVATE_PKG_MODULES, ZEL_TEST_PUBLIC_PKG_MODULES
#                               the pkg-config modules of cmake/zel_dependencies.cmake
set -eu
[ $# = 2 ] || { echo "usage: $0 <build-dir> <libdir>" >&2; exit 2; }
build=$1 libdir=$2
cc=${ZEL_TEST_CC:-cc}
cmake=${ZEL_TEST_CMAKE:-cmake}
emulator=${ZEL_TEST_EMULATOR:-}
version=${ZEL_TEST_VERSION:?}
srcdir=${ZEL_TEST_SOURCE_DIR:?}
bindir=${ZEL_TEST_BINDIR:-bin}
mandir=${ZEL_TEST_MANDIR:-share/man}
docdir=${ZEL_TEST_DOCDIR:-share/doc/zel}
datadir=${ZEL_TEST_DATADIR:-share}
skipped=0
failed=0

work=$(mktemp -d "${TMPDIR:-/tmp}/zel_install.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The loader reports the real paths of what it mapped.
work=$(cd "$work" && pwd -P)
prefix="$work/prefix"

fail() {
  echo "FAIL: $*"
  exit 1
}

# A failed check that lets the others run; the test fails at its end.
bad() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}

# "ok: <what>" when no check failed since the last call.
checked=0
ok() {
  [ "$failed" != "$checked" ] || echo "ok: $*"
  checked=$failed
}

# Whether target programs can run here (a cross build needs the emulator).
can_run_target() {
  [ "${ZEL_TEST_CROSSCOMPILED:-0}" != 1 ] || [ -n "$emulator" ]
}

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
[ -e "$prefix/$libdir/libzel.so" ] || fail "no $prefix/$libdir/libzel.so after the install"

# ---- the other installed files ----
pages="$mandir/man5/zel.cfg.5"
expected="$pages $docdir/examples/zel.cfg $docdir/examples/zel-module@.service"
if [ "${ZEL_TEST_TOOLS:-1}" = 1 ]; then
  pages="$pages $mandir/man1/zelctl.1 $mandir/man1/zel-logview.1"
  expected="$expected $bindir/zelctl $bindir/zel-logview $mandir/man1/zelctl.1 $mandir/man1/zel-logview.1"
  for tool in zelctl zel-logview; do
    if [ -f "$srcdir/tools/completion/$tool" ]; then
      expected="$expected $datadir/bash-completion/completions/$tool"
    fi
  done
fi
# A reference page for every function the libraries export.
for name in $(grep -hv '^#' "$srcdir/cmake/libzel.exports" "$srcdir/companion/libzelcompanion.exports"); do
  pages="$pages $mandir/man3/$name.3"
  expected="$expected $mandir/man3/$name.3"
done
for f in $expected; do
  [ -f "$prefix/$f" ] || bad "$f is not installed"
done
ok "installed files present"

# The manual pages: each renders without a warning, names itself first and
# carries the version.
if command -v man > /dev/null 2>&1; then
  for page in $pages; do
    [ -f "$prefix/$page" ] || continue
    name=$(basename "$page" | sed 's/\.[0-9]$//')
    if ! MANWIDTH=80 man --warnings -l "$prefix/$page" > "$work/page.txt" 2> "$work/page.err"; then
      cat "$work/page.err"
      bad "man -l $page failed"
      continue
    fi
    if [ -s "$work/page.err" ]; then
      cat "$work/page.err"
      bad "man -l $page warns"
    fi
    # A page may name several functions ("A, B - ..."); justified text may
    # widen the space before the dash.
    sed -n '/^NAME/{n;p;q}' "$work/page.txt" | grep -Eq "^ *([A-Za-z0-9_]+, +)*$name(, +[A-Za-z0-9_]+)* +- ." ||
      bad "$page: NAME is not '$name - ...'"
    grep -q "zel $version" "$work/page.txt" || bad "$page does not carry the version $version"
  done
  ok "manual pages render"
else
  echo "SKIPPED: man is not installed here: the manual pages were not rendered"
fi

# The tools start from the prefix without LD_LIBRARY_PATH (their run path
# finds the libraries) and answer --help.
if [ "${ZEL_TEST_TOOLS:-1}" = 1 ] && can_run_target; then
  for tool in zelctl zel-logview; do
    [ -x "$prefix/$bindir/$tool" ] || continue
    # shellcheck disable=SC2086
    env -u LD_LIBRARY_PATH $emulator "$prefix/$bindir/$tool" --help > "$work/tool.out" 2>&1 ||
      { cat "$work/tool.out"; bad "$bindir/$tool --help did not run from the prefix"; continue; }
    # A tool whose source prints the build's version answers --version with it.
    if grep -q ZEL_VERSION_STRING "$srcdir"/tools/*.cpp 2> /dev/null; then
      # shellcheck disable=SC2086
      if ! env -u LD_LIBRARY_PATH $emulator "$prefix/$bindir/$tool" --version > "$work/tool.out" 2>&1 ||
         ! grep -q -- "$version" "$work/tool.out"; then
        cat "$work/tool.out"
        bad "$tool --version does not say $version"
      fi
    fi
  done
  ok "tools run from the prefix"
fi

# The service unit, its program path turned to a program of this test.
if command -v systemd-analyze > /dev/null 2>&1; then
  verify_unit=1
else
  verify_unit=0
  echo "SKIPPED: systemd-analyze is not installed here: the service unit was not verified"
fi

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
for pc in zel zelcompanion; do
  v=$(pkg-config --modversion "$pc") || fail "pkg-config --modversion $pc"
  [ "$v" = "$version" ] || bad "$pc.pc has version $v, the project $version"
done
# A module compiles against zel's headers and its public dependencies' only:
# an include folder that only a private dependency brings must not be there.
cflags=" $(pkg-config --cflags zel) "
public_includes=" "
for m in ${ZEL_TEST_PUBLIC_PKG_MODULES:-}; do
  public_includes="$public_includes$(pkg-config --cflags-only-I "$m" 2> /dev/null || true) "
done
for m in ${ZEL_TEST_PRIVATE_PKG_MODULES:-}; do
  for word in $(pkg-config --cflags-only-I "$m" 2> /dev/null || true); do
    case "$public_includes" in *" $word "*) continue ;; esac
    case "$cflags" in
      *" $word "*) bad "pkg-config --cflags zel carries $word of the private dependency $m:$cflags" ;;
    esac
  done
done
# shellcheck disable=SC2086
"$cc" -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror ${ZEL_TEST_CFLAGS:-} \
  "$work/module.c" -o "$work/module" -Wl,--as-needed $flags -Wl,-rpath,"$prefix/$libdir" ||
  fail "compiling the module with: $flags"
run_module "$work/module" "pkg-config"

# The installed sample configuration loads into the companion's store.
cat > "$work/config_check.c" <<'EOF'
#include <stdio.h>

#include "zel_companion.h"

int main(void) {
    int err = 0;
    int loaded = CfgFileInit();
    int mode = CfgGetIntValueV1("Global.ServerMode", -1, &err);
    printf("config: loaded %d, Global.ServerMode %d (error %d), Global.Log.Level 0x%X\n", loaded, mode, err,
           (unsigned)CfgGetIntValue("Global.Log.Level", 0));
    return 0;
}
EOF
# shellcheck disable=SC2086
"$cc" -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror ${ZEL_TEST_CFLAGS:-} \
  "$work/config_check.c" -o "$work/config_check" $flags -Wl,-rpath,"$prefix/$libdir" ||
  fail "compiling the configuration check with: $flags"
if can_run_target; then
  mkdir -p "$work/root/etc/zel"
  cp "$prefix/$docdir/examples/zel.cfg" "$work/root/etc/zel/zel.cfg" 2> /dev/null || true
  # shellcheck disable=SC2086
  env -u LD_LIBRARY_PATH ZEL_ROOT="$work/root" $emulator "$work/config_check" > "$work/config.out" 2>&1 ||
    { cat "$work/config.out"; fail "the configuration check did not run"; }
  cat "$work/config.out"
  grep -q "^config: loaded 0, Global.ServerMode 2 (error 0), Global.Log.Level 0x11F$" "$work/config.out" ||
    bad "the installed sample configuration does not load"
fi

if [ "$verify_unit" = 1 ] && [ -f "$prefix/$docdir/examples/zel-module@.service" ]; then
  mkdir "$work/units"
  sed "s|^ExecStart=.*/%i\$|ExecStart=$work/%i|" "$prefix/$docdir/examples/zel-module@.service" \
    > "$work/units/zel-module@module.service"
  grep -q "^ExecStart=$work/%i\$" "$work/units/zel-module@module.service" ||
    bad "the service unit has no ExecStart=<bindir>/%i"
  # Its Documentation= names the installed zel.cfg(5), which man finds there.
  man_check=--man=no
  command -v man > /dev/null 2>&1 && man_check=--man=yes
  if ! MANPATH="$prefix/$mandir" systemd-analyze verify "$man_check" "$work/units/zel-module@module.service" \
       > "$work/unit.out" 2>&1 ||
     [ -s "$work/unit.out" ]; then
    cat "$work/unit.out"
    bad "systemd-analyze verify: the service unit"
  fi
  ok "service unit"
fi

for tool in zelctl zel-logview; do
  f="$prefix/$datadir/bash-completion/completions/$tool"
  [ -f "$f" ] || continue
  bash -n "$f" || bad "the bash completion of $tool does not parse"
done

# ---- CMake package ----
mkdir "$work/pkg"
cp "$work/module.c" "$work/pkg/"
cat > "$work/pkg/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(zel_module C)
# What find_package(zel) leaves behind besides zel's own zel_* variables.
get_cmake_property(_probe_vars_before VARIABLES)
get_cmake_property(_probe_cache_before CACHE_VARIABLES)
find_package(zel 1 REQUIRED)
get_cmake_property(_probe_vars_after VARIABLES)
get_cmake_property(_probe_cache_after CACHE_VARIABLES)
foreach(kind vars cache)
  foreach(var IN LISTS _probe_${kind}_after)
    if(NOT var IN_LIST _probe_${kind}_before AND NOT var MATCHES "^(zel_|_probe_)")
      message(STATUS "left by find_package(zel): ${var}")
    endif()
  endforeach()
endforeach()
message(STATUS "zel_VERSION=${zel_VERSION}")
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
if grep -q "left by find_package(zel)" "$work/pkg.log"; then
  grep "left by find_package(zel)" "$work/pkg.log"
  bad "the CMake package leaves variables of its lookups in the project"
fi
grep -q "zel_VERSION=$version\$" "$work/pkg.log" || bad "the CMake package's version is not $version"
# A second run of the configuration, over the cache of the first, finds zel again.
"$cmake" "$work/pkg/build" > "$work/pkg.log" 2>&1 || { cat "$work/pkg.log"; fail "configuring again with find_package(zel)"; }
grep -q "left by find_package(zel)" "$work/pkg.log" && bad "the second configuration: the package leaves variables"
"$cmake" --build "$work/pkg/build" > "$work/pkg.log" 2>&1 || { cat "$work/pkg.log"; fail "building with zel::zel"; }
run_module "$work/pkg/build/module" "CMake package"
[ "$failed" = 0 ] || exit 1
[ "$skipped" = 0 ] || exit 77
