#!/bin/sh
# Runs the host program with each kind of command line and checks its exit
# code and which stream the text went to.
#   host_arguments.sh <tavix> <items.csv>
set -u
host="$1"
items="$2"
failed=0
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT

# expect <exit code> <stdout: text|empty> <stderr: text|empty> <args...>
expect() {
  want_rc="$1" want_out="$2" want_err="$3"
  shift 3
  "$host" "$@" >"$out" 2>"$err" </dev/null
  rc=$?
  got_out=empty got_err=empty
  [ -s "$out" ] && got_out=text
  [ -s "$err" ] && got_err=text
  if [ "$rc" != "$want_rc" ] || [ "$got_out" != "$want_out" ] || [ "$got_err" != "$want_err" ]; then
    echo "FAIL: tavix $*: exit $rc (want $want_rc), stdout $got_out (want $want_out), stderr $got_err (want $want_err)"
    failed=1
  fi
}

expect 0 text empty --help
expect 0 text empty -h
expect 0 text empty --csv --help
expect 2 empty text
expect 2 empty text --csv
expect 2 empty text --verbose "SELECT 1"
expect 2 empty text -x
expect 2 empty text "SELECT name FROM '$items'" "SELECT name FROM '$items'"
expect 0 text empty "SELECT name FROM '$items' LIMIT 1"
expect 0 text empty --csv "SELECT name FROM '$items' LIMIT 1"
expect 0 text empty "SELECT name FROM '$items' LIMIT 1" --csv
expect 1 empty text "SELECT nosuch FROM '$items'"

"$host" --help | grep -q '^usage: tavix' || { echo "FAIL: --help prints no usage line"; failed=1; }
[ "$("$host" --csv "SELECT name FROM '$items' LIMIT 1" | head -1)" = name ] ||
  { echo "FAIL: --csv does not answer CSV"; failed=1; }

[ "$failed" = 0 ] && echo "host arguments: all passed"
exit "$failed"
