// The compile of an aggregating statement's select list, HAVING and ORDER
// BY from its tree (aggregate_select.h).
#include <string>
#include <unordered_map>

#include "common/number_rule.h"
#include "engine/expr/expr_functions.h"
#include "engine/expr/test_leaf.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/rows/order_keys.h"
#include "sql/tree_printer.h"
#include "sql/tree_text.h"

namespace tavix {

namespace {

class ResultBinder;

class AggregateCompiler {
 public:
  AggregateCompiler(const AggregateCompileInput& in, AggregateSelectList& list)
      : in_(in),
        list_(list),
        q_(*in.query),
        tree_(*in.query->tree),
        labels_(*in.query) {
    if (q_.joins.empty()) dropped_ = q_.from_alias;
    for (size_t k = 0; k < in.key_nodes.size(); ++k)
      keys_by_text_.try_emplace(key(in.key_nodes[k]), k);
  }

  Error selectList();
  Error having();
  Error orderBy(std::vector<SortKey>& out);

 private:
  friend class ResultBinder;

  std::string key(NodeId id) const { return expressionKey(tree_, id, dropped_); }
  bool isAggregateCall(NodeId id) const {
    const Node& n = tree_[id];
    return n.kind == NodeKind::call && findAggregateName(n.text) != nullptr;
  }
  // ROUND(<aggregate>, n): the aggregate written with n decimals.
  bool isRoundedAggregate(NodeId id, NodeId& call, uint8_t& digits) const {
    const Node& n = tree_[id];
    if (n.kind != NodeKind::call || n.list_count != 2 || !equalsIgnoreCase(n.text, "round"))
      return false;
    call = tree_.listItem(n, 0);
    const Node& d = tree_[tree_.listItem(n, 1)];
    return isAggregateCall(call) && d.kind == NodeKind::number &&
           parseInteger(d.text, digits) == Error::ok;
  }
  // The column an expression of the record reads as it is, if it is one.
  bool plainColumn(NodeId id, uint64_t& column) {
    ExprProgram p;
    if (compileExpression(tree_, id, *in_.row_binder, p) != Error::ok) return false;
    column = p.plainSlot();
    return column != UINT64_MAX;
  }
  Error aggregateSlot(NodeId id, uint64_t& slot);
  Error makeSpec(NodeId call, OutputPrecision precision, NodeId label_node);
  Error argument(const AggregateName& name, NodeId arg, AggregateSpec& spec);
  bool conditional(const AggregateName& name, NodeId arg, AggregateSpec& spec);
  bool numericOperand(NodeId id, NumericOperand& out);
  Error item(const SelectItem& item, size_t index);
  // Fills the maps by which HAVING and ORDER BY expressions name output
  // values, once.
  void nameOutputs();

  const AggregateCompileInput& in_;
  AggregateSelectList& list_;
  const ParsedQuery& q_;
  const SyntaxTree& tree_;
  ExpressionLabels labels_;
  std::string dropped_;
  std::unordered_map<std::string, size_t> keys_by_text_;
  std::unordered_map<std::string, size_t> specs_by_text_;
  std::unordered_map<std::string, size_t> inputs_by_text_;
  std::unordered_map<std::string, size_t> outputs_by_label_;
  std::unordered_map<std::string, size_t> outputs_by_text_;
  bool outputs_visible_ = false;
};

// Binds the names of a result row: a subtree that is a GROUP BY key to its
// part, an aggregate to its rendered text (made here if new), under HAVING
// a label or a select item to its output value; a column to the part of the
// first plain key on it, else to nothing the row holds.
class ResultBinder final : public ExprBinder {
 public:
  explicit ResultBinder(AggregateCompiler& c) noexcept : c_(c) {}

  Error bindSubtree(const SyntaxTree& tree, NodeId id, bool& bound, uint64_t& slot) override {
    bound = true;
    const Node& n = tree[id];
    if (c_.outputs_visible_) {
      if (n.kind == NodeKind::column && n.a == kNoNode) {
        const auto at = c_.outputs_by_label_.find(toLowerCopy(n.text));
        if (at != c_.outputs_by_label_.end()) {
          slot = c_.list_.outputSlot(at->second);
          return Error::ok;
        }
      }
      const auto at = c_.outputs_by_text_.find(c_.key(id));
      if (at != c_.outputs_by_text_.end()) {
        slot = c_.list_.outputSlot(at->second);
        return Error::ok;
      }
    }
    if (const auto at = c_.keys_by_text_.find(c_.key(id)); at != c_.keys_by_text_.end()) {
      slot = at->second;
      return Error::ok;
    }
    NodeId call = kNoNode;
    uint8_t digits = 0;
    if (c_.isAggregateCall(id) || c_.isRoundedAggregate(id, call, digits))
      return c_.aggregateSlot(id, slot);
    bound = false;
    return Error::ok;
  }

  // A column that no key holds reads as the empty text, and a test on it
  // as a whole holds in no row.
  Error bindColumn(const SyntaxTree& tree, NodeId id, uint64_t& slot) override {
    uint64_t column = 0;
    TAVIX_TRY(c_.in_.row_binder->bindColumn(tree, id, column));
    slot = keyOfColumn(column);
    return Error::ok;
  }

  Error bindWrittenName(const SyntaxTree& tree, NodeId id, bool& bound, uint64_t& slot) override {
    uint64_t column = 0;
    TAVIX_TRY(c_.in_.row_binder->bindWrittenName(tree, id, bound, column));
    if (bound) slot = keyOfColumn(column);
    return Error::ok;
  }

 private:
  uint64_t keyOfColumn(uint64_t column) const noexcept {
    const std::vector<uint64_t>& keys = c_.in_.key_columns;
    for (size_t k = 0; k < keys.size(); ++k)
      if (keys[k] == column) return k;
    return kUnboundSlot;
  }

  AggregateCompiler& c_;
};

// The slot of an aggregate (or ROUND(aggregate, n)) of the result row,
// its spec made the first time the statement names it.
Error AggregateCompiler::aggregateSlot(NodeId id, uint64_t& slot) {
  const std::string text = key(id);
  if (const auto at = specs_by_text_.find(text); at != specs_by_text_.end()) {
    slot = list_.aggregateSlot(at->second);
    return Error::ok;
  }
  NodeId call = id;
  uint8_t digits = 0;
  OutputPrecision precision;
  if (isRoundedAggregate(id, call, digits)) precision = OutputPrecision{digits, true};
  TAVIX_TRY(makeSpec(call, precision, id));
  specs_by_text_.emplace(text, list_.specs.size() - 1);
  slot = list_.aggregateSlot(list_.specs.size() - 1);
  return Error::ok;
}

// A number literal, or a column of the record read as a number: the THEN
// and ELSE of a conditional aggregate in its plain form.
bool AggregateCompiler::numericOperand(NodeId id, NumericOperand& out) {
  const Node* n = &tree_[id];
  bool negative = false;
  if (n->kind == NodeKind::negate && tree_[n->a].kind == NodeKind::number) {
    negative = true;
    n = &tree_[n->a];
  }
  double value = 0;
  if (n->kind == NodeKind::number && parseNumber(n->text, value) == Error::ok) {
    out = NumericOperand::literal(negative ? -value : value);
    return true;
  }
  uint64_t column = 0;
  if (negative || !plainColumn(id, column)) return false;
  out = NumericOperand::column(column);
  return true;
}

// AGG(CASE WHEN <test on a column> THEN x ELSE y END), x and y numbers or
// columns: the conditional aggregate of the plain form, which reads a
// column that is no number as 0.
bool AggregateCompiler::conditional(const AggregateName& name, NodeId arg, AggregateSpec& spec) {
  const Node& c = tree_[arg];
  if (!name.takes_case || c.kind != NodeKind::case_when || c.list_count != 2 || c.b == kNoNode)
    return false;
  CompiledTest test;
  NodeId first = kNoNode;
  NodeId second = kNoNode;
  if (describeTest(tree_, tree_.listItem(c, 0), test, first, second) != Error::ok || test.date)
    return false;
  uint64_t column = 0;
  ConditionalBlock block;
  if (!plainColumn(first, column) || !numericOperand(tree_.listItem(c, 1), block.then_operand) ||
      !numericOperand(c.b, block.else_operand))
    return false;
  block.condition_column = column;
  block.condition = std::move(test.leaf);
  block.negated = test.negated;
  spec.case_block = std::move(block);
  spec.has_case = true;
  return true;
}

Error AggregateCompiler::argument(const AggregateName& name, NodeId arg, AggregateSpec& spec) {
  if (tree_[arg].kind == NodeKind::star) {
    // count(*) alone: the grammar takes "*" in no other call.
    if (spec.kind != AggregateKind::count) return Error::InvalidExpression;
    return Error::ok;
  }
  if (conditional(name, arg, spec)) return Error::ok;
  auto program = std::make_unique<ExprProgram>();
  TAVIX_TRY(compileExpression(tree_, arg, *in_.row_binder, *program));
  if (program->plainSlot() != UINT64_MAX) {
    spec.has_column = true;
    spec.column = program->plainSlot();
    return Error::ok;
  }
  // Equal arguments are one program, evaluated once per record.
  const auto [at, fresh] = inputs_by_text_.try_emplace(key(arg), list_.inputs.size());
  if (fresh) list_.inputs.push_back(std::move(*program));
  spec.input = &list_.inputs[at->second];
  spec.input_text = spec.kind == AggregateKind::count ||
                    spec.kind == AggregateKind::count_distinct ||
                    spec.kind == AggregateKind::group_concat;
  return Error::ok;
}

Error AggregateCompiler::makeSpec(NodeId id, OutputPrecision precision, NodeId label_node) {
  const Node& n = tree_[id];
  const AggregateName* name = findAggregateName(n.text);
  AggregateSpec spec;
  spec.kind = name->kind;
  spec.precision = precision;
  spec.label = labels_.labelOf(label_node);
  if (n.has(kDistinct)) {
    if (spec.kind != AggregateKind::count) return Error::ColumnNotFound;
    spec.kind = AggregateKind::count_distinct;
  }
  const bool concat = spec.kind == AggregateKind::group_concat;
  if (n.list_count == 0 || n.list_count > (concat ? 2u : 1u)) return Error::ColumnNotFound;
  if (concat && n.list_count == 2) {
    std::string_view separator;
    const Node& s = tree_[tree_.listItem(n, 1)];
    if (s.kind == NodeKind::text || s.kind == NodeKind::number ||
        (s.kind == NodeKind::column && s.a == kNoNode && !s.has(kMultiWord))) {
      separator = s.text;
    } else {
      return Error::ColumnNotFound;
    }
    spec.separator.assign(separator);
  }
  TAVIX_TRY(argument(*name, tree_.listItem(n, 0), spec));
  appendAggregateSpec(list_, std::move(spec));
  return Error::ok;
}

// One select item: a key's part, an aggregate's text, or an expression of
// the result row.
Error AggregateCompiler::item(const SelectItem& item, size_t index) {
  const NodeId e = item.expr;
  if (tree_[e].kind == NodeKind::star) return Error::ArithmeticExpressionsNotSupported;
  AggregateOutputItem out;
  std::string label(item.alias);
  uint64_t column = 0;
  if (!item.has_alias) {
    if (plainColumn(e, column) && column < in_.column_labels.size()) {
      label.assign(in_.column_labels[column]);
    } else {
      label = labels_.labelOf(e);
    }
  }
  ResultBinder binder(*this);
  TAVIX_TRY(compileExpression(tree_, e, binder, out.program));
  const uint64_t slot = out.program.plainSlot();
  if (slot != UINT64_MAX && slot < list_.key_count) {
    out.kind = OutputItemKind::group_key;
    out.index = slot;
    out.program = ExprProgram();
  } else if (slot != UINT64_MAX && slot >= list_.aggregateSlot(0)) {
    out.kind = OutputItemKind::aggregate_value;
    out.index = slot - list_.aggregateSlot(0);
    out.program = ExprProgram();
  }
  list_.items[index] = std::move(out);
  list_.labels[index] = std::move(label);
  return Error::ok;
}

Error AggregateCompiler::selectList() {
  list_.key_count = in_.key_nodes.size();
  if (q_.select_star) {
    // One column per key, in key order.
    list_.items.resize(in_.key_nodes.size());
    list_.labels.resize(in_.key_nodes.size());
    for (size_t k = 0; k < in_.key_nodes.size(); ++k) {
      list_.items[k].kind = OutputItemKind::group_key;
      list_.items[k].index = k;
      const uint64_t column = in_.key_columns[k];
      list_.labels[k] = column < in_.column_labels.size() ? std::string(in_.column_labels[column])
                                                          : labels_.labelOf(in_.key_nodes[k]);
    }
    return Error::ok;
  }
  // The output slots are fixed before any item is compiled: the
  // aggregates' slots follow them.
  list_.items.resize(q_.items.size());
  list_.labels.resize(q_.items.size());
  for (size_t i = 0; i < q_.items.size(); ++i) TAVIX_TRY(item(q_.items[i], i));
  return Error::ok;
}

void AggregateCompiler::nameOutputs() {
  if (!outputs_by_label_.empty() || !outputs_by_text_.empty()) return;
  // Of equal labels the last names the value; of equal items the first.
  for (size_t i = 0; i < list_.labels.size(); ++i)
    outputs_by_label_[toLowerCopy(list_.labels[i])] = i;
  if (!q_.select_star)
    for (size_t i = 0; i < q_.items.size(); ++i) outputs_by_text_.try_emplace(key(q_.items[i].expr), i);
}

Error AggregateCompiler::having() {
  if (q_.having_node == kNoNode) return Error::ok;
  nameOutputs();
  outputs_visible_ = true;
  ResultBinder binder(*this);
  const Error e = compileCondition(tree_, q_.having_node, binder, list_.having);
  outputs_visible_ = false;
  return e;
}

Error AggregateCompiler::orderBy(std::vector<SortKey>& out) {
  out.clear();
  const std::vector<FieldSlice> labels = list_.labelViews();
  const OrderKeyMatcher matcher(q_, labels);
  const size_t n = list_.items.size();
  for (const OrderKey& k : q_.order_keys) {
    SortKey sort;
    sort.descending = k.descending;
    uint64_t index = 0;
    if (matcher.find(k.expr, index)) {
      sort.column = index;
    } else if (const auto at = keys_by_text_.find(key(k.expr)); at != keys_by_text_.end()) {
      sort.column = n + at->second;
    } else if (tree_[k.expr].kind == NodeKind::number) {
      // A number that is no position names no value (a column bearing it
      // is none of a result row's).
      return Error::OrderByColumnNotFound;
    } else {
      // An expression of the result row, which may name output values by
      // their labels, as HAVING does.
      nameOutputs();
      outputs_visible_ = true;
      ResultBinder binder(*this);
      ExprProgram program;
      const Error e = compileExpression(tree_, k.expr, binder, program);
      outputs_visible_ = false;
      if (e == Error::ColumnNotFound) return Error::OrderByColumnNotFound;
      TAVIX_TRY(e);
      sort.column = n + list_.key_count + list_.sort_values.size();
      list_.sort_values.push_back(std::move(program));
    }
    out.push_back(sort);
  }
  return Error::ok;
}

}  // namespace

Error compileAggregateSelect(const AggregateCompileInput& in, AggregateSelectList& list,
                             std::vector<SortKey>& sort_keys) {
  AggregateCompiler c(in, list);
  TAVIX_TRY(c.selectList());
  TAVIX_TRY(c.having());
  return c.orderBy(sort_keys);
}

}  // namespace tavix
