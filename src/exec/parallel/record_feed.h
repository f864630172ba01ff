// Records handed to an aggregating executor by a producer of rows rather
// than read from a file: the producer makes each record's fields (views
// valid for one call) and the executor folds them as it folds the records
// of a file it reads itself.
//
// A feed names its columns by a header row given as the text of one CSV
// line, which the executor reads as it reads a file's header. It hands its
// records either all in order on the executor's thread, or range by range
// to the workers of a `ChunkPlan` it cut, each range's records in order on
// that range's worker thread, the ranges together being every record in
// order. A feed is shared by its workers, which only read it; each call
// gets its own sink, and each worker thread its own reader. Whether the
// records go to worker threads is the execution plan's choice
// (exec/plan/execution_plan.h), asked through `planFeed`.
#pragma once

#include "engine/expr/expr_program.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "engine/csv/chunk_reader.h"
#include "exec/parallel/chunk_workers.h"
#include "exec/plan/execution_plan.h"

namespace tavix {

// Takes the records of a feed, one call per record. Belongs to one thread.
class RecordSink {
 public:
  // `fields[0, count)` are valid for this call only.
  [[nodiscard]] virtual Error take(const FieldSlice* fields, size_t count) = 0;

  // `take` for a record with a tag (1 up to the feed's tagCount()): records
  // of one tag hold the same texts in every column the feed says follows
  // the tag, so a sink may reuse what it derived from those columns.
  [[nodiscard]] virtual Error takeTagged(const FieldSlice* fields, size_t count, uint64_t) {
    return take(fields, count);
  }

 protected:
  ~RecordSink() = default;
};

class RecordFeed {
 public:
  // The header row: one CSV line with its LF, which the executor reads as
  // the header of a file.
  virtual std::string_view headerText() const noexcept = 0;

  // The size of what the records are made from, to size the executor's
  // tables by.
  virtual uint64_t inputBytes() const noexcept = 0;

  // The highest tag a record may carry (takeTagged); 0 when none does.
  virtual uint64_t tagCount() const noexcept { return 0; }

  // Whether column `column` holds the same text in all records of one tag.
  virtual bool columnFollowsTag(size_t) const noexcept { return false; }

  // How the statement's names find the columns of the fed records, and
  // each fed column's label: a feed whose columns the statement names by
  // rules of its own (a join's qualified names) binds them itself. Null:
  // the names are read against the header text as a file's are.
  virtual ExprBinder* statementBinder() { return nullptr; }
  virtual std::span<const FieldSlice> columnLabels() const { return {}; }

  // Asks the execution plan how the records go to the executor `executor`
  // of statement shape `shape` with `threads` threads allowed, after
  // measuring what the plan needs of the feed's input, and sets `plan` to
  // its answer. When the plan runs worker threads (`plan.parallel()`), the
  // records are cut into `ranges` for them: one range per thread, or
  // several per thread (ChunkPlan::initShared) when the plan shares them
  // (the executor's answer does not depend on which thread reads which
  // range). Otherwise the records are better fed on one thread (feedAll).
  [[nodiscard]] virtual Error planFeed(const StatementShape& shape, Executor executor,
                                       uint64_t threads, ChunkPlan& ranges,
                                       ExecutionPlan& plan) = 0;

  // Hands every record, in order, to `sink` on the calling thread.
  [[nodiscard]] virtual Error feedAll(RecordSink& sink) = 0;

  // Hands the records of `worker`'s range, in order, to `sink` on the
  // worker's thread, and sets the worker's status (ran over, stopped) as
  // the chunk line loop does. The range is read through `reader`, which
  // the worker's thread keeps from one range to the next.
  [[nodiscard]] virtual Error feedRange(ChunkLineReader& reader, ChunkWorkerBase& worker,
                                        RecordSink& sink) const = 0;

 protected:
  ~RecordFeed() = default;
};

}  // namespace tavix
