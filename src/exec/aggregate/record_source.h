// Where an aggregating executor's records come from: its file (a CSV file
// or the standard-input spool, read by the rule of aggregate_records.h) or
// a feed (exec/parallel/record_feed.h, the joined rows of a join). Both are
// record sources of one shape, which the executors' scans take as a
// template parameter, so each executor writes its scan once:
//
//   plan(shape, executor, threads, ranges, plan)
//       asks the execution plan how the records go to `executor` and, when
//       the plan runs worker threads, cuts `ranges` for them;
//   feedAll(sink)
//       hands every record, in order, to `sink` on the calling thread;
//   Thread
//       what one worker thread keeps from one range to the next (its
//       reader, its record cut), made on that thread from the source;
//   feedRange(thread, worker, sink)
//       hands the records of the worker's range, in order, to `sink` on the
//       worker's thread and sets the worker's status as the chunk line loop
//       does;
//   tagCount(), columnFollowsTag(column)
//       as RecordFeed's (a file's records carry no tag).
//
// A sink is a `final` RecordSink passed by its own type: the file source
// calls its `take` by that type, which the compiler calls directly and
// inlines into the loop over the file's records; a feed, which makes each
// record by probing a join, calls it through RecordSink.
//
// A source belongs to the executor's thread; its workers only read it,
// each through the `Thread` of its own thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "engine/csv/chunk_reader.h"
#include "engine/expr/row_filter.h"
#include "exec/aggregate/aggregate_input.h"
#include "exec/aggregate/aggregate_records.h"
#include "exec/parallel/chunk_workers.h"
#include "exec/parallel/record_feed.h"
#include "exec/plan/execution_plan.h"

namespace tavix {

// The records of an opened file input that pass `filter`, each cut to its
// first `span` fields (aggregateFieldSpan).
class FileRecordSource {
 public:
  static constexpr bool kFile = true;

  // `input`, `filter` must outlive the source.
  FileRecordSource(const AggregateInput& input, char delimiter, size_t span,
                   const RowFilter& filter) noexcept
      : input_(input), filter_(filter), span_(span), delimiter_(delimiter) {}

  // Asks the plan with what is measured of the file (aggregateInputFacts)
  // and cuts the body into `ranges` as the plan says (shared ranges or one
  // per thread). Returns OutOfMemory or the read error of a cut.
  [[nodiscard]] Error plan(const StatementShape& shape, Executor executor, uint64_t threads,
                           ChunkPlan& ranges, ExecutionPlan& plan);

  uint64_t tagCount() const noexcept { return 0; }
  bool columnFollowsTag(size_t) const noexcept { return false; }

  // One worker thread's reader and record cut (4 KiB of slots: keep it off
  // small stacks).
  struct Thread {
    explicit Thread(const FileRecordSource& source) noexcept
        : cut(source.delimiter_, source.span_, source.filter_) {}

    ChunkLineReader reader;
    AggregateRecordCut cut;
  };

  // Reads the body by positioned reads on the calling thread.
  template <typename Sink>
  [[nodiscard]] Error feedAll(Sink& sink) const {
    return forEachInputAggregateRecord(input_, delimiter_, span_, filter_,
                                       [&](const AggregateRecord& record) {
                                         return sink.take(record.fields, record.count);
                                       });
  }

  // Reads the worker's range by positioned reads.
  template <typename Sink>
  [[nodiscard]] Error feedRange(Thread& thread, ChunkWorkerBase& worker, Sink& sink) const {
    AggregateRecordCut& cut = thread.cut;
    return forEachChunkLine(thread.reader, input_.handle, delimiter_, worker,
                            [&](FieldSlice line, bool quote_free, uint64_t, bool&) -> Error {
                              bool pass = false;
                              TAVIX_TRY(cut.read(line, quote_free, pass));
                              if (!pass) return Error::ok;
                              const AggregateRecord record = cut.record();
                              return sink.take(record.fields, record.count);
                            });
  }

 private:
  const AggregateInput& input_;
  const RowFilter& filter_;
  size_t span_;
  char delimiter_;
};

// The records of a feed, their WHERE applied by the feed.
class FedRecordSource {
 public:
  static constexpr bool kFile = false;

  // `feed` must outlive the source.
  explicit FedRecordSource(RecordFeed& feed) noexcept : feed_(feed) {}

  // RecordFeed::planFeed.
  [[nodiscard]] Error plan(const StatementShape& shape, Executor executor, uint64_t threads,
                           ChunkPlan& ranges, ExecutionPlan& plan) {
    return feed_.planFeed(shape, executor, threads, ranges, plan);
  }

  uint64_t tagCount() const noexcept { return feed_.tagCount(); }
  bool columnFollowsTag(size_t column) const noexcept { return feed_.columnFollowsTag(column); }

  // One worker thread's reader of the feed's ranges.
  struct Thread {
    explicit Thread(const FedRecordSource&) noexcept {}

    ChunkLineReader reader;
  };

  template <typename Sink>
  [[nodiscard]] Error feedAll(Sink& sink) const {
    return feed_.feedAll(sink);
  }

  template <typename Sink>
  [[nodiscard]] Error feedRange(Thread& thread, ChunkWorkerBase& worker, Sink& sink) const {
    return feed_.feedRange(thread.reader, worker, sink);
  }

 private:
  RecordFeed& feed_;
};

}  // namespace tavix
