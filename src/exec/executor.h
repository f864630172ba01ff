// The records every executor receives from the query driver.
//
// The driver builds one `QueryOptions` per call and passes it, with the
// parsed query and the `ResultFile`, to exactly one executor. The executor
// contract:
//   1. the parsed query and the options are only read;
//   2. on success the result file holds the complete answer and nothing else;
//   3. handles it is given (the result file, the input file) are never
//      closed by the executor;
//   4. on failure the result file may hold a partial answer, which the driver
//      discards; the error code passes up unchanged;
//   5. everything else it acquired (readers, threads, memory) is
//      released before it returns.
#pragma once

#include <cstdint>

#include "engine/csv/csv_header.h"
#include "engine/csv/csv_input.h"
#include "engine/output/answer_budget.h"
#include "engine/output/output_format.h"
#include "exec/plan/path_trace.h"
#include "platform/platform.h"

namespace tavix {

// kMaxResultBytes (engine/output/answer_budget.h) bounds the answer the
// driver reads back; executors stop writing, and stop holding rows, once the
// answer is sure to pass `QueryOptions::max_answer_bytes`, which is that
// bound (tests of the bound set a smaller one).

struct QueryOptions {
  uint64_t thread_count = 0;  // 0: one worker per processor
  bool omit_header = false;   // no header row in the output
  char delimiter = ',';       // input and CSV output delimiter
  OutputFormat output_format = OutputFormat::csv;
  bool no_header_row = false;  // input has no header row; columns c1, c2, ...
  bool strict = false;  // a non-number under a numeric WHERE fails the query
  uint64_t max_answer_bytes = kMaxResultBytes;  // a larger answer fails with FileTooBig
  // Where the driver and the executors note the paths they take (null: the
  // query is not traced); written on the query's thread only.
  PathTrace* trace = nullptr;

  CsvLayout csvLayout() const { return CsvLayout{delimiter, no_header_row}; }
};

// The open handle of the query's result file.
struct ResultFile {
  platform::File handle;
};

// The input of an executor over a file is an `InputFile` (engine/csv/
// csv_input.h): the FROM file, opened and measured once by the driver, or
// the standard-input spool once standard input has been copied to it. An
// open failure it keeps is met where the executor reads it.

}  // namespace tavix
