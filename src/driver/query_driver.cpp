#include "driver/query_driver.h"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "driver/executor_choice.h"
#include "driver/join_aggregate.h"
#include "engine/csv/record_bound.h"
#include "exec/aggregate/global_aggregate.h"
#include "exec/group/group_by.h"
#include "exec/join/join.h"
#include "exec/scan/scan_executors.h"
#include "platform/temp_files.h"
#include "sql/select_classify.h"
#include "sql/statement_parser.h"

namespace tavix {

namespace {

// Standard input is copied to the spool in rounds of this size.
constexpr size_t kSpoolChunkBytes = 1 << 20;

// Opens the FROM file into `from`, once for the whole call (unless the
// statement reads standard input), and refuses a table that is no regular
// file. A FIFO, socket, device or directory is refused here, before the call
// creates any file, so that nothing waits on it and nothing is left behind;
// every other failure to open (a missing file, say) stays with its table,
// and the executor meets it where it reads that table, in the order it
// always has. The joined tables are only looked at here, not opened: a
// statement may join more tables than a process may hold open, and the
// join opens each once, when it reads it.
Error openTables(const ParsedQuery& query, bool from_stdin, InputFile& from) {
  if (!from_stdin) {
    openInputFile(query.source, from);
    if (from.error == Error::IsDir || from.error == Error::Unseekable) return from.error;
  }
  for (const JoinClause& join : query.joins) TAVIX_TRY(platform::refuseNonRegularPath(join.table));
  return Error::ok;
}

// Copies standard input into a nameless spool file and rewinds it. A
// record longer than the bound stops the copy with StreamTooLong: an endless
// line must not fill the disk.
Error spoolStandardInput(platform::OwnedFile& spool, char delimiter) {
  platform::File created;
  TAVIX_TRY(createTempFile("stdin_spool", created));
  spool.reset(created);
  // A duplicate of standard input: closing it leaves the process's own.
  platform::OwnedFile input;
  TAVIX_TRY(platform::standardInput(input));
  std::unique_ptr<char[]> buffer(new char[kSpoolChunkBytes]);
  RecordLengthWatch records;
  records.delimiter = delimiter;
  for (;;) {
    size_t got = 0;
    TAVIX_TRY(platform::readSome(input.get(), buffer.get(), kSpoolChunkBytes, got));
    if (got == 0) break;
    TAVIX_TRY(watchRecordLengths(records, buffer.get(), got));
    TAVIX_TRY(platform::writeAll(spool.get(), buffer.get(), got));
  }
  TAVIX_TRY(finishRecordLengths(records));
  return platform::seekTo(spool.get(), 0);
}

// Answers SELECT DISTINCT over plain columns as a GROUP BY over the select
// items' expressions (aliases removed, same order); the select items
// themselves, aliases included, stay as written.
Error runDistinctAsGroupBy(ParsedQuery& query, const ResultFile& result,
                           const QueryOptions& options, const InputFile& input) {
  std::vector<NodeId> keys;
  keys.reserve(query.items.size());
  for (const SelectItem& item : query.items) keys.push_back(item.expr);
  std::swap(query.group_keys, keys);
  query.distinct = false;
  Error e = runGroupByQuery(query, result, options, input);
  std::swap(query.group_keys, keys);
  query.distinct = true;
  return e;
}

// Asks the plan again with the size of the FROM file, measured when it was
// opened, and runs the scan executor it names.
Error runScanExecutor(const ParsedQuery& query, const StatementShape& shape, const InputFile& input,
                      const ResultFile& result, const QueryOptions& options) {
  TAVIX_TRY(input.error);
  InputFacts facts;
  facts.measured = true;
  facts.bytes = input.size;
  switch (planExecution(shape, facts, threadsAllowed(options.thread_count)).executor) {
    case Executor::parallel_expr:
      notePath(options.trace, PathStep::scan_parallel_expr);
      return runParallelExprQuery(query, input, result, options);
    case Executor::parallel_scan:
      notePath(options.trace, PathStep::scan_parallel);
      return runParallelScanQuery(query, input, result, options);
    case Executor::large_file:
      notePath(options.trace, PathStep::scan_large_file);
      return runLargeFileQuery(query, input, result, options);
    default:
      notePath(options.trace, PathStep::scan_streaming);
      return runStreamingQuery(query, input, result, options);
  }
}

Error runStdinExecutor(ParsedQuery& query, Executor executor, const ResultFile& result,
                       const QueryOptions& options) {
  platform::OwnedFile spool;
  TAVIX_TRY(spoolStandardInput(spool, options.delimiter));
  notePath(options.trace, PathStep::stdin_spool);
  InputFile input;
  borrowInputFile(spool.get(), input);
  switch (executor) {
    case Executor::stdin_group_by: return runGroupByQuery(query, result, options, input);
    case Executor::stdin_global_aggregate:
      return runGlobalAggregateQuery(query, result, options, input);
    case Executor::stdin_sorted:
      notePath(options.trace, PathStep::scan_streaming);
      return runStreamingQuery(query, input, result, options);
    case Executor::stdin_distinct_rewrite:
      return runDistinctAsGroupBy(query, result, options, input);
    default: return Error::MixedAggregateAndNonAggregateSelect;
  }
}

Error runChosenExecutor(ParsedQuery& query, const StatementShape& shape, const InputFile& from,
                        const ResultFile& result, const QueryOptions& options) {
  const Executor executor =
      planExecution(shape, InputFacts{}, threadsAllowed(options.thread_count)).executor;
  switch (executor) {
    case Executor::stdin_group_by:
    case Executor::stdin_global_aggregate:
    case Executor::stdin_sorted:
    case Executor::stdin_distinct_rewrite:
      return runStdinExecutor(query, executor, result, options);
    case Executor::refuse_mixed:
      // Over standard input the refusal comes after the input is spooled.
      if (shape.from_stdin) return runStdinExecutor(query, executor, result, options);
      return Error::MixedAggregateAndNonAggregateSelect;
    case Executor::refuse_stdin_join: return Error::Unsupported;
    case Executor::stdin_scan:
      notePath(options.trace, PathStep::scan_stdin);
      return runStdinQuery(query, result, options);
    case Executor::join_aggregate: return runJoinFeedingAggregates(query, from, result, options);
    case Executor::join: return runJoinQuery(query, from, result, options);
    case Executor::group_by: return runGroupByQuery(query, result, options, from);
    case Executor::global_aggregate: return runGlobalAggregateQuery(query, result, options, from);
    case Executor::distinct_rewrite: return runDistinctAsGroupBy(query, result, options, from);
    case Executor::streaming:
    case Executor::large_file:
    case Executor::parallel_scan:
    case Executor::parallel_expr: return runScanExecutor(query, shape, from, result, options);
  }
  return Error::Unexpected;
}

// Parses `sql` into `query`, describes its shape under `options` and opens
// the FROM file into `from` (which stays open until the call ends), with
// the refusals that come before the result file is made: a sub-query, a
// table that is no regular file. Clears the options' trace first.
Error prepareStatement(std::string_view sql, const QueryOptions& options, ParsedQuery& query,
                       StatementShape& shape, InputFile& from) {
  if (options.trace != nullptr) options.trace->clear();
  TAVIX_TRY(parseQuery(sql, query));
  shape = describeStatement(query, options);
  return openTables(query, shape.from_stdin, from);
}

// Runs the executor the plan names for the statement.
Error answerStatement(ParsedQuery& query, const StatementShape& shape, const InputFile& from,
                      const ResultFile& result, const QueryOptions& options) {
  return runChosenExecutor(query, shape, from, result, options);
}

}  // namespace

Error runQuery(std::string_view sql, OutputFormat format, ReturnedText& out, PathTrace* trace) {
  QueryOptions options;
  options.output_format = format;
  options.trace = trace;
  ParsedQuery query;
  StatementShape shape;
  InputFile from;
  TAVIX_TRY(prepareStatement(sql, options, query, shape, from));
  // The result file has no name: it goes when its handle is closed, on
  // every way out of the call.
  platform::File created;
  TAVIX_TRY(createResultFile(created));
  const platform::OwnedFile result_file(created);
  TAVIX_TRY(answerStatement(query, shape, from, ResultFile{result_file.get()}, options));
  return readResultFile(result_file.get(), out);
}

Error writeQueryAnswer(std::string_view sql, const QueryOptions& options, const ResultFile& result) {
  ParsedQuery query;
  StatementShape shape;
  InputFile from;
  TAVIX_TRY(prepareStatement(sql, options, query, shape, from));
  return answerStatement(query, shape, from, result, options);
}

void queryWorkerMain(void* raw) noexcept {
  auto* job = static_cast<QueryJob*>(raw);
  // The worker threads of every pass of this query, ended before it returns.
  platform::WorkerCrewScope crew;
  ReturnedText text;
  Error e;
  try {
    e = runQuery(std::string_view(job->sql_text, job->sql_len), job->output_format, text,
                 job->trace);
  } catch (const std::bad_alloc&) {
    e = Error::OutOfMemory;
  } catch (...) {
    e = Error::Unexpected;
  }
  if (e == Error::ok) {
    job->result = text.text;
    job->error = 0;
  } else {
    job->result = nullptr;
    job->error = static_cast<uint16_t>(e);
  }
}

}  // namespace tavix
