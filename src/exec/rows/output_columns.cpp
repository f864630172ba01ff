/*
 * Turns a query's select list into `OutputColumns` and projects each row onto it.
 * `compileOutputColumns` compiles the items against any binder. `buildOutputColumns` wraps it for
 * one table, points plain column labels back at the caller's header names, then calls
 * `appendSortedValues` to add hidden ORDER BY values after the shown ones. At run time
 * `projectRow` resets the row arena and fills one value per spec, so one row's values last only
 * until the next call.
 */
#include "exec/rows/output_columns.h"

#include <algorithm>

#include "engine/expr/column_binding.h"
#include "exec/rows/order_keys.h"
#include "sql/tree_text.h"

namespace tavix {

Error compileOutputColumns(const ParsedQuery& query, ExprBinder& binder,
                           std::span<const FieldSlice> column_labels, OutputColumns& out) {
  out.specs.clear();
  out.labels.clear();
  out.label_texts.clear();
  // Under SELECT * each spec keeps the default kind column, so three labels give specs reading
  // columns 0, 1 and 2.
  if (query.select_star) {
    out.specs.resize(column_labels.size());
    out.labels.assign(column_labels.begin(), column_labels.end());
    for (size_t i = 0; i < column_labels.size(); ++i) out.specs[i].column = i;
    return Error::ok;
  }
  const SyntaxTree& tree = *query.tree;
  const ExpressionLabels labels(query);
  out.specs.reserve(query.items.size());
  out.labels.reserve(query.items.size());
  out.item_columns.clear();
  std::vector<uint64_t> starred;
  for (const SelectItem& item : query.items) {
    // A "*" item records UINT64_MAX in item_columns because it stands for a varying number of
    // specs; a starred column past the label list gets an empty label.
    if (tree[item.expr].kind == NodeKind::star) {
      TAVIX_TRY(binder.expandStar(tree, item.expr, starred));
      out.item_columns.push_back(UINT64_MAX);
      for (const uint64_t column : starred) {
        OutputColumnSpec spec;
        spec.column = column;
        out.specs.push_back(std::move(spec));
        out.labels.push_back(column < column_labels.size() ? column_labels[column] : FieldSlice());
      }
      continue;
    }
    // The index the item's spec is about to take, recorded before the push.
    out.item_columns.push_back(out.specs.size());
    OutputColumnSpec spec;
    TAVIX_TRY(compileExpression(tree, item.expr, binder, spec.program));
    FieldSlice label = item.alias;
    // A program that only reads one slot becomes a column spec and drops its program, so
    // `projectRow` copies the field without evaluating anything.
    if (spec.program.plainSlot() != UINT64_MAX) {
      spec.kind = OutputColumnKind::column;
      spec.column = spec.program.plainSlot();
      spec.program = ExprProgram();
      if (!item.has_alias)
        label = spec.column < column_labels.size() ? column_labels[spec.column] : FieldSlice();
    } else {
      spec.kind = OutputColumnKind::expression;
      if (!item.has_alias) {
        // `label_texts` is a deque, so appending keeps the earlier strings in place and the labels
        // already viewing them stay valid.
        out.label_texts.push_back(labels.labelOf(item.expr));
        label = out.label_texts.back();
      }
    }
    out.specs.push_back(std::move(spec));
    out.labels.push_back(label);
  }
  return Error::ok;
}

Error buildOutputColumns(const ParsedQuery& query, std::span<const FieldSlice> header_names,
                         const ColumnIndexMap& map, OutputColumns& out) {
  std::vector<FieldSlice> labels(header_names.size());
  for (size_t i = 0; i < header_names.size(); ++i) labels[i] = trimHeaderName(header_names[i]);
  FileColumnBinder binder(map, query.from_alias);
  TAVIX_TRY(compileOutputColumns(query, binder, labels, out));
  // The labels of plain columns view `header_names`, not the local list.
  std::vector<bool> aliased(out.specs.size(), false);
  // Only non-star items can carry an alias, so specs that come from a "*" are never marked.
  for (size_t i = 0; i < out.item_columns.size(); ++i)
    if (out.item_columns[i] != UINT64_MAX && query.items[i].has_alias)
      aliased[out.item_columns[i]] = true;
  for (size_t i = 0; i < out.specs.size(); ++i) {
    // Plain columns without an alias take their header name again; aliased columns keep the alias
    // and expressions keep their written text.
    const bool header_label = out.specs[i].kind == OutputColumnKind::column && !aliased[i];
    if (header_label && out.specs[i].column < header_names.size())
      out.labels[i] = trimHeaderName(header_names[out.specs[i].column]);
  }
  // Runs after the labels are final because the ORDER BY matcher compares keys against
  // `out.labels`; it reuses the same file binder.
  return appendSortedValues(query, binder, out);
}

namespace {

// The row's names, and besides them the aliases of the select items: an
// ORDER BY expression may name an item by its alias ("ORDER BY v * -1").
class SelectAliasBinder final : public ExprBinder {
 public:
  SelectAliasBinder(const ParsedQuery& query, ExprBinder& row) : query_(query), row_(row) {}
  Error bindSubtree(const SyntaxTree& tree, NodeId id, bool& bound, uint64_t& slot) override {
    return row_.bindSubtree(tree, id, bound, slot);
  }
  Error bindColumn(const SyntaxTree& tree, NodeId id, uint64_t& slot) override {
    return row_.bindColumn(tree, id, slot);
  }
  Error bindWrittenName(const SyntaxTree& tree, NodeId id, bool& bound, uint64_t& slot) override {
    return row_.bindWrittenName(tree, id, bound, slot);
  }
  // Only a node whose `a` is kNoNode, and never under SELECT *, resolves to the expression of the
  // first item whose alias equals its text, ignoring case.
  NodeId aliasedExpression(const SyntaxTree& tree, NodeId id) override {
    const Node& n = tree[id];
    if (n.a != kNoNode || query_.select_star) return kNoNode;
    for (const SelectItem& item : query_.items)
      if (item.has_alias && equalsIgnoreCase(item.alias, n.text)) return item.expr;
    return kNoNode;
  }

 private:
  const ParsedQuery& query_;
  ExprBinder& row_;
};

}  // namespace

Error appendSortedValues(const ParsedQuery& query, ExprBinder& row_binder, OutputColumns& out) {
  if (query.order_keys.empty()) return Error::ok;
  SelectAliasBinder binder(query, row_binder);
  const SyntaxTree& tree = *query.tree;
  const OrderKeyMatcher matcher(query, out.labels, out.item_columns);
  for (const OrderKey& key : query.order_keys) {
    uint64_t index = 0;
    // A key matching an output column, or a number, needs no extra value.
    if (matcher.find(key.expr, index) || tree[key.expr].kind == NodeKind::number) continue;
    if (tree[key.expr].kind == NodeKind::column) {
      const Error e = binder.bindColumn(tree, key.expr, index);
      if (e != Error::ColumnNotFound) continue;  // a column, or the key's own error
    }
    OutputColumnSpec spec;
    spec.kind = OutputColumnKind::expression;
    // The alias binder lets the key reuse a select item's expression through its alias.
    const Error e = compileExpression(tree, key.expr, binder, spec.program);
    if (e == Error::ColumnNotFound) continue;  // the key names nothing
    TAVIX_TRY(e);
    if (spec.program.plainSlot() != UINT64_MAX) continue;  // a column's written name
    if (query.distinct) return Error::OrderByColumnNotFound;
    // Hidden values go after the shown specs; `sorted_keys[k]` pairs with `specs[labels.size() +
    // k]`.
    out.specs.push_back(std::move(spec));
    out.sorted_keys.push_back(key.expr);
  }
  return Error::ok;
}

uint64_t outputFieldSpan(const OutputColumns& columns) noexcept {
  uint64_t span = 0;
  // The span is one past the highest column read, so reads of columns 2 and 5 give 6.
  forEachOutputColumn(columns, [&](uint64_t column) { span = std::max(span, column + 1); });
  return span;
}

Error evalProgramInArena(const ExprProgram& program, const FieldSlice* fields, size_t field_count,
                         ArenaAllocator& arena, uint64_t max_value_bytes,
                         FieldSlice& out) noexcept {
  const Allocator allocator = arena.allocator();
  // Registers come from the arena on each call; a program with no registers may get null here
  // without that being an error.
  Value* regs = static_cast<Value*>(
      arena.alloc(program.registerCount() * sizeof(Value), alignof(Value)));
  if (regs == nullptr && program.registerCount() > 0) return Error::OutOfMemory;
  std::string_view text;
  TAVIX_TRY(evalProgramText(program, fields, field_count, regs, allocator, max_value_bytes, text));
  out = text;
  return Error::ok;
}

Error projectRow(const OutputColumns& columns, const FieldSlice* fields, size_t field_count,
                 ArenaAllocator& row_arena, uint64_t max_value_bytes, FieldSlice* values) noexcept {
  // The reset reuses the previous row's memory, so the values that row returned are no longer
  // valid.
  row_arena.reset(ArenaAllocator::ResetMode::retain_capacity);
  for (size_t i = 0; i < columns.specs.size(); ++i) {
    const OutputColumnSpec& spec = columns.specs[i];
    if (spec.kind == OutputColumnKind::column) {
      // A row shorter than the spec's column yields an empty field instead of reading past
      // `field_count`.
      values[i] = spec.column < field_count ? fields[spec.column] : FieldSlice();
    } else {
      TAVIX_TRY(evalProgramInArena(spec.program, fields, field_count, row_arena, max_value_bytes,
                                   values[i]));
    }
  }
  return Error::ok;
}

}  // namespace tavix
