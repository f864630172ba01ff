#!/bin/sh
# Runs the host program with each kind of command line and checks its exit
# code and which stream the text went to, then checks that an answer that
# cannot be written to standard output fails the program.
#   host_arguments.sh <tavix> <items.csv>
set -u
host="$1"
items="$2"
failed=0
scratch="$(mktemp -d)"
out="$scratch/out"
err="$scratch/err"
trap 'rm -rf "$scratch"' EXIT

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

# A standard output that takes no bytes: a full device, or no descriptor at
# all. The answer is lost, so the program says so on standard error and
# exits 1, whether the answer fits the output buffer (it fails at the flush)
# or not (it fails while being written); an error answer stays exit 1.
seq 1 20000 | sed '1i n' >"$scratch/numbers.csv"
# lost <how: full|closed> <args...>
lost() {
  how="$1"
  shift
  case "$how" in
    full) "$host" "$@" >/dev/full 2>"$err" </dev/null ;;
    closed) "$host" "$@" >&- 2>"$err" </dev/null ;;
  esac
  rc=$?
  if [ "$rc" != 1 ] || [ ! -s "$err" ]; then
    echo "FAIL: tavix $* with standard output $how: exit $rc (want 1), stderr $(wc -c <"$err") bytes (want text)"
    failed=1
  fi
}
for how in full closed; do
  [ "$how" = full ] && [ ! -w /dev/full ] && continue
  lost "$how" "SELECT name FROM '$items' LIMIT 1"
  lost "$how" --csv "SELECT name FROM '$items' LIMIT 1"
  lost "$how" "SELECT n FROM '$scratch/numbers.csv'"
  lost "$how" --csv "SELECT n FROM '$scratch/numbers.csv'"
  lost "$how" --help
  grep -q '^tavix: cannot write to standard output' "$err" ||
    { echo "FAIL: with standard output $how, stderr does not say the answer was lost"; failed=1; }
  lost "$how" "SELECT nosuch FROM '$items'"
  [ "$(cat "$err")" = "error: ColumnNotFound" ] ||
    { echo "FAIL: with standard output $how, stderr holds more or less than the error answer"; failed=1; }
done

[ "$failed" = 0 ] && echo "host arguments: all passed"
exit "$failed"
