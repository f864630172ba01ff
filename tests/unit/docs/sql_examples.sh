#!/bin/sh
# Runs every example of docs/sql.md with the built host program and checks
# that it prints, byte for byte, the text the page shows, so that a change of
# behaviour or of the page fails the suite.
#   sql_examples.sh <docs/sql.md> <tavix>
#
# The page is read in this form, and a page that strays from it fails:
#  - An example file is the code block right after a line
#    `<!-- example file: NAME -->` (NAME a plain file name). Its lines are
#    written to NAME in the directory where the examples run.
#  - Every ```sh block holds examples and nothing else: a line `$ tavix ...`
#    is a command; the lines after it, up to the next `$ ` line or the end of
#    the block, are what it prints (standard output and standard error
#    together), each line ended by a line feed.
#  - Each command runs under sh in that directory, with `tavix` the host
#    program and standard input empty unless the command redirects it. It
#    must exit 1 when it prints an error (`error: ...`) and 0 otherwise.
# The run happens in a fresh directory under TMPDIR, removed at the end.
set -u
page="$1"
host="$2"
scratch="$(mktemp -d)" || exit 1
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' HUP INT TERM
mkdir "$scratch/work" "$scratch/cases" "$scratch/bin" || exit 1
ln -s "$host" "$scratch/bin/tavix" || exit 1

# Splits the page into the example files (written into work/) and one case
# per command: cases/NNN.cmd, cases/NNN.want and cases/NNN.line (the page
# line of the command).
awk -v work="$scratch/work" -v cases="$scratch/cases" '
  function fail(message) {
    printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
    failed = 1
    exit 1
  }
  function close_case() {
    if (case_open) { close(want); case_open = 0 }
  }
  state == "file" {
    if ($0 == "```") { close(file); state = ""; next }
    print > file
    next
  }
  state == "examples" {
    if ($0 == "```") { close_case(); state = ""; next }
    if (substr($0, 1, 2) == "$ ") {
      if (substr($0, 1, 8) != "$ tavix ") fail("an example command must start with \"$ tavix \"")
      close_case()
      n++
      base = sprintf("%s/%03d", cases, n)
      print substr($0, 3) > (base ".cmd")
      close(base ".cmd")
      print FNR > (base ".line")
      close(base ".line")
      want = base ".want"
      printf "" > want
      case_open = 1
      next
    }
    if (!case_open) fail("a ```sh block must start with a \"$ tavix \" command")
    print >> want
    next
  }
  state == "marker" {
    if ($0 !~ /^```[a-z]*$/) fail("an example file marker must be followed by a code block")
    state = "file"
    next
  }
  /^<!-- example file: [^ ]+ -->$/ {
    name = $4
    if (name ~ /\// || name ~ /^\./) fail("an example file is a plain file name: " name)
    file = work "/" name
    files++
    state = "marker"
    next
  }
  /^```sh$/ { state = "examples"; next }
  END {
    if (failed) exit 1
    if (state != "") { printf "%s: a code block is not closed\n", FILENAME > "/dev/stderr"; exit 1 }
    if (files == 0) { printf "%s: no example file found\n", FILENAME > "/dev/stderr"; exit 1 }
    if (n == 0) { printf "%s: no example found\n", FILENAME > "/dev/stderr"; exit 1 }
  }
' "$page" || { echo "FAIL: $page is not in the form the examples test reads"; exit 1; }

failed=0
count=0
for cmd in "$scratch"/cases/*.cmd; do
  base="${cmd%.cmd}"
  count=$((count + 1))
  (cd "$scratch/work" && PATH="$scratch/bin:$PATH" sh -c "$(cat "$cmd")") \
    >"$base.got" 2>&1 </dev/null
  rc=$?
  want_rc=0
  head -n 1 "$base.want" | grep -q '^error: ' && want_rc=1
  if ! cmp -s "$base.want" "$base.got" || [ "$rc" != "$want_rc" ]; then
    echo "FAIL: $page line $(cat "$base.line"): \$ $(cat "$cmd")"
    echo "  exit $rc (want $want_rc); the page shows (<), the program prints (>):"
    diff "$base.want" "$base.got" | sed 's/^/  /'
    failed=1
  fi
done
[ "$count" -gt 0 ] || { echo "FAIL: no example ran"; exit 1; }
[ "$failed" = 0 ] && echo "docs/sql.md: all $count examples print what the page shows"
exit "$failed"
