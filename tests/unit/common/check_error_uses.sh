#!/bin/sh
# Holds the third field of each entry of the error set (src/common/error.h)
# to the sources under the given directory: a name marked `unused` is
# raised nowhere (no `Error::Name` outside error.h), and a name marked
# `returned` or `internal` somewhere.
set -eu
src="$1"
failed=0
checked=0
entries="$(sed -n 's/^  X(\([A-Za-z0-9]*\), [0-9]*, \([a-z]*\)).*/\1 \2/p' "$src/common/error.h")"
[ -n "$entries" ] || { echo "no entries found in $src/common/error.h"; exit 1; }
while read -r name use; do
  checked=$((checked + 1))
  uses="$(grep -rlw --include='*.cpp' --include='*.h' "Error::$name" "$src" | grep -v '/common/error\.h$' || true)"
  case "$use" in
    unused)
      if [ -n "$uses" ]; then
        echo "$name is marked unused, but is raised in:"; echo "$uses"; failed=$((failed + 1))
      fi ;;
    returned | internal)
      if [ -z "$uses" ]; then
        echo "$name is marked $use, but nothing raises it"; failed=$((failed + 1))
      fi ;;
    *) echo "$name: unknown use '$use'"; failed=$((failed + 1)) ;;
  esac
done <<LIST
$entries
LIST
echo "$((checked - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
