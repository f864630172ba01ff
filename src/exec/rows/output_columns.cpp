#include "exec/rows/output_columns.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "engine/expr/scalar_eval.h"
#include "sql/select_item.h"

namespace tavix {
namespace {

// Looks columns up in a `ColumnIndexMap` for the expression compiler.
class ColumnMapResolver final : public ColumnResolver {
 public:
  explicit ColumnMapResolver(const ColumnIndexMap& map) noexcept : map_(map) {}
  bool findColumn(std::string_view lowered_name, uint64_t& index) const override {
    const std::optional<size_t> found = map_.find(lowered_name);
    if (!found) return false;
    index = *found;
    return true;
  }

 private:
  const ColumnIndexMap& map_;
};

}  // namespace

Error buildOutputColumns(const ParsedQuery& query, std::span<const FieldSlice> header_names,
                         const ColumnIndexMap& map, OutputColumns& out) {
  out.specs.clear();
  out.labels.clear();
  if (query.select_star) {
    out.specs.resize(header_names.size());
    out.labels.reserve(header_names.size());
    for (size_t i = 0; i < header_names.size(); ++i) {
      out.specs[i].column = i;
      out.labels.push_back(trimHeaderName(header_names[i]));
    }
    return Error::ok;
  }
  const ColumnMapResolver resolver(map);
  out.specs.reserve(query.select_items.size());
  out.labels.reserve(query.select_items.size());
  for (const std::string& item : query.select_items) {
    const SelectAlias split = splitSelectAlias(item);
    OutputColumnSpec column_spec;
    bool present = false;
    TAVIX_TRY(parseScalarExpr(split.expression, resolver, column_spec.expr, present));
    const bool has_alias = split.has_alias;
    if (present) {
      column_spec.kind = OutputColumnKind::expression;
      out.labels.push_back(has_alias ? split.alias : split.expression);
    } else {
      const std::optional<size_t> column = map.findAnyCase(split.expression);
      if (!column) return missingColumnError(split.expression);
      column_spec.column = *column;
      out.labels.push_back(has_alias ? split.alias : trimHeaderName(header_names[*column]));
    }
    out.specs.push_back(std::move(column_spec));
  }
  return Error::ok;
}

uint64_t outputFieldSpan(const OutputColumns& columns) noexcept {
  uint64_t span = 0;
  const auto take = [&](uint64_t column) { span = std::max(span, column + 1); };
  for (const OutputColumnSpec& column_spec : columns.specs) {
    if (column_spec.kind == OutputColumnKind::column) {
      take(column_spec.column);
    } else {
      forEachExprColumn(column_spec.expr, take);
    }
  }
  return span;
}

Error projectRow(const OutputColumns& columns, const FieldSlice* fields, size_t field_count,
                 ArenaAllocator& row_arena, uint64_t max_value_bytes, FieldSlice* values) noexcept {
  row_arena.reset(ArenaAllocator::ResetMode::retain_capacity);
  const Allocator allocator = row_arena.allocator();
  for (size_t i = 0; i < columns.specs.size(); ++i) {
    const OutputColumnSpec& column_spec = columns.specs[i];
    if (column_spec.kind == OutputColumnKind::column) {
      values[i] = column_spec.column < field_count ? fields[column_spec.column] : FieldSlice();
    } else {
      std::string_view value;
      TAVIX_TRY(evalScalarExpr(column_spec.expr, fields, field_count, allocator, max_value_bytes,
                               value));
      values[i] = value;
    }
  }
  return Error::ok;
}

}  // namespace tavix
