#!/bin/sh
# Holds the "Errors and limits" section of docs/sql.md to the error set
# (src/common/error.h): every name a call can return (marked `returned`)
# is named there, in backquotes, so a user who meets it finds what it means.
# A few `returned` names no exported call can meet are left out, each for
# the reason beside it.
#   check_error_names.sh <docs/sql.md> <src/common/error.h>
set -eu
page="$1"
errors="$2"
# name: why no call of the C interface returns it
not_met="
StrictModeNonNumericValue: strict mode is an option of the executors' tests; no call sets it
InvalidOperator: the condition parser makes a comparison only of an operator it has recognised
BadPathName: a path holding a NUL byte, which a statement passed as a C text cannot hold
"
section="$(awk '/^## Errors and limits$/ { on = 1; next } /^## / { on = 0 } on' "$page")"
[ -n "$section" ] || { echo "no section \"## Errors and limits\" in $page"; exit 1; }
checked=0
failed=0
skipped=0
for name in $(sed -n 's/^  X(\([A-Za-z0-9]*\), [0-9]*, returned).*/\1/p' "$errors"); do
  checked=$((checked + 1))
  case "$not_met" in *"
$name:"*) skipped=$((skipped + 1)); continue ;; esac
  case "$section" in
    *"\`$name\`"*) ;;
    *) echo "docs/sql.md, Errors and limits, does not name \`$name\`"; failed=$((failed + 1)) ;;
  esac
done
[ "$checked" -gt 0 ] || { echo "no returned names found in $errors"; exit 1; }
echo "$((checked - failed - skipped)) passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
