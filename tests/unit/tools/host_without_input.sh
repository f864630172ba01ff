#!/bin/sh
# Runs the host program with descriptor 0 closed, as a daemon or a service
# may: a statement over standard input, streamed or spooled, fails with
# NoStandardHandleAttached (exit 1), never reading a file of the library's
# own that took the free descriptor; a statement over a file answers.
#   host_without_input.sh <tavix> <items.csv>
set -u
host="$1"
items="$2"
failed=0

for sql in "SELECT * FROM stdin" "SELECT name FROM - LIMIT 2" "SELECT count(*) FROM stdin" \
  "SELECT name FROM stdin ORDER BY name" "SELECT DISTINCT name FROM stdin"; do
  got="$("$host" "$sql" 2>&1 <&-)"
  rc=$?
  if [ "$rc" != 1 ] || [ "$got" != "error: NoStandardHandleAttached" ]; then
    echo "FAIL: tavix \"$sql\" <&-: exit $rc, \"$got\" (want exit 1, error: NoStandardHandleAttached)"
    failed=1
  fi
done

got="$("$host" --csv "SELECT name FROM '$items' LIMIT 1" <&-)"
rc=$?
if [ "$rc" != 0 ] || [ "$(printf '%s\n' "$got" | head -1)" != name ]; then
  echo "FAIL: a statement over a file without standard input: exit $rc, \"$got\""
  failed=1
fi
exit "$failed"
