/*
 * Works out how many leading fields of each record must be cut, from the columns that the
 * aggregate specs and the WHERE filter read.
 */
#include "exec/aggregate/aggregate_records.h"

#include <algorithm>

namespace tavix {

size_t specFieldSpan(std::span<const AggregateSpec> specs) noexcept {
  uint64_t span = 0;
  // The span is one past the highest column seen: columns 0 and 4 give 5, and no column at all
  // gives 0.
  const auto take = [&](uint64_t column) { span = std::max(span, column + 1); };
  for (const AggregateSpec& spec : specs) {
    if (spec.has_column) take(spec.column);
    if (spec.input != nullptr)
      for (const uint64_t slot : spec.input->slotsRead()) take(slot);
    if (!spec.has_case) continue;
    const ConditionalBlock& block = spec.case_block;
    take(block.condition_column);
    if (block.then_operand.is_column) take(block.then_operand.columnIndex());
    if (block.else_operand.is_column) take(block.else_operand.columnIndex());
  }
  return static_cast<size_t>(span);
}

size_t aggregateFieldSpan(const RowFilter& filter, std::span<const AggregateSpec> specs) {
  return std::max<size_t>(specFieldSpan(specs), filter.fieldSpan());
}

}  // namespace tavix
