#!/bin/sh
# usage: check_exports.sh <nm> <libzel.so> <allowed-names-file>
# Fails when the library defines a dynamic symbol outside the allowed names, or
# when a name of a family that is built (any of its names exported) is missing.
set -eu
nm_tool=$1 lib=$2 allowed=$3
# Names the toolchain adds are not the library's: the linker's section bounds (the ARM
# linker exports them) and ASan's ODR indicators of exported globals.
exported=$("$nm_tool" -D --defined-only "$lib" | awk '{print $NF}' | grep -vxE '_edata|_end|__end__|__bss_start(__)?|_?_bss_end__|__odr_asan\..*' | sort -u)
status=0
for sym in $exported; do
  if ! grep -qx -- "$sym" "$allowed"; then
    echo "unexpected export: $sym"
    status=1
  fi
done
# Families are the '#'-headed blocks of the allowed file.
awk '/^#/ {fam=$0; next} NF {print fam "\t" $1}' "$allowed" > "${TMPDIR:-/tmp}/zel_exports.$$"
while IFS="$(printf '\t')" read -r fam sym; do
  names=$(awk -F'\t' -v f="$fam" '$1 == f {print $2}' "${TMPDIR:-/tmp}/zel_exports.$$")
  built=0
  for n in $names; do echo "$exported" | grep -qx -- "$n" && built=1 && break; done
  if [ "$built" = 1 ] && ! echo "$exported" | grep -qx -- "$sym"; then
    echo "missing export of a built family ($fam): $sym"
    status=1
  fi
done < "${TMPDIR:-/tmp}/zel_exports.$$"
rm -f "${TMPDIR:-/tmp}/zel_exports.$$"
[ "$status" = 0 ] && echo "exports ok: $(echo "$exported" | wc -l) names"
exit $status
