#include "engine/expr/row_filter.h"

#include <algorithm>
#include <new>
#include <vector>

#include "common/allocator.h"
#include "common/number_rule.h"
#include "engine/expr/column_binding.h"

namespace tavix {

namespace {

// The longest text a condition builds on its way (rpad inside a test, say):
// no answer holds more.
constexpr uint64_t kMaxConditionText = uint64_t{256} << 20;

// The memory a thread evaluates conditions in: its registers and the
// texts functions build, reset per row.
struct ConditionScratch {
  ArenaAllocator arena;
};

}  // namespace

Error RowFilter::init(const ParsedQuery& query, const ColumnIndexMap& map, bool strict) {
  FileColumnBinder binder(map, query.from_alias);
  return prepare(query, binder, strict);
}

Error RowFilter::init(const ParsedQuery& query, ExprBinder& binder, bool strict) {
  return prepare(query, binder, strict);
}

Error RowFilter::prepare(const ParsedQuery& query, ExprBinder& binder, bool strict) {
  *this = RowFilter();
  if (query.where_node == kNoNode) return Error::ok;
  try {
    TAVIX_TRY(compileCondition(*query.tree, query.where_node, binder, program_));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  active_ = true;
  if (program_.arithmeticTest()) form_ = Form::arithmetic;
  // A lone test on a column is tested without the program.
  const CompiledTest* lone = program_.loneTest();
  if (lone != nullptr && !lone->negated) {
    lone_ = lone;
    lone_column_ = program_.slotsRead().front();
    const ComparisonLeaf& leaf = lone->leaf;
    form_ = strict && leaf.value_number ? Form::strict_leaf
            : comparesFieldNumber(leaf) ? Form::field_number
                                        : Form::leaf;
  }
  return Error::ok;
}

uint64_t RowFilter::fieldSpan() const noexcept {
  const std::vector<uint64_t>& slots = program_.slotsRead();
  return slots.empty() ? 0 : slots.back() + 1;
}

Error RowFilter::runProgram(const FieldSlice* fields, size_t field_count,
                            bool& pass) const noexcept {
  thread_local ConditionScratch scratch;
  scratch.arena.reset(ArenaAllocator::ResetMode::retain_capacity);
  const size_t registers = program_.registerCount();
  Value* regs = static_cast<Value*>(scratch.arena.alloc(registers * sizeof(Value), alignof(Value)));
  if (regs == nullptr && registers > 0) return Error::OutOfMemory;
  Value v;
  TAVIX_TRY(evalProgram(program_, fields, field_count, regs, scratch.arena.allocator(),
                        kMaxConditionText, v));
  pass = isTrue(v);
  return Error::ok;
}

Error RowFilter::test(const FieldSlice* fields, size_t field_count, bool& pass) const noexcept {
  if (!active_) {
    pass = true;
    return Error::ok;
  }
  if (form_ == Form::arithmetic) {
    pass = evalArithmeticTest(program_, fields, field_count);
    return Error::ok;
  }
  if (form_ == Form::program) return runProgram(fields, field_count, pass);
  const ComparisonLeaf& leaf = lone_->leaf;
  const FieldSlice field = lone_column_ < field_count ? fields[lone_column_] : FieldSlice();
  if (form_ == Form::field_number) {
    pass = fieldNumberHolds(leaf, field);
    return Error::ok;
  }
  if (form_ == Form::leaf) {
    pass = evalComparison(leaf, field);
    return Error::ok;
  }
  return testStrictly(field, pass);
}

// A lone test with a numeric literal in strict mode: the test's answer, and
// the query fails on a field that does not read as a number the way the
// test reads it (a comparison by the field number rule, a numeric BETWEEN
// by the number rule).
Error RowFilter::testStrictly(FieldSlice field, bool& pass) const noexcept {
  const ComparisonLeaf& leaf = lone_->leaf;
  const bool by_field_number = comparesFieldNumber(leaf);
  pass = by_field_number ? fieldNumberHolds(leaf, field) : evalComparison(leaf, field);
  if (pass) return Error::ok;
  double x;
  const bool number =
      by_field_number ? readFieldNumber(field, x) : parseNumber(field, x) == Error::ok;
  return number ? Error::ok : Error::StrictModeNonNumericValue;
}

size_t filterFieldSpan(const ParsedQuery& query, const ColumnIndexMap& map) {
  RowFilter filter;
  if (filter.init(query, map, false) != Error::ok) return 0;
  return filter.fieldSpan();
}

}  // namespace tavix
