#!/bin/sh
# Compiles examples/query.c as plain C against the built library, the way the
# README tells a user to, and checks its answers.
#   c_program.sh <source dir> <directory of libtavix.so>
set -u
src="$1"
lib="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$src" || exit 1
cc -std=c99 -Wall -Wextra -pedantic -Werror -Iinclude examples/query.c -L"$lib" -ltavix \
  -Wl,-rpath,"$lib" -o "$scratch/query" || { echo "FAIL: examples/query.c does not build"; exit 1; }
failed=0
want="$(printf 'name,price\nchair,89\nkettle,42\nlamp,35')"
got="$("$scratch/query")" || { echo "FAIL: the sample query exits $?"; failed=1; }
[ "$got" = "$want" ] || { echo "FAIL: the sample query answers:"; echo "$got"; failed=1; }
"$scratch/query" "SELECT nosuch FROM 'examples/items.csv'" >"$scratch/out" 2>"$scratch/err"
rc=$?
if [ "$rc" != 1 ] || [ -s "$scratch/out" ] || [ "$(cat "$scratch/err")" != "error: ColumnNotFound" ]; then
  echo "FAIL: an unknown column: exit $rc, stdout $(wc -c <"$scratch/out") bytes, stderr: $(cat "$scratch/err")"
  failed=1
fi
[ "$failed" = 0 ] && echo "C program: all passed"
exit "$failed"
