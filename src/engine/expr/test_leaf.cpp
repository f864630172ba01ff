/*
 * Compiles one test node of a condition's syntax tree into a `CompiledTest`. `describeTest`
 * dispatches on the node kind, keeping each right-hand value as text and, where it parses, also as
 * a number, and reports which nodes hold the values the test reads. A comparison first tries the
 * date forms (EXTRACT, a one-argument date-part call, datediff), then the `x % m` form, which
 * makes x the value read.
 */
#include "engine/expr/test_leaf.h"

#include "common/number_rule.h"
#include "common/text.h"
#include "engine/expr/expr_functions.h"

namespace tavix {

namespace {

// An empty optional means the text is no number by `parseNumber`, so the rule compares bytes
// instead.
std::optional<double> numberOf(std::string_view s) noexcept {
  double v;
  if (parseNumber(s, v) != Error::ok) return std::nullopt;
  return v;
}

// The text of a value right of an operator. A call there is a HAVING
// comparing two aggregates: no value of the dialect.
Error valueOf(const SyntaxTree& tree, NodeId id, std::string& out) {
  const Node& n = tree[id];
  if (n.kind != NodeKind::value) return Error::UnsupportedHavingComparesTwoAggregates;
  out.assign(n.text);
  return Error::ok;
}

// A literal number in the modulus of `x % m`, a minus sign before it
// allowed.
bool modulusOf(const SyntaxTree& tree, NodeId id, double& out) noexcept {
  const Node* n = &tree[id];
  bool negative = false;
  // Only one minus is taken: in `x % --3` the child is another negate, so this is no modulus.
  if (n->kind == NodeKind::negate) {
    negative = true;
    n = &tree[n->a];
  }
  if (n->kind != NodeKind::number || parseNumber(n->text, out) != Error::ok) return false;
  if (negative) out = -out;
  return true;
}

// `EXTRACT(part FROM x) op n`, `year(x) op n` (and the other parts) and
// `datediff('unit', a, b) op n`.
bool dateTest(const SyntaxTree& tree, const Node& test, CompiledTest& out, NodeId& first,
              NodeId& second) {
  const Node& left = tree[test.a];
  const Node& value = tree[test.b];
  double literal = 0;
  // The right side must be a number value; otherwise this returns false and the caller compiles an
  // ordinary comparison.
  if (value.kind != NodeKind::value || parseNumber(value.text, literal) != Error::ok) return false;
  DateFunctionLeaf& leaf = out.date_leaf;
  // `week(x)` is excluded below, so it falls through to the ordinary comparison.
  if (left.kind == NodeKind::extract) {
    // An unknown part is refused where the call is compiled.
    if (datePartOf(left.text) == DateUnit::unlisted) return false;
    leaf.function = "extract";
    leaf.unit = std::string(left.text);
    first = left.a;
  } else if (left.kind == NodeKind::call && left.list_count == 1 &&
             datePartOf(left.text) != DateUnit::unlisted &&
             !equalsIgnoreCase(left.text, "week")) {
    // year(x) ... second(x): EXTRACT of that part.
    FnCall call;
    std::vector<NodeId> values;
    // `describeCall` yields the call's argument nodes; `values[0]` is the single date argument.
    if (describeCall(tree, test.a, call, values) != Error::ok) return false;
    leaf.function = "extract";
    leaf.unit = std::string(left.text);
    first = values[0];
  } else if (left.kind == NodeKind::call && equalsIgnoreCase(left.text, "datediff") &&
             left.list_count == 3) {
    FnCall call;
    std::vector<NodeId> values;
    if (describeCall(tree, test.a, call, values) != Error::ok) return false;
    // The unit is list item 0, kept as written; `first` and `second` become `values[0]` and
    // `values[1]`.
    const Node& unit = tree[tree.listItem(left, 0)];
    leaf.function = "datediff";
    leaf.unit = std::string(unit.text);
    first = values[0];
    second = values[1];
    out.reads_second = true;
  } else {
    return false;
  }
  leaf.literal = literal;
  // The compare node's op is taken as the ComparisonOp of the same number.
  leaf.op = static_cast<ComparisonOp>(test.op);
  out.date = true;
  return true;
}

}  // namespace

Error describeTest(const SyntaxTree& tree, NodeId id, CompiledTest& out, NodeId& first,
                   NodeId& second) {
  const Node& n = tree[id];
  ComparisonLeaf& leaf = out.leaf;
  first = n.a;
  // `second` stays kNoNode unless datediff sets it.
  second = kNoNode;
  switch (n.kind) {
    case NodeKind::compare: {
      // A date form is chosen when it fits; otherwise the node is read as an ordinary comparison.
      if (dateTest(tree, n, out, first, second)) return Error::ok;
      TAVIX_TRY(valueOf(tree, n.b, leaf.value));
      leaf.value_number = numberOf(leaf.value);
      leaf.op = static_cast<ComparisonOp>(n.op);
      const Node& left = tree[n.a];
      double modulus = 0;
      // Only with a literal modulus and a numeric right side: `qty % 2 = 0` gives first = the qty
      // node, modulus 2, value "0".
      if (left.kind == NodeKind::binary && left.op == static_cast<uint8_t>(BinaryOp::modulo) &&
          modulusOf(tree, left.b, modulus) && leaf.value_number) {
        leaf.modulus = modulus;
        first = left.a;
      }
      return Error::ok;
    }
    case NodeKind::between:
      TAVIX_TRY(valueOf(tree, n.b, leaf.value));
      TAVIX_TRY(valueOf(tree, n.c, leaf.upper));
      leaf.value_number = numberOf(leaf.value);
      leaf.upper_number = numberOf(leaf.upper);
      leaf.op = ComparisonOp::between;
      out.negated = n.has(kNegated);
      return Error::ok;
    case NodeKind::in_list:
      for (uint32_t i = 0; i < n.list_count; ++i) {
        std::string item;
        // A non-value item refuses the whole list.
        TAVIX_TRY(valueOf(tree, tree.listItem(n, i), item));
        leaf.in_list.push_back(std::move(item));
      }
      // IN keeps NOT on the leaf itself, while BETWEEN and LIKE set `out.negated`, which
      // `testValue` applies.
      leaf.negated = n.has(kNegated);
      return Error::ok;
    case NodeKind::in_subquery:
      return Error::SubqueriesNotSupported;
    case NodeKind::like:
      TAVIX_TRY(valueOf(tree, n.b, leaf.value));
      leaf.op = n.has(kIlike) ? ComparisonOp::ilike : ComparisonOp::like;
      out.negated = n.has(kNegated);
      return Error::ok;
    case NodeKind::is_null:
      leaf.op = n.has(kNegated) ? ComparisonOp::is_not_null : ComparisonOp::is_null;
      return Error::ok;
    default:
      return Error::InvalidExpression;
  }
}

}  // namespace tavix
