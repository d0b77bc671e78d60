#!/bin/sh
# usage: check_exports.sh <nm> <library.so> <export-list>
# The export list is the one the library's version script is generated from:
# one name per line, families headed by '#' lines. Fails when the library
# defines a dynamic symbol outside the list, or when a family that is built
# (any of its names exported) misses one of its names.
set -eu
[ $# = 3 ] || { echo "usage: $0 <nm> <library.so> <export-list>" >&2; exit 2; }
nm_tool=$1 lib=$2 list=$3
[ -r "$list" ] || { echo "cannot read the export list $list" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zel_exports.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Names the toolchain adds are not the library's: the linker's section bounds (the ARM
# linker exports them) and ASan's ODR indicators of exported globals.
"$nm_tool" -D --defined-only "$lib" > "$work/nm" || { echo "$nm_tool failed on $lib" >&2; exit 2; }
awk '{print $NF}' "$work/nm" | grep -vxE '_edata|_end|__end__|__bss_start(__)?|_?_bss_end__|__odr_asan\..*' \
  | sort -u > "$work/exported" || true
[ -s "$work/exported" ] || { echo "no exported names in $lib"; exit 1; }

# "<family>\t<name>" for every listed name.
awk '/^#/ {fam = $0; next} NF {print fam "\t" $1}' "$list" > "$work/listed"
cut -f2 "$work/listed" | sort -u > "$work/allowed"

status=0
for sym in $(comm -23 "$work/exported" "$work/allowed"); do
  echo "unexpected export: $sym"
  status=1
done
# A family is built when any of its names is exported; then all of them must be.
awk -F'\t' 'NR == FNR {exported[$1] = 1; next}
            {names[$1] = names[$1] " " $2; if ($2 in exported) built[$1] = 1}
            END {for (f in names) if (f in built) {
                   n = split(names[f], list, " ")
                   for (i = 1; i <= n; i++) if (!(list[i] in exported))
                     print "missing export of a built family (" f "): " list[i]
                 }}' "$work/exported" "$work/listed" > "$work/missing"
if [ -s "$work/missing" ]; then
  sort "$work/missing"
  status=1
fi
[ "$status" = 0 ] && echo "exports ok: $(wc -l < "$work/exported") names of $(wc -l < "$work/allowed") listed"
exit $status
