#!/bin/sh
# Differential check: runs the statements of scripts/differential.txt through
# tavix and through DuckDB over the same small CSV files, and reports where
# the answers differ beyond the decided differences listed at the top of that
# file. Run it by hand after a build (it is no ctest: DuckDB is not part of a
# fresh machine). It needs python3, node and a directory that holds duck.mjs
# with the DuckDB node package installed beside it:
#
#   sh scripts/differential.sh                      # build/tools/tavix, /work/peers
#   sh scripts/differential.sh -v                   # also list what agrees
#   sh scripts/differential.sh --only 'JOIN'        # the statements that match
#   TAVIX_PEERS=DIR sh scripts/differential.sh --tavix other/build/tools/tavix
#
# The tables are written into a scratch directory that is removed at the end.
# Exit status: 0 when every statement agrees, 1 when some differ, 2 when the
# check cannot run.
set -eu
exec python3 "$(dirname "$0")/differential.py" "$@"
