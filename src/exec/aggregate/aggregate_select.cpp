/*
 * Lays out and evaluates the compiled aggregating select list. appendAggregateSpec places each
 * spec's accumulator state and its value count in one per-group byte block. AggregateInputs
 * evaluates each distinct argument program once per record and hands every spec its value.
 * renderResultRow and resultRowPasses fill the output and sort slots of the result row and test
 * HAVING over them. Every slot of that row is read and written by the index that outputSlot,
 * aggregateSlot or sortSlot gives.
 */
#include "exec/aggregate/aggregate_select.h"

#include <algorithm>
#include <new>

#include "exec/aggregate/accumulators.h"

namespace tavix {

// sum and avg share a running-sum state, and the four variance and deviation kinds share one
// moments state.
AccumulatorState accumulatorStateOf(AggregateKind kind) noexcept {
  switch (kind) {
    case AggregateKind::count: return AccumulatorState::none;
    case AggregateKind::count_distinct: return AccumulatorState::distinct;
    case AggregateKind::sum:
    case AggregateKind::avg: return AccumulatorState::sum;
    case AggregateKind::min: return AccumulatorState::min;
    case AggregateKind::max: return AccumulatorState::max;
    case AggregateKind::median: return AccumulatorState::median;
    case AggregateKind::var_pop:
    case AggregateKind::stddev_pop:
    case AggregateKind::var_samp:
    case AggregateKind::stddev_samp: return AccumulatorState::moments;
    case AggregateKind::group_concat: return AccumulatorState::concat;
  }
  // Reached only for a value outside the enumerators listed.
  return AccumulatorState::none;
}

// Decides whether appendAggregateSpec reserves an int64 count beside the state: a count gets one
// only when it reads a column or an input and is not conditional, and the sum, min, max and
// moments kinds always get one.
bool countsValues(const AggregateSpec& spec) noexcept {
  if (spec.kind == AggregateKind::count)
    return (spec.has_column || spec.input != nullptr) && !spec.has_case;
  const AccumulatorState a = accumulatorStateOf(spec.kind);
  return a == AccumulatorState::sum || a == AccumulatorState::min || a == AccumulatorState::max ||
         a == AccumulatorState::moments;
}

void appendAggregateSpec(AggregateSelectList& list, AggregateSpec&& spec) {
  const StateShape shape = accumulatorStateShape(accumulatorStateOf(spec.kind));
  uint64_t at = list.state_bytes;
  // An offset stays 0 when its part is not reserved.
  spec.state_offset = 0;
  spec.count_offset = 0;
  if (shape.size != 0) {
    // Rounds up to the state's alignment: with 13 bytes used and an alignment of 8, the state
    // starts at 16.
    at = (at + shape.align - 1) / shape.align * shape.align;
    spec.state_offset = static_cast<uint32_t>(at);
    at += shape.size;
  }
  if (countsValues(spec)) {
    // The count follows the state at int64 alignment: with at 20 it lands at 24, and state_bytes
    // becomes 32.
    at = (at + alignof(int64_t) - 1) / alignof(int64_t) * alignof(int64_t);
    spec.count_offset = static_cast<uint32_t>(at);
    at += sizeof(int64_t);
  }
  list.state_bytes = static_cast<uint32_t>(at);
  list.specs.push_back(std::move(spec));
}

std::vector<FieldSlice> AggregateSelectList::labelViews() const {
  // The slices view the strings in labels, so they hold only while labels is unchanged.
  return std::vector<FieldSlice>(labels.begin(), labels.end());
}

void boundBuiltTexts(AggregateSelectList& list, uint64_t max_bytes) noexcept {
  list.max_value_bytes = max_bytes;
  for (AggregateSpec& spec : list.specs) spec.max_text_bytes = max_bytes;
}

// Programs are keyed by pointer and text mode. sum(a+b) and avg(a+b) share one entry, but
// count(a+b) asks for text and gets a second entry over the same program.
AggregateInputs::AggregateInputs(std::span<const AggregateSpec> specs)
    : program_of_(specs.size(), UINT32_MAX), by_spec_(specs.size()) {
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].input == nullptr) continue;
    // Taken from the last spec that has an input; boundBuiltTexts gives every spec the same limit.
    max_text_bytes_ = specs[i].max_text_bytes;
    for (size_t p = 0; p < programs_.size(); ++p) {
      if (programs_[p].program == specs[i].input && programs_[p].as_text == specs[i].input_text) {
        program_of_[i] = static_cast<uint32_t>(p);
        break;
      }
    }
    if (program_of_[i] != UINT32_MAX) continue;
    program_of_[i] = static_cast<uint32_t>(programs_.size());
    programs_.push_back(Program{specs[i].input, specs[i].input_text});
  }
  values_.resize(programs_.size());
  // The fast path needs every program to be arithmetic and none to be read as text; with no
  // programs all_of is true.
  arithmetic_ = std::all_of(programs_.begin(), programs_.end(), [](const Program& p) {
    return p.program->arithmetic() && !p.as_text;
  });
}

Error AggregateInputs::eval(const FieldSlice* fields, size_t count, const Value*& out) noexcept {
  // Fast path: no registers and no arena, and each value comes straight from evalArithmetic.
  if (arithmetic_) {
    for (size_t p = 0; p < programs_.size(); ++p)
      values_[p] = evalArithmetic(*programs_[p].program, fields, count);
    // Entries of specs without an input are left as they were.
    for (size_t i = 0; i < program_of_.size(); ++i)
      if (program_of_[i] != UINT32_MAX) by_spec_[i] = values_[program_of_[i]];
    out = by_spec_.data();
    return Error::ok;
  }
  // Reset on every record while keeping its capacity, so any text handed out by the previous call
  // is no longer valid.
  arena_.reset(ArenaAllocator::ResetMode::retain_capacity);
  const Allocator allocator = arena_.allocator();
  for (size_t p = 0; p < programs_.size(); ++p) {
    const ExprProgram& program = *programs_[p].program;
    Value* regs = static_cast<Value*>(
        arena_.alloc(program.registerCount() * sizeof(Value), alignof(Value)));
    // A null block is a failure only when the program needs registers.
    if (regs == nullptr && program.registerCount() > 0) return Error::OutOfMemory;
    Value v;
    TAVIX_TRY(evalProgram(program, fields, count, regs, allocator, max_text_bytes_, v));
    // Text mode is set by the compiler for count, count_distinct and group_concat arguments.
    if (programs_[p].as_text) {
      std::string_view text;
      TAVIX_TRY(valueText(v, allocator, text));
      v = Value::ofText(text);
    }
    values_[p] = v;
  }
  for (size_t i = 0; i < program_of_.size(); ++i)
    if (program_of_[i] != UINT32_MAX) by_spec_[i] = values_[program_of_[i]];
  out = by_spec_.data();
  return Error::ok;
}

namespace {

// Registers come from the caller's arena, which holds them, along with any text built, until its
// next reset.
Error evalSlot(const ExprProgram& program, const FieldSlice* slots, size_t count,
               ArenaAllocator& arena, uint64_t max_bytes, Value& out) noexcept {
  Value* regs = static_cast<Value*>(
      arena.alloc(program.registerCount() * sizeof(Value), alignof(Value)));
  if (regs == nullptr && program.registerCount() > 0) return Error::OutOfMemory;
  return evalProgram(program, slots, count, regs, arena.allocator(), max_bytes, out);
}

}  // namespace

Error renderResultRow(const AggregateSelectList& list, FieldSlice* slots,
                      ArenaAllocator& arena) noexcept {
  const size_t count = list.slotCount();
  for (size_t i = 0; i < list.items.size(); ++i) {
    const AggregateOutputItem& item = list.items[i];
    FieldSlice& out = slots[list.outputSlot(i)];
    switch (item.kind) {
      // Copies the slice, not its bytes: keys sit at their own index and aggregates at
      // aggregateSlot.
      case OutputItemKind::group_key: out = slots[item.index]; break;
      case OutputItemKind::aggregate_value: out = slots[list.aggregateSlot(item.index)]; break;
      case OutputItemKind::expression: {
        Value v;
        TAVIX_TRY(evalSlot(item.program, slots, count, arena, list.max_value_bytes, v));
        std::string_view text;
        TAVIX_TRY(valueText(v, arena.allocator(), text));
        // The text lives in the arena and stays valid until the caller resets it.
        out = text;
        break;
      }
    }
  }
  // Sort values are evaluated after every output item, because ORDER BY expressions may read
  // output slots by their labels.
  for (size_t s = 0; s < list.sort_values.size(); ++s) {
    Value v;
    TAVIX_TRY(evalSlot(list.sort_values[s], slots, count, arena, list.max_value_bytes, v));
    std::string_view text;
    TAVIX_TRY(valueText(v, arena.allocator(), text));
    slots[list.sortSlot(s)] = text;
  }
  return Error::ok;
}

Error resultRowPasses(const AggregateSelectList& list, const FieldSlice* slots,
                      ArenaAllocator& arena, bool& passes) noexcept {
  passes = true;
  // No HAVING means every group's row passes.
  if (list.having.empty()) return Error::ok;
  Value v;
  TAVIX_TRY(evalSlot(list.having, slots, list.slotCount(), arena, list.max_value_bytes, v));
  passes = isTrue(v);
  return Error::ok;
}

}  // namespace tavix
