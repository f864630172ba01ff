// The joined rows of a join handed straight to an aggregating executor, as
// records of a feed (exec/parallel/record_feed.h): the rows of a table of
// the columns the statement names.
//
// The feed plans the join (tables, key maps, names, WHERE) first; the
// caller then chooses the fed columns and the names the executor knows
// them by (`feedColumns`), and the feed hands each joined row that passes
// the WHERE as those columns' texts. Its header text is those names as the
// CSV writer writes a header row. The executor finds the statement's names
// among the fed columns through the feed's binder (`statementBinder`): by
// the join's reference rules, then the fed column of the combined column
// found.
//
// When the execution plan says so (a large FROM file with a header row, whose
// body can be cut, and two workers or more), the records come range by
// range on worker threads:
// record-aligned ranges of the FROM body (exec/parallel), each read by
// positioned reads and probed as the parallel join probes them, the ranges
// in FROM order. Each thread reads one range, or, when the executor's
// answer does not depend on which thread reads which range, takes several
// in turn, reading them through one reader of its own. Otherwise they come in
// FROM order on the calling thread, read and probed as the sequential join
// does.
//
// The feed owns the FROM table's input (its size at open, where the ranges
// end, and its header) and the plan; workers only read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/csv/chunk_reader.h"
#include "exec/executor.h"
#include "exec/join/join_plan.h"
#include "exec/parallel/record_feed.h"
#include "platform/platform.h"
#include "sql/parsed_query.h"

namespace tavix {

class JoinRecordFeed final : public RecordFeed {
 public:
  JoinRecordFeed() = default;
  JoinRecordFeed(const JoinRecordFeed&) = delete;
  JoinRecordFeed& operator=(const JoinRecordFeed&) = delete;

  // Reads the FROM table `from` (opened by the driver) and plans the join
  // for a feed (buildJoinPlan with `fed`), with its errors. `query`, `from`
  // and `options` must outlive the feed.
  [[nodiscard]] Error open(const ParsedQuery& query, const InputFile& from,
                           const QueryOptions& options);

  // The plan made by `open`, for the choice of the fed columns.
  const JoinPlan& plan() const noexcept { return *plan_; }

  // Hands these columns of every joined row from now on, named by the
  // header text (planFedColumns, with its errors).
  [[nodiscard]] Error feedColumns(std::vector<FedColumn> columns);

  // Probes every FROM record again, from the first after the header to the
  // size at open, and drops the joined rows: returns the error the join
  // meets (a FROM record of more than 256 fields, a read error), or ok. On
  // the calling thread.
  [[nodiscard]] Error probeAll();

  // Whether `e`, the error of the executor the feed fed, is the join's own:
  // every failure of the feed's calls came from reading or probing the FROM
  // records, none from the sink, and all of them were `e`. Call after the
  // executor has returned.
  bool failedOnItsOwn(Error e) const noexcept;

  std::string_view headerText() const noexcept override { return header_text_; }
  uint64_t inputBytes() const noexcept override { return from_->input.size; }
  // A record made from one build row of a single join carries that row's
  // number plus one as its tag; the fed columns of the joined table
  // follow it.
  uint64_t tagCount() const noexcept override;
  bool columnFollowsTag(size_t column) const noexcept override;
  ExprBinder* statementBinder() override { return binder_.get(); }
  std::span<const FieldSlice> columnLabels() const override { return labels_; }
  [[nodiscard]] Error planFeed(const StatementShape& shape, Executor executor, uint64_t threads,
                               ChunkPlan& ranges, ExecutionPlan& plan) override;
  [[nodiscard]] Error feedAll(RecordSink& sink) override;
  [[nodiscard]] Error feedRange(ChunkLineReader& reader, ChunkWorkerBase& worker,
                                RecordSink& sink) const override;

 private:
  // Probes the FROM records that `reader` reads into `sink` on the calling
  // thread.
  [[nodiscard]] Error feedRecordsOf(CsvFileReader& reader, RecordSink& sink) const;

  const ParsedQuery* query_ = nullptr;
  const QueryOptions* options_ = nullptr;
  std::unique_ptr<JoinTable> from_;
  std::unique_ptr<JoinPlan> plan_;
  std::string header_text_;
  std::unique_ptr<ExprBinder> binder_;  // the statement's names to fed columns
  std::vector<FieldSlice> labels_;      // per fed column: its label
  // How the feed's calls failed, from any worker: the join's own error (0:
  // none; kMixedErrors: more than one), and whether a sink failed.
  static constexpr uint32_t kMixedErrors = UINT32_MAX;
  mutable std::atomic<uint32_t> own_error_{0};
  mutable std::atomic<bool> sink_failed_{false};

  // Notes how a feed call that ended with `e` failed.
  void noteFailure(Error e, bool sink_failed) const noexcept;
};

}  // namespace tavix
