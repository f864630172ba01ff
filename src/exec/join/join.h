// The join executor: the FROM table hash-joined with every INNER JOIN table.
//
// Every joined table is read whole, once, into a key map (exec/join/
// join_plan.h); the FROM table is then streamed through the buffered reader
// and each record probed through the maps, one join level after the other
// (exec/join/join_probe.h); an empty line (nothing, or only a CR) holds no
// record, on either side. Rows leave in FROM file order, and for one FROM
// record in nested order: the first join's build rows outermost, each in its
// table's file order. WHERE is tested on complete combined rows; DISTINCT
// and ORDER BY use the scan pipeline's row set and sorter; OFFSET and LIMIT
// count rows that passed, and LIMIT ends the reading early when nothing is
// sorted.
//
// A statement whose rows leave as they are found, in CSV, over a large FROM
// file is probed by worker threads instead, as the execution plan says,
// with the same answer (exec/join/parallel_join.h).
//
// Runs on the query thread and keeps the executor contract of
// exec/executor.h; the plan, readers and maps are released on every exit.
#pragma once

#include "common/error.h"
#include "exec/executor.h"
#include "exec/join/join_plan.h"
#include "sql/parsed_query.h"

namespace tavix {

// Reads the FROM table `from` (opened by the driver, never closed here) and
// every join table (opened here), joins them on the ON columns, applies
// WHERE, DISTINCT, ORDER BY, OFFSET and LIMIT and writes the joined rows
// (header unless omitted) into `output` from its current position; `output`
// is not closed. Select items are what a one-file select list holds, over
// the names of join_plan.h.
[[nodiscard]] Error runJoinQuery(const ParsedQuery& query, const InputFile& from,
                                 const ResultFile& output, const QueryOptions& options);

}  // namespace tavix
