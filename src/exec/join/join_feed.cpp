/*
 * Implements the join's record feed: `open` reads the FROM table and plans the join in fed mode,
 * and `feedColumns` then maps combined columns to fed slots and builds the labels, binder and
 * header text. Feeding streams each non-empty FROM line through `probeJoinLine` into a
 * `WatchedSink`. This runs either in FROM order on the calling thread (`feedAll`, `probeAll`) or
 * per chunk range on workers (`feedRange`). Every feeding path notes its failure in two atomics,
 * so `failedOnItsOwn` can tell a join error from a sink error. `feedColumns` must run after `open`
 * and before anything reads the binder, labels or header.
 */
#include "exec/join/join_feed.h"

#include <memory>
#include <vector>

#include "engine/csv/csv_file_reader.h"
#include "engine/csv/field_access.h"
#include "engine/output/result_writer.h"
#include "engine/output/text_buffer.h"
#include "exec/join/join_probe.h"
#include "exec/join/parallel_join.h"
#include "sql/statement_parser.h"

namespace tavix {
namespace {

// The executor's sink, watched: whether one of its calls failed.
class WatchedSink final : public RecordSink {
 public:
  explicit WatchedSink(RecordSink& sink) noexcept : sink_(sink) {}

  Error take(const FieldSlice* fields, size_t count) override {
    return watch(sink_.take(fields, count));
  }
  Error takeTagged(const FieldSlice* fields, size_t count, uint64_t tag) override {
    return watch(sink_.takeTagged(fields, count, tag));
  }
  bool failed() const noexcept { return failed_; }

 private:
  // Passes the error on unchanged and only records that it happened. This lets a probe tell a sink
  // failure from its own reading or probing failure.
  Error watch(Error e) noexcept {
    if (e != Error::ok) failed_ = true;
    return e;
  }

  RecordSink& sink_;
  bool failed_ = false;
};

// The probe state of one loop over FROM records: its context (output row,
// the watched sink), the combined row, the record cutter (256 slots, on the
// heap) and the scratch arena.
struct FeedProbe {
  // `context.sink` holds the address of this object's own `sink` member, so a FeedProbe is used in
  // place and never copied or moved.
  FeedProbe(const JoinPlan& plan, char delimiter, RecordSink& to)
      : sink(to), row(plan.columnCount()), fields(std::make_unique<RecordFields>()) {
    context.plan = &plan;
    context.output_row.resize(plan.selected_columns.size());
    context.sink = &sink;
    context.delimiter = delimiter;
  }

  WatchedSink sink;
  JoinProbeContext context;
  std::vector<FieldSlice> row;
  std::unique_ptr<RecordFields> fields;
  ArenaAllocator scratch;
};

}  // namespace

// The FROM header must be read before planning, because the plan request points at
// `from_->input.header`.
Error JoinRecordFeed::open(const ParsedQuery& query, const InputFile& from,
                           const QueryOptions& options) {
  query_ = &query;
  options_ = &options;
  from_ = std::make_unique<JoinTable>();
  TAVIX_TRY(openJoinTable(from, options, *from_));
  plan_ = std::make_unique<JoinPlan>();
  JoinPlanRequest request;
  request.query = &query;
  request.options = &options;
  request.from_header = &from_->input.header;
  request.fed = true;
  return buildJoinPlan(request, *plan_);
}

namespace {

// The statement's names among the fed columns: the join's reference rules
// give a combined column, whose place among the fed columns is the slot.
class FedColumnBinder final : public ExprBinder {
 public:
  FedColumnBinder(const JoinPlan& plan, std::vector<uint64_t> fed_of)
      : join_(plan), fed_of_(std::move(fed_of)) {}

  Error bindColumn(const SyntaxTree& tree, NodeId id, uint64_t& slot) override {
    uint64_t column = 0;
    TAVIX_TRY(join_.bindColumn(tree, id, column));
    return fedSlot(column, slot);
  }

  Error bindWrittenName(const SyntaxTree& tree, NodeId id, bool& bound, uint64_t& slot) override {
    uint64_t column = 0;
    TAVIX_TRY(join_.bindWrittenName(tree, id, bound, column));
    if (bound) TAVIX_TRY(fedSlot(column, slot));
    return Error::ok;
  }

 private:
  Error fedSlot(uint64_t column, uint64_t& slot) const {
    // A combined column that the statement selects nowhere holds UINT64_MAX, so naming it fails
    // with ColumnNotFound: the statement can only reach fed columns.
    if (column >= fed_of_.size() || fed_of_[column] == UINT64_MAX) return Error::ColumnNotFound;
    slot = fed_of_[column];
    return Error::ok;
  }

  JoinColumnBinder join_;
  std::vector<uint64_t> fed_of_;  // per combined column: its fed column, or UINT64_MAX
};

}  // namespace

Error JoinRecordFeed::feedColumns(std::vector<FedColumn> columns) {
  TAVIX_TRY(planFedColumns(*query_, std::move(columns), *plan_));
  std::vector<uint64_t> fed_of(plan_->columnCount(), UINT64_MAX);
  labels_.clear();
  // When a combined column is selected twice, the first fed index wins; labels still get one entry
  // per selected column. For example, selected {3, 1, 3} gives fed_of[3] = 0, fed_of[1] = 1, and
  // three labels.
  for (size_t i = 0; i < plan_->selected_columns.size(); ++i) {
    const uint64_t column = plan_->selected_columns[i];
    if (fed_of[column] == UINT64_MAX) fed_of[column] = i;
    labels_.push_back(plan_->combined_labels[column]);
  }
  binder_ = std::make_unique<FedColumnBinder>(*plan_, std::move(fed_of));
  TextBuffer text;
  // The header is the output names as one CSV record, ended by a newline.
  TAVIX_TRY(appendCsvRecord(text, plan_->output_names, options_->delimiter));
  header_text_.assign(text.view());
  header_text_ += '\n';
  return Error::ok;
}

Error JoinRecordFeed::probeAll() {
  // A reader of its own, from the first record after the header: the
  // feed's may have stopped anywhere.
  auto reader = std::make_unique<CsvFileReader>();
  const CsvInput& from = from_->input;
  TAVIX_TRY(initCsvFileReader(*reader, from.handle, from.header.data_start, from.size));
  reader->delimiter = options_->delimiter;
  // Discards every joined row, so the only result is an error from reading or probing.
  class DroppingSink final : public RecordSink {
   public:
    Error take(const FieldSlice*, size_t) override { return Error::ok; }
  } sink;
  return feedRecordsOf(*reader, sink);
}

uint64_t JoinRecordFeed::tagCount() const noexcept {
  // Tags exist only for a single join, numbered over that key map's rows; with more joins the
  // count is 0.
  return plan_->joinCount() == 1 ? plan_->key_maps[0].rowCount() : 0;
}

bool JoinRecordFeed::columnFollowsTag(size_t column) const noexcept {
  // Selected combined columns at or past the FROM column count come from the joined table.
  return plan_->joinCount() == 1 && column < plan_->selected_columns.size() &&
         plan_->selected_columns[column] >= plan_->fromColumnCount();
}

Error JoinRecordFeed::planFeed(const StatementShape& shape, Executor executor, uint64_t threads,
                              ChunkPlan& ranges, ExecutionPlan& plan) {
  const QueryOptions& options = *options_;
  // The plan keeps a FROM file without a header row on the calling thread.
  StatementShape fed_shape = shape;
  // The header flag comes from the options, not the shape, so a FROM file without a header row
  // stays on the calling thread.
  fed_shape.header_row = !options.no_header_row;
  const CsvInput& from = from_->input;
  InputFacts facts = measuredInputFacts(executor, from.size, from.header.data_start);
  facts.fed = true;
  plan = planExecution(fed_shape, facts, threads);
  if (!plan.parallel()) return Error::ok;
  // The plan picks whether workers draw ranges from one shared pool or get fixed ranges each.
  if (plan.ranges == RangeSharing::shared)
    return ranges.initShared(from.handle, from.size, from.header.data_start, plan.workers,
                             options.delimiter);
  return ranges.init(from.handle, from.size, from.header.data_start, plan.workers,
                     options.delimiter);
}

void JoinRecordFeed::noteFailure(Error e, bool sink_failed) const noexcept {
  // A sink failure only sets its flag; the executor owns that error.
  if (sink_failed) {
    sink_failed_.store(true, std::memory_order_relaxed);
    return;
  }
  uint32_t none = 0;
  const uint32_t code = static_cast<uint32_t>(e);
  // A failed exchange leaves the current value in `none`. If it differs from `code` (another
  // error, or kMixedErrors already), the result is mixed. Example: FileTooBig, then OutOfMemory,
  // gives kMixedErrors, and a later FileTooBig keeps it.
  if (!own_error_.compare_exchange_strong(none, code, std::memory_order_relaxed) && none != code)
    own_error_.store(kMixedErrors, std::memory_order_relaxed);
}

bool JoinRecordFeed::failedOnItsOwn(Error e) const noexcept {
  // Relaxed loads are enough because this is read only after the feeding calls have ended. A value
  // of 0 or kMixedErrors never equals `e`.
  return e != Error::ok && !sink_failed_.load(std::memory_order_relaxed) &&
         own_error_.load(std::memory_order_relaxed) == static_cast<uint32_t>(e);
}

// Uses the reader opened with the table, continuing from wherever it stands.
Error JoinRecordFeed::feedAll(RecordSink& sink) { return feedRecordsOf(from_->reader, sink); }

Error JoinRecordFeed::feedRecordsOf(CsvFileReader& reader, RecordSink& sink) const {
  FeedProbe probe(*plan_, options_->delimiter, sink);
  const auto feed = [&]() -> Error {
    for (;;) {
      FieldSlice line;
      bool ended = false;
      TAVIX_TRY(readNextCsvRecordLine(reader, line, ended));
      if (ended) return Error::ok;
      // An empty line (nothing, or only a CR, before its LF) holds no record.
      if (line.empty()) continue;
      TAVIX_TRY(probeJoinLine(line, *probe.fields, probe.scratch, probe.row.data(), probe.context));
    }
  };
  // The lambda's many early returns all come back here, so every failure is noted once.
  const Error e = feed();
  if (e != Error::ok) noteFailure(e, probe.sink.failed());
  return e;
}

Error JoinRecordFeed::feedRange(ChunkLineReader& reader, ChunkWorkerBase& worker,
                                RecordSink& sink) const {
  FeedProbe probe(*plan_, options_->delimiter, sink);
  const Error e =
      forEachChunkLine(reader, from_->input.handle, options_->delimiter, worker,
                       [&](FieldSlice line, bool quote_free, uint64_t, bool&) -> Error {
                         return probeJoinLine(line, quote_free, *probe.fields, probe.scratch,
                                              probe.row.data(), probe.context);
                       });
  if (e != Error::ok) noteFailure(e, probe.sink.failed());
  return e;
}

}  // namespace tavix
