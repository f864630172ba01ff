#include "exec/join/join.h"

#include <memory>

#include "engine/csv/csv_file_reader.h"
#include "engine/output/result_writer.h"
#include "exec/join/join_probe.h"
#include "exec/join/parallel_join.h"
#include "exec/plan/statement_shape.h"
#include "exec/rows/row_tail.h"
#include "platform/platform.h"

namespace tavix {
namespace {

Error runJoin(const ParsedQuery& query, const InputFile& from_file, const ResultFile& output,
              const QueryOptions& options) {
  // The FROM table's records are read after the planning. It, the writer
  // (a 1 MiB buffer) and the record cutter (256 slots) live on the heap
  // rather than in the frame.
  auto from = std::make_unique<JoinTable>();
  TAVIX_TRY(openJoinTable(from_file, options, *from));

  auto plan = std::make_unique<JoinPlan>();
  JoinPlanRequest request;
  request.query = &query;
  request.options = &options;
  request.from_header = &from->input.header;
  TAVIX_TRY(buildJoinPlan(request, *plan));

  const uint64_t answer_limit = options.max_answer_bytes;
  auto writer = std::make_unique<ResultWriter>();
  initResultWriter(*writer, output.handle, options.output_format, options.delimiter);
  limitResultWriter(*writer, answer_limit);
  TAVIX_TRY(setResultColumns(*writer, plan->output_names, options.omit_header));

  // Rows that leave as they are found, in CSV, are probed by worker threads
  // over a large FROM file when the execution plan says so.
  const CsvInput& from_input = from->input;
  const ExecutionPlan exec_plan = planExecution(
      describeClauses(query, options),
      measuredInputFacts(Executor::join, from_input.size, from_input.header.data_start),
      threadsAllowed(options.thread_count));
  if (exec_plan.parallel()) {
    notePath(options.trace, PathStep::join_parallel);
    ParallelJoinInput input;
    input.plan = plan.get();
    input.options = &options;
    input.from_file = from_input.handle;
    input.from_size = from_input.size;
    input.data_start = from_input.header.data_start;
    input.workers = exec_plan.workers;
    input.writer = writer.get();
    input.output = output.handle;
    input.answer_limit = answer_limit;
    return runParallelJoinProbe(input);
  }
  notePath(options.trace, PathStep::join_one_thread);

  JoinProbeContext context;
  context.plan = plan.get();
  context.output_row.resize(plan->selected_columns.size());
  context.writer = writer.get();
  context.delimiter = options.delimiter;
  context.max_value_bytes = answer_limit;
  RowTail& tail = context.tail;
  tail.start(query, /*periodic_flush=*/true);
  if (!plan->order_keys.empty())
    TAVIX_TRY(tail.orderBy(options, plan->output_names, plan->order_keys));

  std::vector<FieldSlice> row(plan->columnCount());
  auto fields = std::make_unique<RecordFields>();
  ArenaAllocator scratch;
  Error e = Error::ok;
  while (e == Error::ok) {
    FieldSlice line;
    bool ended = false;
    TAVIX_TRY(readNextCsvRecordLine(from->reader, line, ended));
    if (ended) break;
    // An empty line (nothing, or only a CR, before its LF) holds no record.
    if (line.empty()) continue;
    e = dropRowsPastBound(probeJoinLine(line, *fields, scratch, row.data(), context), context);
    if (tail.overBound()) context.rows_dropped = true;
  }
  if (e != Error::LimitReached) TAVIX_TRY(e);
  if (context.rows_dropped) return Error::FileTooBig;
  return tail.finish(*writer);
}

}  // namespace

Error runJoinQuery(const ParsedQuery& query, const InputFile& from, const ResultFile& output,
                   const QueryOptions& options) {
  return runJoin(query, from, output, options);
}

}  // namespace tavix
