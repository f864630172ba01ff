// The aggregate functions by name: the one table that says which names call
// an aggregate, what each computes and which may aggregate a CASE. The
// select-list classification (select_classify), the grammar (a test's
// left side) and the aggregate compiler (exec/aggregate/aggregate_compile)
// read it, so an aggregate is named here and nowhere else.
//
// Constant data and a pure lookup; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavix {

// What an aggregate computes. The codes are stable: accumulator blocks and
// rendering switch on them.
enum class AggregateKind : uint8_t {
  count = 0,           // rows, or rows with a non-empty field
  count_distinct = 1,  // distinct field texts (count(DISTINCT x); no name of its own)
  sum = 2,             // exact sum of the numeric fields
  avg = 3,             // mean of the numeric fields
  min = 4,
  max = 5,
  median = 6,
  var_pop = 7,
  stddev_pop = 8,
  var_samp = 9,
  stddev_samp = 10,
  group_concat = 11,  // field texts joined by a separator
};

struct AggregateName {
  std::string_view name;  // lower case; a call matches it in any ASCII case
  AggregateKind kind;
  // The argument may be CASE WHEN <test> THEN x ELSE y END in its plain
  // form, taken per record as a conditional aggregate (ConditionalBlock in
  // exec/aggregate/aggregate_select.h).
  bool takes_case;
};

// Every name by which an aggregate is called. Several names may compute the
// same kind: string_agg is group_concat, variance and var are var_samp,
// stddev and std are stddev_samp.
inline constexpr AggregateName kAggregateNames[] = {
    {"count", AggregateKind::count, true},
    {"sum", AggregateKind::sum, true},
    {"avg", AggregateKind::avg, true},
    {"min", AggregateKind::min, true},
    {"max", AggregateKind::max, true},
    {"group_concat", AggregateKind::group_concat, false},
    {"string_agg", AggregateKind::group_concat, false},
    {"median", AggregateKind::median, false},
    {"variance", AggregateKind::var_samp, false},
    {"var_pop", AggregateKind::var_pop, false},
    {"var_samp", AggregateKind::var_samp, false},
    {"var", AggregateKind::var_samp, false},
    {"stddev_pop", AggregateKind::stddev_pop, false},
    {"stddev_samp", AggregateKind::stddev_samp, false},
    {"stddev", AggregateKind::stddev_samp, false},
    {"std", AggregateKind::stddev_samp, false},
};

// The entry whose name is `name` in any ASCII case (no trimming), or null
// when `name` calls no aggregate.
const AggregateName* findAggregateName(std::string_view name) noexcept;

}  // namespace tavix
