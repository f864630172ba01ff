/*
 * Recognises a select item shaped AGG(CASE WHEN test THEN x ELSE y END) and binds it to the
 * input's columns. Anything of another shape returns ok with `present` false, so the caller can
 * try other aggregate forms.
 */
#include "exec/aggregate/conditional_aggregate.h"

#include <optional>
#include <utility>

#include "common/number_rule.h"
#include "common/text.h"
#include "engine/expr/scalar_expr.h"
#include "sql/condition_parser.h"

namespace tavix {
namespace {

// A THEN or ELSE text: a number literal, else a column of the map.
Error parseNumericOperand(std::string_view text, const ColumnIndexMap& map, NumericOperand& out) {
  // The number rule is tried first, so a column whose name reads as a number becomes a literal.
  double value = 0;
  if (parseNumber(text, value) == Error::ok) {
    out = NumericOperand::literal(value);
    return Error::ok;
  }
  const std::optional<size_t> column = map.findAnyCase(text);
  if (!column) return Error::ColumnNotFound;
  out = NumericOperand::column(*column);
  return Error::ok;
}

}  // namespace

Error parseConditionalAggregate(std::string_view text, const ColumnIndexMap& map,
                                ConditionalAggregate& out) {
  // Reset first, so every early ok return below leaves `present` false.
  out = ConditionalAggregate{};
  const std::string_view t = trim(text);
  const size_t open = t.find('(');
  // The npos test also covers an empty text, so back() is never called on it.
  if (open == std::string_view::npos || t.back() != ')') return Error::ok;
  const std::string_view name = trim(t.substr(0, open));
  // The text between '(' and the last ')', e.g. "sum(x)": open 3, size 6, length 1, giving "x".
  const std::string_view inner = trim(t.substr(open + 1, t.size() - open - 2));
  const CaseWhenParts parts = splitCaseWhen(inner);
  if (!parts.found) return Error::ok;

  ConditionalAggregate result;
  // Operands are bound before the name is checked, so a bad THEN or ELSE fails even under a name
  // that takes no CASE.
  TAVIX_TRY(parseNumericOperand(parts.then_text, map, result.block.then_operand));
  TAVIX_TRY(parseNumericOperand(parts.else_text, map, result.block.else_operand));
  const AggregateName* aggregate = findAggregateName(name);
  if (aggregate == nullptr || !aggregate->takes_case) return Error::ok;
  result.kind = aggregate->kind;

  ConditionNode condition;
  TAVIX_TRY(parseCondition(parts.condition, condition));
  // AND/OR and NOT conditions are not conditional aggregates.
  if (condition.kind != ConditionKind::comparison) return Error::ok;
  const std::optional<size_t> column = map.find(condition.comparison.column);
  if (!column) return Error::ColumnNotFound;
  result.block.condition_column = *column;
  result.block.condition = std::move(condition.comparison);
  result.present = true;
  // `out` is written only once every part has bound.
  out = std::move(result);
  return Error::ok;
}

}  // namespace tavix
