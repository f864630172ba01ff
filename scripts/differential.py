#!/usr/bin/env python3
"""Differential check: tavix against DuckDB over the same small CSV files.

Reads the statements of scripts/differential.txt (one a line, `{T}` and `{C}`
standing for the two tables), writes the tables into a scratch directory,
runs every statement through the tavix host program and through DuckDB (the
node package of a peers directory, `duck.mjs`), and reports the statements
whose answers differ beyond the decided differences listed at the top of the
statements file. Data rows are compared, never labels: the two engines spell
them differently. The scratch directory is removed at the end.

    python3 scripts/differential.py [--tavix PATH] [--peers DIR] [-v]

Exit status: 0 when every statement agrees, 1 when some differ, 2 when the
check cannot run.
"""

import argparse
import concurrent.futures
import csv
import io
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The tables. Every field is text to tavix; DuckDB reads every field as text
# too and casts the columns typed here with TRY_CAST, so a field that is no
# number (or no date) is NULL there, which is what tavix's empty value stands
# for in an operand. Columns typed "text" stay as read (an empty field is
# NULL in DuckDB, the empty text in tavix).
#
# items.csv holds decimals and integers, empty fields in every kind of
# column, one price that is no number (NOT_A_NUMBER), mixed-case texts
# ('Pen' and 'pen', 'Seattle' and 'seattle'), dates and date-times and empty
# ones, 2015 and 2024 dates, a leap day, a negative quantity.
NOT_A_NUMBER = "n/a"

TABLES = {
    "T": {
        "file": "items.csv",
        "columns": [("id", "BIGINT"), ("name", "text"), ("category", "text"),
                    ("price", "DOUBLE"), ("qty", "BIGINT"), ("d", "DATE"),
                    ("ts", "TIMESTAMP"), ("city", "text")],
        "rows": [
            ["1", "Pen", "office", "1.5", "10", "2024-01-05", "2024-01-05 08:30:00", "Seattle"],
            ["2", "ink", "Office", "12", "3", "2024-02-10", "2024-02-10 17:45:10", "Oslo"],
            ["3", "MUG", "home", "7.25", "4", "2023-11-30", "2023-11-30 23:59:59", "seattle"],
            ["4", "lamp", "home", "30", "1", "2024-02-01", "2024-02-01 00:00:00", "Paris"],
            ["5", "Desk", "home", "120", "", "2015-06-15", "2015-06-15 12:05:07", "OSLO"],
            ["6", "cap", "garden", NOT_A_NUMBER, "2", "", "", "Rome"],
            ["7", "fork", "", "0.1", "5", "2015-12-31", "2015-12-31 06:07:08", ""],
            ["8", "Bowl", "garden", "", "7", "2024-03-01", "", "Paris"],
            ["9", "tray", "home", "19.99", "-3", "2024-02-29", "2024-02-29 13:14:15", "Oslo"],
            ["10", "pen", "office", "0.2", "6", "2015-01-20", "2015-01-20 09:00:30", "Seattle"],
            ["11", "", "garden", "3", "2", "2015-06-15", "2015-06-15 12:05:07", "Rome"],
        ],
    },
    # cats.csv: joined on category (no empty key here, so an empty key of
    # items.csv joins nothing on either side) or on city (one empty city,
    # which meets the empty city of items.csv).
    "C": {
        "file": "cats.csv",
        "columns": [("category", "text"), ("label", "text"), ("rank", "BIGINT"),
                    ("rate", "DOUBLE"), ("city", "text")],
        "rows": [
            ["office", "Office supplies", "1", "0.5", "Oslo"],
            ["home", "Home", "2", "1.25", "Paris"],
            ["garden", "Garden", "3", "", ""],
            ["Office", "Office (caps)", "4", "2", "seattle"],
            ["toys", "Toys", "5", "3", "Rome"],
        ],
    },
}

# Run before every DuckDB statement: NULLs sort as our empty values do (first
# under ASC, last under DESC), and || joins a NULL as the empty text, as ours
# joins an empty value (concat() passes NULLs over).
DUCKDB_SETUP = ("SET default_null_order = 'nulls_first_on_asc_last_on_desc'; "
                "CREATE MACRO \"||\"(a, b) AS concat(a, b)")

NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
SPECIAL_NUMBERS = {"inf": math.inf, "+inf": math.inf, "-inf": -math.inf,
                   "infinity": math.inf, "-infinity": -math.inf,
                   "nan": math.nan, "-nan": math.nan}
DATE_PART_CALL = re.compile(
    r"\b(extract|year|month|day|hour|minute|second|date_part)\s*\(", re.I)
ORDER_BY = re.compile(r"\border\s+by\b", re.I)


def write_tables(directory):
    paths = {}
    for key, table in TABLES.items():
        path = os.path.join(directory, table["file"])
        with open(path, "w", newline="") as out:
            writer = csv.writer(out, lineterminator="\n")
            writer.writerow([name for name, _ in table["columns"]])
            writer.writerows(table["rows"])
        paths[key] = path
    return paths


def unquoted(statement):
    """The statement with its quoted texts blanked out."""
    return re.sub(r"'[^']*'|\"[^\"]*\"", "''", statement)


def top_level(statement):
    """The unquoted statement without anything inside parentheses."""
    text = unquoted(statement)
    while True:
        shorter = re.sub(r"\([^()]*\)", "", text)
        if shorter == text:
            return text
        text = shorter


def duckdb_table(key, path):
    """A sub-query that reads the table as DuckDB should see it: the typed
    columns by TRY_CAST, the text columns as read."""
    items = []
    for name, kind in TABLES[key]["columns"]:
        if kind == "text":
            items.append(name)
        else:
            items.append(f"TRY_CAST({name} AS {kind}) AS {name}")
    return (f"(SELECT {', '.join(items)} FROM read_csv('{path}', header = true, "
            f"delim = ',', quote = '\"', all_varchar = true))")


def run_tavix(tavix, statement, temp):
    env = dict(os.environ, TEMP=temp)
    done = subprocess.run([tavix, "--csv", "--", statement], capture_output=True,
                          env=env, timeout=60)
    if done.returncode != 0:
        return None, (done.stderr or done.stdout).decode(errors="replace").strip()
    return done.stdout.decode(errors="replace"), None


def run_duckdb(peers, statement, out_path):
    body = statement.strip().rstrip(";")
    sql = f"{DUCKDB_SETUP}; COPY ({body}) TO '{out_path}' (HEADER, DELIMITER ',')"
    done = subprocess.run(["node", os.path.join(peers, "duck.mjs"), sql],
                          capture_output=True, cwd=peers, timeout=120)
    if done.returncode != 0:
        text = done.stderr.decode(errors="replace")
        lines = [l.strip() for l in text.splitlines() if "Error" in l]
        return None, (lines[0] if lines else text.strip()[:300])
    with open(out_path, newline="") as f:
        return f.read(), None


def parse_csv(text):
    rows = list(csv.reader(io.StringIO(text)))
    if not rows:
        return [], []
    return rows[0], rows[1:]


def as_number(text):
    low = text.lower()
    if low in SPECIAL_NUMBERS:
        return SPECIAL_NUMBERS[low]
    if NUMBER.fullmatch(text):
        return float(text)
    return None


def numbers_agree(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= 1e-12 * max(abs(a), abs(b)) or abs(a - b) <= 1e-12


class Statement:
    def __init__(self, line_no, text, known=False):
        self.line_no = line_no
        self.text = text
        # A difference decided on purpose: shown, not counted as one found.
        self.known = known
        bare = unquoted(text)
        self.ordered = bool(ORDER_BY.search(top_level(text)))
        self.date_parts = bool(DATE_PART_CALL.search(bare))


# Columns that DuckDB reads with TRY_CAST: where ours shows one of them as
# it is written, a field that is no number is NULL in DuckDB.
TYPED_COLUMNS = {name.lower() for table in TABLES.values()
                 for name, kind in table["columns"] if kind != "text"}


def cell_verdict(statement, label, ours, theirs):
    """None when the cells differ; else the name of the rule that lets them
    agree ('' when they agree as they are). label is our label of the
    column."""
    if ours == theirs:
        return ""
    a, b = as_number(ours), as_number(theirs)
    if a is not None and b is not None and numbers_agree(a, b):
        return "number"
    if theirs == "" and ours == "0" and statement.date_parts:
        return "date part of a non-date"
    if theirs == "" and ours == NOT_A_NUMBER and label.lower() in TYPED_COLUMNS:
        return "field that is no number, as written"
    return None


def row_verdict(statement, labels, ours, theirs):
    if len(ours) != len(theirs):
        return None
    rules = set()
    for label, a, b in zip(labels, ours, theirs):
        verdict = cell_verdict(statement, label, a, b)
        if verdict is None:
            return None
        if verdict:
            rules.add(verdict)
    return rules


def compare(statement, ours_text, theirs_text):
    """(differences, rules): differences is a list of texts, empty when the
    answers agree; rules the decided differences that were applied."""
    our_header, ours = parse_csv(ours_text)
    their_header, theirs = parse_csv(theirs_text)
    problems = []
    rules = set()
    if len(our_header) != len(their_header):
        problems.append(f"{len(our_header)} columns against {len(their_header)}")
        return problems, rules
    if len(ours) != len(theirs):
        problems.append(f"{len(ours)} rows against {len(theirs)}")
    if statement.ordered:
        for i, (a, b) in enumerate(zip(ours, theirs)):
            verdict = row_verdict(statement, our_header, a, b)
            if verdict is None:
                problems.append(f"row {i + 1} differs")
            else:
                rules |= verdict
    else:
        # Rows in any order: match each of ours with one of theirs.
        left = list(range(len(theirs)))
        for i, a in enumerate(ours):
            for j in left:
                verdict = row_verdict(statement, our_header, a, theirs[j])
                if verdict is not None:
                    rules |= verdict
                    left.remove(j)
                    break
            else:
                problems.append(f"row {i + 1} of ours has no match")
        if left and len(ours) == len(theirs):
            problems.append(f"{len(left)} rows of DuckDB have no match")
    return problems, rules


def indent(text, prefix="      "):
    return "\n".join(prefix + line for line in text.rstrip("\n").split("\n"))


def read_statements(path):
    statements = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if line.startswith("! "):
                statements.append(Statement(number, line[2:].strip(), known=True))
            elif line and not line.startswith("#"):
                statements.append(Statement(number, line))
    return statements


def cannot_run(reason):
    print(f"differential: {reason}", file=sys.stderr)
    return 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tavix", default=os.path.join(ROOT, "build", "tools", "tavix"),
                        help="the host program (default: build/tools/tavix)")
    parser.add_argument("--peers", default=os.environ.get("TAVIX_PEERS", "/work/peers"),
                        help="directory of duck.mjs and its node_modules "
                             "(default: $TAVIX_PEERS or /work/peers)")
    parser.add_argument("--statements", default=os.path.join(HERE, "differential.txt"))
    parser.add_argument("--only", help="run only the statements whose text matches "
                                       "this regular expression")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 4)
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="also list the statements that agree, with the "
                             "decided differences each needed")
    args = parser.parse_args()

    if not os.access(args.tavix, os.X_OK):
        return cannot_run(f"no host program at {args.tavix} (build first)")
    if not os.path.isfile(os.path.join(args.peers, "duck.mjs")):
        return cannot_run(f"no duck.mjs in {args.peers} (--peers DIR)")
    if shutil.which("node") is None:
        return cannot_run("node is not on PATH")
    statements = read_statements(args.statements)
    if args.only:
        statements = [s for s in statements if re.search(args.only, s.text)]

    scratch = tempfile.mkdtemp(prefix="tavix-differential-")
    try:
        return check(args, statements, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check(args, statements, scratch):
    paths = write_tables(scratch)
    temp = os.path.join(scratch, "temp")
    os.mkdir(temp)

    def run(index, statement):
        ours_sql = statement.text
        theirs_sql = statement.text
        for key, path in paths.items():
            ours_sql = ours_sql.replace("{" + key + "}", f"'{path}'")
            theirs_sql = theirs_sql.replace(
                "{" + key + "}", duckdb_table(key, path))
        ours = run_tavix(args.tavix, ours_sql, temp)
        theirs = run_duckdb(args.peers, theirs_sql,
                            os.path.join(scratch, f"duckdb-{index}.csv"))
        return ours, theirs

    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        results = list(pool.map(run, range(len(statements)), statements))

    agree = 0
    agree_decided = 0
    decided = {}
    differ = []
    known = []
    for statement, ((ours, our_error), (theirs, their_error)) in zip(statements, results):
        if our_error is not None or their_error is not None:
            who = ("both" if our_error is not None and their_error is not None
                   else "tavix" if our_error is not None else "DuckDB")
            problems, rules = [f"refused by {who}"], set()
        else:
            problems, rules = compare(statement, ours, theirs)
        if not problems:
            agree += 1
            if rules:
                agree_decided += 1
            for rule in rules:
                decided[rule] = decided.get(rule, 0) + 1
            if args.verbose:
                note = f"  (decided: {', '.join(sorted(rules))})" if rules else ""
                print(f"agree  line {statement.line_no}: {statement.text}{note}")
            continue
        if statement.known and not args.verbose:
            known.append(statement)
            continue
        (known if statement.known else differ).append(statement)
        tag = "KNOWN " if statement.known else "DIFFER"
        print(f"{tag} line {statement.line_no}: {statement.text}")
        print(f"    {'; '.join(problems)}")
        print("    tavix:")
        print(indent(ours if our_error is None else our_error))
        print("    DuckDB:")
        print(indent(theirs if their_error is None else their_error))
        print()

    left_over = os.listdir(temp)
    if left_over:
        print(f"tavix left {len(left_over)} files in TEMP: {', '.join(sorted(left_over))}")
    print(f"{len(statements)} statements: {agree} agree ({agree - agree_decided} as "
          f"they are, {agree_decided} up to decided differences), {len(known)} differ as "
          f"decided (marked !; -v shows them), {len(differ)} differ")
    if decided:
        print("decided differences applied: " +
              ", ".join(f"{rule} ({n} statements)" for rule, n in sorted(decided.items())))
    return 1 if differ or left_over else 0


if __name__ == "__main__":
    sys.exit(main())
