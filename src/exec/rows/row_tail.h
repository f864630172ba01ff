// The tail a kept row goes through on one thread once it is projected to
// its output values: DISTINCT, then either the window of OFFSET and LIMIT as
// rows come, or the rows gathered for ORDER BY and written sorted at the
// end; then the end of the output. The one-thread scans (streaming,
// standard input, large file) and the join probe (on one thread, or on
// each worker into its scratch file) end in it; the parallel scans and the
// grouping use its parts (row_window, distinct_rows) themselves.
// Belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/output/result_writer.h"
#include "exec/executor.h"
#include "exec/rows/distinct_rows.h"
#include "exec/rows/order_keys.h"
#include "exec/rows/ordered_rows.h"
#include "exec/rows/row_window.h"
#include "sql/parsed_query.h"

namespace tavix {

class RowTail {
 public:
  // Every row written as it comes, no window, flushed every
  // kUnsortedFlushRows rows.
  RowTail() = default;

  // Takes a statement's DISTINCT, OFFSET and LIMIT, rows written as they
  // come; `periodic_flush`: flushed every kUnsortedFlushRows rows (else the
  // writer writes its buffer out when it fills). Before any row is offered.
  void start(const ParsedQuery& query, bool periodic_flush) noexcept {
    emission_ = UnsortedEmission(query, periodic_flush);
    distinct_ = query.distinct;
  }

  // Gathers the rows instead, after start(), sorted by `keys` (at least one)
  // and written at the end through the window (OrderedRows::init). Returns
  // OutOfMemory.
  [[nodiscard]] Error orderBy(const QueryOptions& options, std::span<const FieldSlice> labels,
                              std::vector<SortKeySource> keys);

  // Offers one kept row: `values` its output values, `fields` the record
  // that ORDER BY keys beyond the output read. A row DISTINCT has seen is
  // dropped; otherwise it is gathered, or written under the window, and
  // `stop` is set once no further row can be shown. Returns OutOfMemory or
  // the writer's error.
  [[nodiscard]] Error offer(ResultWriter& writer, std::span<const FieldSlice> values,
                            const FieldSlice* fields, size_t field_count, bool& stop) {
    if (distinct_) {
      bool fresh = false;
      TAVIX_TRY(seen_.insertRow(values, fresh));
      if (!fresh) return Error::ok;
    }
    if (ordered_) return ordered_->add(values, fields, field_count);
    return emitUnsortedRow(writer, emission_, values, stop);
  }

  // Writes the gathered rows sorted (repeats skipped with DISTINCT), then
  // the end of the output. Returns FileTooBig when the gathered rows passed
  // the answer bound, OutOfMemory or the writer's error.
  [[nodiscard]] Error finish(ResultWriter& writer);

  // Whether rows go straight to the window: neither DISTINCT nor ORDER BY.
  bool plain() const noexcept { return !distinct_ && !ordered_; }

  // Whether the gathered rows have passed the answer bound.
  bool overBound() const noexcept { return ordered_ && ordered_->overBound(); }

  // The window of rows written as they come.
  UnsortedEmission& emission() noexcept { return emission_; }
  const UnsortedEmission& emission() const noexcept { return emission_; }

 private:
  UnsortedEmission emission_;
  bool distinct_ = false;
  DistinctRowSet seen_;
  std::unique_ptr<OrderedRows> ordered_;
};

}  // namespace tavix
