// The join's probe over a large FROM file with worker threads, on the
// worker skeleton of exec/parallel (chunk_workers.h).
//
// The FROM body is cut into record-aligned blocks, several per thread,
// which the threads take one after the other. A thread reads each block it
// takes by positioned reads through the FROM table's own descriptor, probes
// every record through the shared, read-only plan exactly as the sequential
// loop does (`probeJoinLine`: the same lines, the same field limit, the same
// empty-line rule), and appends the joined rows as CSV to a nameless
// scratch file of its own, which it keeps with its writer and its probe
// buffers from one block to the next. The skeleton's in-order commit copies
// each block's rows from its thread's file to the end of the result file
// (an in-kernel copy), in block order, as soon as that block and every
// block before it are done: the rows leave in FROM order while later blocks
// are still probed, and the answer is the sequential loop's byte for byte.
// When a block turns out to start inside a record (its cut at a line end
// fell inside a quoted field), the result file is emptied after the header
// row and the blocks, cut exactly, are probed again.
//
// Only a statement whose rows leave as they are found can be probed so: CSV
// output, a header row, and no OFFSET, LIMIT, DISTINCT or ORDER BY (the
// execution plan decides); everything else is the sequential loop's.
//
// The scratch files and the result file together hold at most about twice
// the answer's bound: the workers charge every byte they write to one
// budget, which holds the header row too; once it passes, no worker writes
// and no block is copied, the workers only cut the rest of their records (a
// failing record still fails the statement), and the statement fails with
// FileTooBig.
//
// Runs on the executor's thread; the workers only read the plan and the
// FROM descriptor, and each writes only its own scratch file and buffers;
// the commits, one at a time, alone write the result file.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "engine/output/result_writer.h"
#include "exec/executor.h"
#include "exec/join/join_plan.h"
#include "exec/plan/execution_plan.h"
#include "platform/platform.h"

namespace tavix {

struct ParallelJoinInput {
  const JoinPlan* plan = nullptr;
  const QueryOptions* options = nullptr;
  platform::File from_file;  // the FROM table, read by positioned reads
  uint64_t from_size = 0;    // its size at open: the ranges end there
  uint64_t data_start = 0;   // the first byte after its header record (csv_input.h)
  size_t workers = 0;        // the plan's worker threads, 2 or more
  // The writer on the result file, with the header row (if any) buffered
  // and no row written yet.
  ResultWriter* writer = nullptr;
  platform::File output;  // the result file the writer writes
  // The bound of the answer: the header row and every joined row.
  uint64_t answer_limit = kMaxResultBytes;
};

// Probes the FROM table with `input.workers` worker threads (the execution
// plan's choice: a large FROM file whose body can be cut) and writes the
// answer. The statement's errors are those of the sequential loop, the
// first in FROM file order; also those of creating, writing and reading the
// workers' scratch files, and of starting a worker.
[[nodiscard]] Error runParallelJoinProbe(const ParallelJoinInput& input);

}  // namespace tavix
