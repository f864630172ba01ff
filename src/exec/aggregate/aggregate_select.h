// The compiled select list of the aggregating executors (whole-table and
// grouped), made from the statement's tree.
//
// Everything after the compile reads three lists: the `AggregateSpec` list
// (one entry per aggregate to accumulate, those HAVING and ORDER BY name
// after the select list's), the `AggregateOutputItem` list (one entry per
// output column: what it shows) and the labels (one per output column: its
// name in the result).
//
// The values a result row is made of lie in one row of slots, read by the
// programs that compute output values (engine/expr/expr_program.h):
//
//   [0, K)              the group's key parts (none for a whole-table aggregate)
//   [K, K + N)          the output values (for HAVING, which may name them)
//   [K + N, K + N + A)  the rendered texts of the aggregates
//   [K + N + A, ...)    the values of ORDER BY keys beyond the output
//
// An aggregate's argument is a column, `*` (count(*)), the plain CASE form
// of a conditional aggregate, or any other expression of the record, which a
// program computes per record (`AggregateSpec::input`).
//
// The lists are built on the executor's thread and are read-only afterwards;
// worker threads may then read them at once. They own everything they hold.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_header.h"
#include "engine/expr/expr_program.h"
#include "engine/expr/number_text.h"
#include "engine/expr/row_predicates.h"
#include "engine/output/answer_budget.h"
#include "exec/sort/order_rule.h"
#include "sql/aggregate_names.h"
#include "sql/parsed_query.h"

namespace tavix {

// The CASE of a conditional aggregate in its plain form, AGG(CASE WHEN
// <test on a column> THEN x ELSE y END) with x and y numbers or columns:
// per record the THEN operand when the test holds on the condition column's
// field, else the ELSE operand, a column whose field is no number giving 0.
struct ConditionalBlock {
  uint64_t condition_column = 0;
  ComparisonLeaf condition;
  bool negated = false;  // NOT LIKE, NOT BETWEEN
  NumericOperand then_operand;
  NumericOperand else_operand;
};

// One aggregate to accumulate.
struct AggregateSpec {
  uint64_t column = 0;      // the argument's input column, when `has_column`
  bool has_column = false;  // false: count(*), a conditional or a computed argument
  std::string label;        // the aggregate as written
  ConditionalBlock case_block;  // when `has_case`
  bool has_case = false;        // each record contributes the THEN or ELSE operand
  // A computed argument: its program over the record, evaluated per record
  // (`AggregateInputs`); `input_text` when the aggregate takes texts (the
  // counts, group_concat), so a number is written for it.
  const ExprProgram* input = nullptr;
  bool input_text = false;
  std::string separator = ",";  // group_concat's separator
  // group_concat: the longest joined text its list is let grow to, the
  // answer's bound (boundBuiltTexts); a longer list stops taking texts and
  // fails the row that shows it with FileTooBig.
  uint64_t max_text_bytes = kMaxResultBytes;
  AggregateKind kind = AggregateKind::count;
  OutputPrecision precision;
  // Where the aggregate's running state lies in an accumulator block's values:
  // the bytes from their start to its state of its kind (AccumulatorState)
  // and, for an aggregate that counts the values it takes, to its count. Set by
  // appendAggregateSpec, after the states of the aggregates before it.
  uint32_t state_offset = 0;
  uint32_t count_offset = 0;
};

// The running state an aggregate keeps by its kind in a block's values; a
// block holds one state per aggregate, so a group keeps state only for the
// aggregates asked for.
enum class AccumulatorState : uint8_t {
  none = 0,  // count: its count alone, or `rows`
  sum,       // sum, avg
  min,
  max,
  moments,   // variances and standard deviations
  distinct,  // count(DISTINCT ...)
  median,
  concat,    // group_concat
};

AccumulatorState accumulatorStateOf(AggregateKind kind) noexcept;

// Whether the aggregate keeps a count of the values it takes beside its
// state: count(column) without a condition, sum, avg, min, max and the
// variances; count(*) and count(CASE ...) read `rows`, and the kinds that
// keep a set or a list count their own.
bool countsValues(const AggregateSpec& spec) noexcept;

enum class OutputItemKind : uint8_t {
  group_key = 1,        // the key part `index`
  aggregate_value = 2,  // the rendered text of aggregate `index`
  expression = 3,       // `program` over the result row
};

struct AggregateOutputItem {
  uint64_t index = 0;  // the key part or the aggregate
  ExprProgram program;
  OutputItemKind kind = OutputItemKind::expression;
};

struct AggregateSelectList {
  std::vector<AggregateSpec> specs;  // appended by appendAggregateSpec only
  std::vector<AggregateOutputItem> items;
  std::vector<std::string> labels;  // one per item
  // The programs of computed aggregate arguments, each evaluated once per
  // record however many aggregates read it.
  std::deque<ExprProgram> inputs;
  size_t key_count = 0;  // K of the result row
  // HAVING over the result row with the output values: a condition program;
  // empty without HAVING.
  ExprProgram having;
  // ORDER BY keys that are no output column and no key part: each computed
  // over the result row, after the output values of a kept row.
  std::vector<ExprProgram> sort_values;
  // The bytes of a block's values the aggregates take so far.
  uint32_t state_bytes = 0;
  // The longest text an output item's expression builds (boundBuiltTexts).
  uint64_t max_value_bytes = kMaxResultBytes;

  // The labels as views, for the result writer.
  std::vector<FieldSlice> labelViews() const;
  // The slots of the result row.
  size_t outputSlot(size_t i) const noexcept { return key_count + i; }
  size_t aggregateSlot(size_t a) const noexcept { return key_count + items.size() + a; }
  size_t sortSlot(size_t s) const noexcept { return aggregateSlot(specs.size()) + s; }
  size_t slotCount() const noexcept { return sortSlot(sort_values.size()); }
};

// Bounds every text the list builds by `max_bytes`, the answer's bound
// (QueryOptions::max_answer_bytes): the values of its output expressions and
// the lists of its group_concat aggregates, HAVING's hidden ones included,
// so call it once every aggregate is appended. No answer could hold a
// longer text, so none is built: it fails with FileTooBig instead.
void boundBuiltTexts(AggregateSelectList& list, uint64_t max_bytes) noexcept;

// Appends `spec` to the list's aggregates, its state and count after those of
// the aggregates before it.
void appendAggregateSpec(AggregateSelectList& list, AggregateSpec&& spec);

// One thread's evaluation of the computed aggregate arguments of `specs`:
// per record, each program once, its value for every aggregate that reads
// it. Belongs to one thread.
class AggregateInputs {
 public:
  explicit AggregateInputs(std::span<const AggregateSpec> specs);

  // Whether any aggregate reads a computed argument.
  bool any() const noexcept { return !programs_.empty(); }

  // Evaluates every computed argument on the record `fields[0, count)`;
  // `out` then holds one value per aggregate (those without a computed
  // argument unset), valid until the next call. Returns FileTooBig or
  // OutOfMemory for a text that cannot be built.
  [[nodiscard]] Error eval(const FieldSlice* fields, size_t count, const Value*& out) noexcept;

 private:
  struct Program {
    const ExprProgram* program;
    bool as_text;
  };
  std::vector<Program> programs_;
  std::vector<uint32_t> program_of_;  // per aggregate: its program, or UINT32_MAX
  std::vector<Value> values_;         // per program
  std::vector<Value> by_spec_;        // per aggregate
  uint64_t max_text_bytes_ = kMaxResultBytes;
  // Every program is arithmetic taken as a number: evaluated with no
  // scratch, nothing to release per record.
  bool arithmetic_ = false;
  ArenaAllocator arena_;
};

// Compiles the select list, HAVING and the ORDER BY keys of an aggregating
// statement (aggregate_compile.cpp).
//
// `row_binder` binds the names of the input's records (a file's header, a
// join feed's columns); `column_labels` labels each input column (a header
// name trimmed, case kept). `keys` are the statement's GROUP BY keys as
// compiled (group_keys.h), given by their nodes `key_nodes` (empty for a
// whole-table aggregate), and `key_columns` the input column each plain
// column key reads (UINT64_MAX for a key of another form).
struct AggregateCompileInput {
  const ParsedQuery* query = nullptr;
  ExprBinder* row_binder = nullptr;
  std::span<const FieldSlice> column_labels;
  std::vector<NodeId> key_nodes;
  std::vector<uint64_t> key_columns;
};

// Compiles the select list, then HAVING, then the ORDER BY keys.
//
// The select list: an item that is a GROUP BY key shows its part; an
// aggregate call its rendered text (ROUND(aggregate, n) the aggregate with
// n decimals); any other item is computed over the result row, a column
// that no key reads showing the empty text. Labels: the alias, else a
// plain column's header name, else the item as written.
//
// HAVING, into `list.having`: a label or alias names its output value
// (of equal labels the last), a select item its value, a GROUP BY key its
// part, an aggregate its rendered text; an input column that no output
// value and no key holds reads empty.
//
// ORDER BY, into `sort_keys`: an output column (position, label, select
// item), a key part (a GROUP BY item), or any expression of the result row
// (an aggregate not selected included), computed into `list.sort_values`.
// Each key's column in the kept row, whose values are the N output values,
// then the K key parts, then the sort values.
//
// Aggregates that HAVING or ORDER BY name and the select list does not
// show are accumulated after the select list's, each once. Returns
// ColumnNotFound, InvalidExpression, UnsupportedHavingComparesTwoAggregates
// (a call right of a HAVING test's operator), OrderByColumnNotFound, or
// ArithmeticExpressionsNotSupported for "*" beside aggregates. May throw
// std::bad_alloc.
[[nodiscard]] Error compileAggregateSelect(const AggregateCompileInput& in,
                                           AggregateSelectList& list,
                                           std::vector<SortKey>& sort_keys);

// Fills the output values and the sort values of one result row: `slots`
// (list.slotCount() of them) holds the key parts and the rendered
// aggregates in their places. Texts come from `arena`, none longer than the
// list's `max_value_bytes`. Returns FileTooBig or OutOfMemory.
[[nodiscard]] Error renderResultRow(const AggregateSelectList& list, FieldSlice* slots,
                                    ArenaAllocator& arena) noexcept;

// Whether the result row `slots` (keys, aggregates, outputs) passes HAVING
// (true without one).
[[nodiscard]] Error resultRowPasses(const AggregateSelectList& list, const FieldSlice* slots,
                                    ArenaAllocator& arena, bool& passes) noexcept;

}  // namespace tavix
