#!/bin/sh
# Runs the host program with each kind of command line and checks its exit
# code and which stream the text went to, then checks that an answer that
# cannot be written to standard output (a full device, no descriptor, a
# reader that goes away) fails the program with a message.
#   host_arguments.sh <tavix> <items.csv> <project version>
set -u
host="$1"
items="$2"
version="$3"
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
expect 0 text empty --version
expect 0 text empty --csv --version
expect 0 text empty --version "SELECT name FROM '$items'"
expect 2 empty text -v
expect 2 empty text
expect 2 empty text --csv
expect 2 empty text --verbose "SELECT 1"
expect 2 empty text -x
expect 2 empty text "SELECT name FROM '$items'" "SELECT name FROM '$items'"
expect 0 text empty "SELECT name FROM '$items' LIMIT 1"
expect 0 text empty --csv "SELECT name FROM '$items' LIMIT 1"
expect 0 text empty "SELECT name FROM '$items' LIMIT 1" --csv
expect 1 empty text "SELECT nosuch FROM '$items'"

# "--" ends the options: the argument after it is the statement, whatever it
# starts with, and an argument after that is a second statement.
expect 0 text empty -- "SELECT name FROM '$items' LIMIT 1"
expect 0 text empty --csv -- "SELECT name FROM '$items' LIMIT 1"
expect 0 text empty "SELECT name FROM '$items' LIMIT 1" --
expect 2 empty text --
expect 2 empty text --csv --
expect 2 empty text -- "SELECT name FROM '$items' LIMIT 1" --csv
expect 2 empty text -- "SELECT name FROM '$items' LIMIT 1" --
[ "$("$host" --csv -- "SELECT name FROM '$items' LIMIT 1" | head -1)" = name ] ||
  { echo "FAIL: --csv before -- does not answer CSV"; failed=1; }
# library <args...>: the statement reached the library, which answered it or
# refused it with one error line (exit 1), never the usage (exit 2).
library() {
  "$host" "$@" >"$out" 2>"$err" </dev/null
  rc=$?
  if [ "$rc" = 0 ] && [ -s "$out" ] && [ ! -s "$err" ]; then return; fi
  if [ "$rc" = 1 ] && [ ! -s "$out" ] && [ "$(wc -l <"$err")" = 1 ] && grep -q '^error: [A-Za-z]*$' "$err"; then
    return
  fi
  echo "FAIL: tavix $*: exit $rc, stderr '$(head -c 200 "$err")' (want the library's answer or error)"
  failed=1
}
library -- "-x"
library -- --csv
library -- --
library -- -h
library --csv -- "-- a statement after a comment line
SELECT name FROM '$items' LIMIT 1"
# Without "--" such a statement is an option: a usage error that says where
# the statement goes.
expect 2 empty text "-- a comment
SELECT name FROM '$items' LIMIT 1"
grep -q '"--"' "$err" || { echo "FAIL: an unknown option does not point to --"; failed=1; }

# -f FILE: the statement read from a file, which holds it whole whatever its
# length, trailing line end and all; "-" is no file (standard input is the
# table), a second statement is a usage error, a file that cannot be read an
# error. After "--", "-f" is a statement.
printf "SELECT name FROM '%s' LIMIT 1\n" "$items" >"$scratch/one.sql"
printf "SELECT name FROM stdin LIMIT 1" >"$scratch/stdin.sql"
: >"$scratch/empty.sql"
printf "SELECT name FROM '%s'\0 LIMIT 1" "$items" >"$scratch/nul.sql"
expect 0 text empty -f "$scratch/one.sql"
expect 0 text empty --csv -f "$scratch/one.sql"
expect 0 text empty -f "$scratch/one.sql" --csv
expect 2 empty text -f
expect 2 empty text --csv -f
expect 2 empty text -f -
grep -q 'standard input' "$err" || { echo "FAIL: -f - does not say that standard input is the table"; failed=1; }
expect 2 empty text -f "$scratch/one.sql" "SELECT name FROM '$items'"
expect 2 empty text "SELECT name FROM '$items'" -f "$scratch/one.sql"
expect 2 empty text -f "$scratch/one.sql" -f "$scratch/one.sql"
expect 2 empty text -f "$scratch/one.sql" -- "SELECT name FROM '$items'"
expect 1 empty text -f "$scratch/nosuch.sql"
grep -q "^tavix: cannot read the statement file" "$err" || { echo "FAIL: a missing -f file is not named"; failed=1; }
expect 1 empty text -f "$scratch"
expect 1 empty text -f "$scratch/nul.sql"
grep -q "NUL" "$err" || { echo "FAIL: a -f file holding a NUL byte is not refused for it"; failed=1; }
expect 1 empty text -f "$scratch/empty.sql"
library -- -f
[ "$("$host" --csv -f "$scratch/one.sql")" = "$("$host" --csv "$(cat "$scratch/one.sql")")" ] ||
  { echo "FAIL: -f answers otherwise than the same statement as an argument"; failed=1; }
[ "$(printf 'name\nfrom standard input\n' | "$host" --csv -f "$scratch/stdin.sql")" = \
  "$(printf 'name\nfrom standard input')" ] ||
  { echo "FAIL: -f does not leave standard input to the table"; failed=1; }
# A FIFO is read through to its end like any file.
mkfifo "$scratch/fifo.sql"
cat "$scratch/one.sql" >"$scratch/fifo.sql" &
[ "$("$host" --csv -f "$scratch/fifo.sql" </dev/null)" = "$(printf 'name\npen')" ] ||
  { echo "FAIL: -f over a FIFO"; failed=1; }
wait
# A statement longer than the 128 KiB the kernel allows one argument (an IN
# list of 30,000 texts, 290 KiB), which only -f can bring.
{
  printf "SELECT name FROM '%s' WHERE name NOT IN (" "$items"
  seq 1 30000 | sed "s/.*/'absent item &',/" | tr -d '\n'
  printf "'pen') ORDER BY name LIMIT 2\n"
} >"$scratch/long.sql"
[ "$(wc -c <"$scratch/long.sql")" -gt 262144 ] || { echo "FAIL: the long statement is short"; failed=1; }
got="$("$host" --csv -f "$scratch/long.sql" 2>&1 </dev/null)"
[ "$got" = "$(printf 'name\nchair\nink')" ] ||
  { echo "FAIL: the statement of 290 KiB through -f answers '$(printf '%s' "$got" | head -c 200)'"; failed=1; }

"$host" --help | grep -q '^usage: tavix' || { echo "FAIL: --help prints no usage line"; failed=1; }
# --version prints the version of the project that built the program, which
# is the version of its tavix.h; --help names it too.
[ "$("$host" --version)" = "tavix $version" ] ||
  { echo "FAIL: --version prints '$("$host" --version)', want 'tavix $version'"; failed=1; }
# --help names the exit codes, the version and where the SQL is described.
help="$("$host" --help)"
for word in 'Exit status: 0' '1 an error' '2 a usage error' 'docs/sql.md' '--  ' '--version' \
  "tavix $version" '-f FILE'; do
  case "$help" in
    *"$word"*) ;;
    *) echo "FAIL: --help does not say '$word'"; failed=1 ;;
  esac
done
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
  lost "$how" --version
  lost "$how" -f "$scratch/one.sql"
  grep -q '^tavix: cannot write to standard output' "$err" ||
    { echo "FAIL: with standard output $how, stderr does not say the answer was lost"; failed=1; }
  lost "$how" "SELECT nosuch FROM '$items'"
  [ "$(cat "$err")" = "error: ColumnNotFound" ] ||
    { echo "FAIL: with standard output $how, stderr holds more or less than the error answer"; failed=1; }
done

# A reader that goes away before the whole answer is read (`tavix ... | head
# -1`): the write fails, and the program says so and exits 1 instead of
# ending by SIGPIPE (exit 141, no word). The answer, some megabytes, is far
# more than a pipe holds, so the reader is gone before it is written.
seq 1 400000 | sed '1i n' >"$scratch/many.csv"
for format in json csv; do
  set -- "SELECT n FROM '$scratch/many.csv'"
  [ "$format" = csv ] && set -- --csv "$@"
  first="$({ "$host" "$@" 2>"$err" </dev/null; echo "$?" >"$scratch/rc"; } | head -1)"
  rc="$(cat "$scratch/rc")"
  if [ "$rc" != 1 ] || ! grep -q '^tavix: cannot write to standard output' "$err"; then
    echo "FAIL: tavix $* | head -1: exit $rc (want 1), stderr '$(head -c 200 "$err")' (want the lost answer named)"
    failed=1
  fi
  case "$format" in
    json) want='[' ;;
    csv) want=n ;;
  esac
  [ "$first" = "$want" ] || { echo "FAIL: tavix $* | head -1 printed '$first'"; failed=1; }
done

[ "$failed" = 0 ] && echo "host arguments: all passed"
exit "$failed"
