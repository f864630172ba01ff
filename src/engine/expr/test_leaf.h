// The tests of a condition (WHERE, HAVING, a CASE's WHEN, a conditional
// aggregate): how a test node of the tree is read into the rule it tests,
// and that rule applied to a value.
//
// A test reads one value, the expression left of its operator (two for
// datediff), and holds by the rules of `evalComparison` and
// `evalDateFunctionLeaf` (row_predicates.h): a comparison with a number on
// the right reads the value as a number by the field number rule and
// compares numbers, any other compares bytes; BETWEEN, IN, LIKE, ILIKE and
// IS [NOT] NULL as documented there. Two forms keep a rule of their own:
// `EXTRACT(part FROM x) op n` and `datediff('unit', a, b) op n`, false when a
// value is no date, and `x % m op v` with m and v numbers, which reads x by
// the number rule without blanks.
//
// `describeTest` runs once per test when a statement is compiled;
// `testValue` and `testDates` per row on any thread, allocating nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "engine/expr/expr_program.h"
#include "engine/expr/row_predicates.h"
#include "engine/expr/value_compare.h"
#include "sql/parsed_query.h"
#include "sql/syntax_tree.h"

namespace tavix {

struct CompiledTest {
  ComparisonLeaf leaf;         // the rule, when `date` is false
  DateFunctionLeaf date_leaf;  // the rule of an EXTRACT or datediff test
  bool date = false;
  bool reads_second = false;   // datediff: a second value
  bool negated = false;        // NOT BETWEEN, NOT LIKE, NOT ILIKE
  // 0 or 1 when the test's value is none the row holds (a HAVING name no
  // result row holds): the test is that, whatever the row.
  int8_t constant_result = -1;
};

// Reads the test node `id` (compare, between, in_list, like, is_null) into
// `out`; `first` (and `second`, for datediff) are the nodes of the values
// it reads. Returns UnsupportedHavingComparesTwoAggregates for a call right
// of the operator (a HAVING comparing two aggregates),
// SubqueriesNotSupported for IN (SELECT ...). May throw std::bad_alloc.
[[nodiscard]] Error describeTest(const SyntaxTree& tree, NodeId id, CompiledTest& out,
                                 NodeId& first, NodeId& second);

// Whether the test holds for `value`. `text()` gives the value's text when
// the rule needs it (a number made by arithmetic is written only then).
template <typename TextOf>
bool testValue(const CompiledTest& test, const Value& value, const TextOf& text) noexcept {
  bool holds;
  const ComparisonLeaf& leaf = test.leaf;
  if (value.isNumber() && comparesFieldNumber(leaf)) {
    holds = compareNumbersByOp(value.number(), leaf.op, *leaf.value_number);
  } else {
    holds = evalComparison(leaf, text());
  }
  return holds != test.negated;
}

// Whether an EXTRACT or datediff test holds for the texts `a` and `b`.
inline bool testDates(const CompiledTest& test, std::string_view a, std::string_view b) noexcept {
  return evalDateFunctionLeaf(test.date_leaf, a, b) != test.negated;
}

}  // namespace tavix
