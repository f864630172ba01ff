// The query driver: one statement from text to result text.
//
// `queryWorkerMain` is the body of the worker thread that every query call
// starts (src/api). It parses the statement, creates the result file,
// chooses exactly one executor, lets it write the complete answer into the
// result file, reads the file back and deletes it. Everything it creates
// (result file, input handle, standard-input spool) is released on every path
// out of the call. It runs on the per-call worker thread and shares nothing
// with other calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "exec/executor.h"
#include "driver/result_text.h"

namespace tavix {

// One query call's request and outcome; lives on the caller's stack.
struct QueryJob {
  const char* sql_text = nullptr;  // not owned, not copied
  uint64_t sql_len = 0;
  OutputFormat output_format = OutputFormat::csv;
  char* result = nullptr;  // set when `error` is 0: a returned text block
  uint16_t error = 0;
  // Where the query notes the paths it takes; null: not traced. Cleared
  // first, written by the query thread, read once the call has returned.
  PathTrace* trace = nullptr;
};

// Thread body: runs the driver for the QueryJob at `job`.
void queryWorkerMain(void* job) noexcept;

// The driver steps on the calling thread. On success `out` holds the result
// text in a returned text block. The paths taken are noted in `trace` when
// it is not null.
[[nodiscard]] Error runQuery(std::string_view sql, OutputFormat format, ReturnedText& out,
                             PathTrace* trace = nullptr);

// The driver steps up to the answer: `sql` parsed, its executor chosen and
// run under `options` (the format, the thread count, the answer's bound and
// the trace), the answer written into `result`, which is neither read back
// nor closed. `runQuery` is these steps under the options of an exported
// call; tests call this one to run every executor under options the
// exported functions never change, a small answer bound among them.
[[nodiscard]] Error writeQueryAnswer(std::string_view sql, const QueryOptions& options,
                                     const ResultFile& result);

}  // namespace tavix
