/*
 * Sets up ORDER BY gathering for a RowTail and ends its output.
 */
#include "exec/rows/row_tail.h"

#include <utility>

namespace tavix {

Error RowTail::orderBy(const QueryOptions& options, std::span<const FieldSlice> labels,
                       std::vector<SortKeySource> keys) {
  ordered_ = std::make_unique<OrderedRows>();
  // The sort is given the window built by start(), so start() must run first.
  return ordered_->init(options, labels, std::move(keys), emission_.window);
}

Error RowTail::finish(ResultWriter& writer) {
  if (ordered_) TAVIX_TRY(ordered_->sortAndEmit(distinct_, writer));
  return finishRowOutput(writer);
}

}  // namespace tavix
