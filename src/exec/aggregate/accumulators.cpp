// Built with -ffp-contract=off (see CMakeLists.txt): the floating-point steps
// left here (a median's mean, an average's quotient) are rounded one by
// one, as written, so a fused multiply-add never changes their last bits
// between builds or machines.
// Sums and variances are exact integers until they are rendered.
#include "exec/aggregate/accumulators.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "engine/expr/row_predicates.h"
#include "engine/output/answer_budget.h"

namespace tavix {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A zero-filled array of `n` T from the arena (T is a plain record whose
// all-zero bytes are its empty value).
template <typename T>
T* zeroArray(ArenaAllocator& arena, size_t n) noexcept {
  void* p = arena.alloc(n * sizeof(T) + (n == 0 ? 1 : 0), alignof(T));
  if (p != nullptr) std::memset(p, 0, n * sizeof(T));
  return static_cast<T*>(p);
}

// The wide words of a slot, made on first need.
[[nodiscard]] Error wideOf(SumSlot& slot, ArenaAllocator& arena) noexcept {
  if (slot.wide != nullptr) return Error::ok;
  slot.wide = zeroArray<ExactSum>(arena, 1);
  return slot.wide == nullptr ? Error::OutOfMemory : Error::ok;
}

// Moves `fixed` into the wide words and starts it again at `next`.
[[nodiscard]] Error spillFixed(SumSlot& slot, __int128 next, ArenaAllocator& arena) noexcept {
  TAVIX_TRY(wideOf(slot, arena));
  TAVIX_TRY(addExactFixed(*slot.wide, slot.fixed, arena));
  slot.fixed = next;
  return Error::ok;
}

// A value the fixed part cannot hold: a zero, an infinity, a NaN, or a
// finite value with a bit below 2^-64 or above 2^125.
[[nodiscard]] Error addOutsideFixed(SumSlot& slot, double x, ArenaAllocator& arena) noexcept {
  if (x == 0) return Error::ok;
  if (std::isnan(x)) {
    slot.special |= kSumNaN;
    return Error::ok;
  }
  if (std::isinf(x)) {
    slot.special |= x < 0 ? kSumNegativeInfinity : kSumPositiveInfinity;
    return Error::ok;
  }
  TAVIX_TRY(wideOf(slot, arena));
  return addExactSum(*slot.wide, x, arena);
}

// Grows a list to hold at least `need` items: capacity + capacity / 2 +
// `step` items at a time.
template <typename T>
[[nodiscard]] Error reserveList(ValueList<T>& list, uint64_t need, uint64_t step,
                                ArenaAllocator& arena) noexcept {
  if (need <= list.capacity) return Error::ok;
  uint64_t capacity = list.capacity;
  while (capacity < need) capacity += capacity / 2 + step;
  void* p = arena.allocator().remap(list.items, list.capacity * sizeof(T), capacity * sizeof(T),
                                    alignof(T));
  if (p == nullptr) return Error::OutOfMemory;
  list.items = static_cast<T*>(p);
  list.capacity = capacity;
  return Error::ok;
}

// Values a median list grows by at least: small, since lists are often
// many and short (one per group) and an outgrown list stays in the arena.
constexpr uint64_t kMedianGrowth = 4;

[[nodiscard]] Error appendValue(ValueList<double>& list, double x, ArenaAllocator& arena) noexcept {
  if (list.length == list.capacity) TAVIX_TRY(reserveList(list, list.length + 1, kMedianGrowth, arena));
  list.items[list.length++] = x;
  list.present = true;
  return Error::ok;
}

// Bytes a group_concat list's room grows by at least (a few short texts:
// lists are often many and short, one per group).
constexpr uint64_t kConcatGrowthBytes = 32;

// The joined text of a list with `texts` texts of `text_bytes` bytes in all.
uint64_t joinedBytes(uint64_t text_bytes, uint64_t texts, size_t separator) noexcept {
  return texts == 0 ? 0 : text_bytes + separator * (texts - 1);
}

// Grows the run of a list to hold at least `need` bytes: capacity +
// capacity / 2 + kConcatGrowthBytes at a time.
[[nodiscard]] Error reserveTextBytes(TextList& list, uint64_t need, ArenaAllocator& arena) noexcept {
  if (need <= list.capacity) return Error::ok;
  uint64_t capacity = list.capacity;
  while (capacity < need) capacity += capacity / 2 + kConcatGrowthBytes;
  void* p = arena.allocator().remap(list.bytes, list.used, capacity, 1);
  if (p == nullptr) return Error::OutOfMemory;
  list.bytes = static_cast<char*>(p);
  list.capacity = capacity;
  return Error::ok;
}

// Adds one text to the list unless the joined text would then pass the
// answer limit, which overflows the list instead.
[[nodiscard]] Error appendText(TextList& list, FieldSlice text, size_t separator,
                               ArenaAllocator& arena) noexcept {
  list.present = true;
  if (list.overflowed) return Error::ok;
  if (joinedBytes(list.textBytes() + text.size(), list.length + 1, separator) > kMaxResultBytes) {
    list.overflowed = true;
    return Error::ok;
  }
  const uint64_t need = list.used + 4 + text.size();
  if (need > list.capacity) TAVIX_TRY(reserveTextBytes(list, need, arena));
  const auto size = static_cast<uint32_t>(text.size());
  std::memcpy(list.bytes + list.used, &size, 4);
  if (!text.empty()) std::memcpy(list.bytes + list.used + 4, text.data(), text.size());
  list.used = need;
  list.length += 1;
  return Error::ok;
}

// Appends every text of `from` to `into`, or overflows `into` when the two
// together would pass the answer limit.
[[nodiscard]] Error appendTextList(TextList& into, const TextList& from, size_t separator,
                                   ArenaAllocator& arena) noexcept {
  if (!from.present) return Error::ok;
  into.present = true;
  if (into.overflowed) return Error::ok;
  if (from.overflowed || joinedBytes(into.textBytes() + from.textBytes(),
                                     into.length + from.length, separator) > kMaxResultBytes) {
    into.overflowed = true;
    return Error::ok;
  }
  if (from.used == 0) return Error::ok;
  TAVIX_TRY(reserveTextBytes(into, into.used + from.used, arena));
  std::memcpy(into.bytes + into.used, from.bytes, from.used);
  into.used += from.used;
  into.length += from.length;
  return Error::ok;
}

[[nodiscard]] Error insertDistinct(DistinctValueSet& set, FieldSlice text, uint64_t hash,
                                   ArenaAllocator& arena) noexcept {
  bool added = false;
  TAVIX_TRY(set.set.insert(text, hash, arena.allocator(), added));
  set.present = true;
  return Error::ok;
}

// A min or max taking `x` (not a NaN), or the `from_count` values of
// another whose extreme is `x`: the first value taken is the extreme.
inline void takeMin(double& min, int64_t& count, double x, int64_t from_count = 1) noexcept {
  if (count == 0 || x < min) min = x;
  count += from_count;
}
inline void takeMax(double& max, int64_t& count, double x, int64_t from_count = 1) noexcept {
  if (count == 0 || x > max) max = x;
  count += from_count;
}

// The numbers of the fields one record has read so far, so that aggregates
// over the same column (sum, min and max of one price) read it once. A few
// columns suffice: further ones are simply read again.
class RecordNumbers {
 public:
  bool read(const FieldSlice* fields, uint64_t column, double& x) noexcept {
    for (size_t k = 0; k < count_; ++k) {
      if (columns_[k] == column) {
        x = values_[k];
        return numbers_[k];
      }
    }
    const bool number = readFieldNumber(fields[column], x);
    if (count_ < kSlots) {
      columns_[count_] = column;
      values_[count_] = x;
      numbers_[count_] = number;
      ++count_;
    }
    return number;
  }

 private:
  static constexpr size_t kSlots = 4;
  size_t count_ = 0;
  uint64_t columns_[kSlots];
  double values_[kSlots];
  bool numbers_[kSlots];
};

// The number spec `spec` takes from the record, if any.
inline bool numericInput(const AggregateSpec& spec, const FieldSlice* fields, size_t field_count,
                         RecordNumbers& numbers, double& x) noexcept {
  if (spec.has_case) {
    x = conditionalValue(spec.case_block, fields, field_count);
    return true;
  }
  return spec.has_column && spec.column < field_count && numbers.read(fields, spec.column, x);
}

inline bool textInput(const AggregateSpec& spec, const FieldSlice* fields, size_t field_count,
                      FieldSlice& text) noexcept {
  if (!spec.has_column || spec.column >= field_count) return false;
  text = fields[spec.column];
  return true;
}

// `text` in `allocator`; the empty text needs no block.
[[nodiscard]] Error ownText(const Allocator& allocator, std::string_view text,
                            std::string_view& out) noexcept {
  return allocator.copyText(text, out) ? Error::ok : Error::OutOfMemory;
}

// Calls f(text) for every text of the list in the order taken.
template <typename F>
void forEachText(const TextList& list, F&& f) {
  for (uint64_t at = 0; at < list.used;) {
    uint32_t size = 0;
    std::memcpy(&size, list.bytes + at, 4);
    f(FieldSlice(list.bytes + at + 4, size));
    at += 4 + uint64_t{size};
  }
}

[[nodiscard]] Error renderConcat(const Allocator& allocator, const TextList& list,
                                 std::string_view separator, std::string_view& out) noexcept {
  out = {};
  if (list.overflowed) return Error::FileTooBig;
  if (!list.present || list.length == 0) return Error::ok;
  const uint64_t total = joinedBytes(list.textBytes(), list.length, separator.size());
  if (total == 0) return Error::ok;
  char* p = static_cast<char*>(allocator.alloc(total, 1));
  if (p == nullptr) return Error::OutOfMemory;
  size_t at = 0;
  bool first = true;
  const auto join = [&](FieldSlice t) {
    if (!first && !separator.empty()) {
      std::memcpy(p + at, separator.data(), separator.size());
      at += separator.size();
    }
    first = false;
    if (!t.empty()) std::memcpy(p + at, t.data(), t.size());
    at += t.size();
  };
  if (list.marks == nullptr || std::is_sorted(list.marks, list.marks + list.length)) {
    forEachText(list, join);
  } else {
    // The texts in mark order, equal marks in the order taken.
    struct Item {
      uint32_t mark;
      FieldSlice text;
    };
    Item* items = static_cast<Item*>(allocator.alloc(list.length * sizeof(Item), alignof(Item)));
    if (items == nullptr) return Error::OutOfMemory;
    uint64_t k = 0;
    forEachText(list, [&](FieldSlice t) {
      items[k] = Item{list.marks[k], t};
      ++k;
    });
    std::stable_sort(items, items + list.length,
                     [](const Item& a, const Item& b) { return a.mark < b.mark; });
    for (uint64_t i = 0; i < list.length; ++i) join(items[i].text);
    allocator.free(items, list.length * sizeof(Item));
  }
  out = {p, total};
  return Error::ok;
}

// addToSumSlot, inlined into the per-record loops.
[[gnu::always_inline]] [[nodiscard]] inline Error addToSum(SumSlot& slot, double x,
                                                           ArenaAllocator& arena) noexcept {
  // x = m * 2^(biased - 1075), so x = m * 2^shift in units of 2^-64.
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int shift = static_cast<int>((bits >> 52) & 0x7FF) - 1011;
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  unsigned __int128 v;
  if (shift >= 0) {
    // Below 2^126 in units: the value and its negation fit the signed part.
    if (shift > 73) [[unlikely]] return addOutsideFixed(slot, x, arena);
    v = static_cast<unsigned __int128>(m) << shift;
  } else {
    // Only the zero bits of m may be shifted out (the leading one is bit 52).
    if (shift < -52 || (m & ((uint64_t{1} << -shift) - 1)) != 0) [[unlikely]]
      return addOutsideFixed(slot, x, arena);
    v = m >> -shift;
  }
  const __int128 value = (bits >> 63) != 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  __int128 total;
  if (__builtin_add_overflow(slot.fixed, value, &total)) [[unlikely]]
    return spillFixed(slot, value, arena);
  slot.fixed = total;
  return Error::ok;
}

}  // namespace

Error addToSumSlot(SumSlot& slot, double x, ArenaAllocator& arena) noexcept {
  return addToSum(slot, x, arena);
}

Error mergeSumSlots(SumSlot& into, const SumSlot& from, ArenaAllocator& arena) noexcept {
  into.special |= from.special;
  __int128 total;
  if (__builtin_add_overflow(into.fixed, from.fixed, &total)) {
    TAVIX_TRY(spillFixed(into, from.fixed, arena));
  } else {
    into.fixed = total;
  }
  if (from.wide == nullptr) return Error::ok;
  TAVIX_TRY(wideOf(into, arena));
  return mergeExactSum(*into.wide, *from.wide, arena);
}

namespace {

// The value of a slot that took a value that is not finite: the quiet NaN
// after a NaN or after both infinities, else the one infinity taken. False
// when every value taken was finite.
bool specialSumValue(const SumSlot& slot, double& out) noexcept {
  constexpr uint8_t kBothInfinities = kSumPositiveInfinity | kSumNegativeInfinity;
  if ((slot.special & kSumNaN) != 0 || (slot.special & kBothInfinities) == kBothInfinities) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if ((slot.special & kSumPositiveInfinity) != 0) {
    out = kInfinity;
    return true;
  }
  if ((slot.special & kSumNegativeInfinity) != 0) {
    out = -kInfinity;
    return true;
  }
  return false;
}

}  // namespace

double sumSlotValue(const SumSlot& slot) noexcept {
  double special = 0;
  if (specialSumValue(slot, special)) return special;
  return slot.wide == nullptr ? roundFixedSum(slot.fixed) : roundExactSum(*slot.wide, slot.fixed);
}

double sumSlotMean(const SumSlot& slot, uint64_t count) noexcept {
  double special = 0;
  if (specialSumValue(slot, special)) return special;
  return roundExactMean(slot.wide, slot.fixed, count);
}

StateShape accumulatorStateShape(AccumulatorState state) noexcept {
  switch (state) {
    case AccumulatorState::none: return StateShape{0, 1};
    case AccumulatorState::sum: return StateShape{sizeof(SumSlot), alignof(SumSlot)};
    case AccumulatorState::min:
    case AccumulatorState::max: return StateShape{sizeof(double), alignof(double)};
    case AccumulatorState::moments: return StateShape{sizeof(ExactMoments), alignof(ExactMoments)};
    case AccumulatorState::distinct:
      return StateShape{sizeof(DistinctValueSet), alignof(DistinctValueSet)};
    case AccumulatorState::median:
      return StateShape{sizeof(ValueList<double>), alignof(ValueList<double>)};
    case AccumulatorState::concat: return StateShape{sizeof(TextList), alignof(TextList)};
  }
  return StateShape{0, 1};
}

namespace {

// The alignment of a block's values: the largest of any state.
constexpr size_t kValuesAlign = alignof(std::max_align_t);
static_assert(alignof(SumSlot) <= kValuesAlign && alignof(ExactMoments) <= kValuesAlign);

}  // namespace

Error makeAccumulatorLayout(std::span<const AggregateSpec> specs, AccumulatorLayout& out) noexcept {
  out = AccumulatorLayout{};
  // The offsets appendAggregateSpec gives: each state and count after the
  // ones before, aligned.
  size_t at = 0;
  for (const AggregateSpec& spec : specs) {
    const StateShape shape = accumulatorStateShape(accumulatorStateOf(spec.kind));
    if (shape.size != 0) {
      at = (at + shape.align - 1) / shape.align * shape.align;
      if (spec.state_offset != at) return Error::InvalidArgument;
      at += shape.size;
    }
    if (countsValues(spec)) {
      at = (at + alignof(int64_t) - 1) / alignof(int64_t) * alignof(int64_t);
      if (spec.count_offset != at) return Error::InvalidArgument;
      at += sizeof(int64_t);
    }
  }
  out.bytes = at;
  return Error::ok;
}

Error newGroupAccumulators(ArenaAllocator& arena, std::span<const FieldSlice> key_parts,
                           const AccumulatorLayout& layout, GroupAccumulators& out) noexcept {
  GroupAccumulators block;
  block.key_parts = key_parts.data();
  if (layout.bytes != 0) {
    block.values = static_cast<char*>(arena.alloc(layout.bytes, kValuesAlign));
    if (block.values == nullptr) return Error::OutOfMemory;
    std::memset(block.values, 0, layout.bytes);
  }
  out = block;
  return Error::ok;
}

double conditionalValue(const ConditionalBlock& block, const FieldSlice* fields,
                        size_t field_count) noexcept {
  const FieldSlice field =
      block.condition_column < field_count ? fields[block.condition_column] : FieldSlice();
  const NumericOperand& operand =
      evalComparison(block.condition, field) ? block.then_operand : block.else_operand;
  return evalNumericOperand(operand, fields, field_count);
}

Error accumulateGroupRow(std::span<const AggregateSpec> specs, GroupAccumulators& block,
                         const FieldSlice* fields, size_t field_count, ArenaAllocator& arena,
                         std::span<ShardedStringSetWriter* const> shared_distinct) noexcept {
  block.rows += 1;
  RecordNumbers numbers;
  for (size_t i = 0; i < specs.size(); ++i) {
    const AggregateSpec& spec = specs[i];
    double x = 0;
    FieldSlice text;
    switch (spec.kind) {
      case AggregateKind::count:
        if (!spec.has_case && textInput(spec, fields, field_count, text) && !text.empty())
          countOf(block, spec) += 1;
        break;
      case AggregateKind::count_distinct:
        if (!textInput(spec, fields, field_count, text)) break;
        if (i < shared_distinct.size() && shared_distinct[i] != nullptr) {
          TAVIX_TRY(shared_distinct[i]->insert(text, hashText(text)));
        } else {
          TAVIX_TRY(insertDistinct(stateOf<DistinctValueSet>(block, spec), text, hashText(text), arena));
        }
        break;
      case AggregateKind::sum:
      case AggregateKind::avg:
        if (numericInput(spec, fields, field_count, numbers, x)) {
          TAVIX_TRY(addToSum(stateOf<SumSlot>(block, spec), x, arena));
          countOf(block, spec) += 1;
        }
        break;
      case AggregateKind::min:
        // A NaN compares false and is never taken; an infinity is.
        if (numericInput(spec, fields, field_count, numbers, x) && !std::isnan(x))
          takeMin(stateOf<double>(block, spec), countOf(block, spec), x);
        break;
      case AggregateKind::max:
        if (numericInput(spec, fields, field_count, numbers, x) && !std::isnan(x))
          takeMax(stateOf<double>(block, spec), countOf(block, spec), x);
        break;
      case AggregateKind::median:
        if (numericInput(spec, fields, field_count, numbers, x))
          TAVIX_TRY(appendValue(stateOf<ValueList<double>>(block, spec), x, arena));
        break;
      case AggregateKind::var_pop:
      case AggregateKind::stddev_pop:
      case AggregateKind::var_samp:
      case AggregateKind::stddev_samp:
        if (numericInput(spec, fields, field_count, numbers, x)) {
          TAVIX_TRY(addExactMoment(stateOf<ExactMoments>(block, spec), x, arena));
          countOf(block, spec) += 1;
        }
        break;
      case AggregateKind::group_concat:
        if (textInput(spec, fields, field_count, text))
          TAVIX_TRY(appendText(stateOf<TextList>(block, spec), text, spec.separator.size(), arena));
        break;
    }
  }
  return Error::ok;
}

void AccumulatorPlan::compile(std::span<const AggregateSpec> specs) noexcept {
  *this = AccumulatorPlan{};
  if (specs.size() > kMaxSlots) return;
  for (size_t i = 0; i < specs.size(); ++i) {
    const AggregateSpec& spec = specs[i];
    if (spec.has_case) return;
    const Slots slot{spec.state_offset, spec.count_offset};
    if (spec.kind == AggregateKind::count) {
      if (spec.has_column) counts_[count_count_++] = CountColumn{spec.column, slot.count};
      continue;  // count(*) reads only `rows`
    }
    if (spec.kind != AggregateKind::sum && spec.kind != AggregateKind::avg &&
        spec.kind != AggregateKind::min && spec.kind != AggregateKind::max)
      return;
    if (!spec.has_column) continue;  // takes no value from any record
    size_t k = 0;
    while (k < column_count_ && columns_[k].column != spec.column) ++k;
    if (k == column_count_) {
      if (column_count_ == kMaxColumns) return;
      columns_[column_count_++].column = spec.column;
    }
    NumericColumn& c = columns_[k];
    if (spec.kind == AggregateKind::min) {
      c.mins[c.min_count++] = slot;
    } else if (spec.kind == AggregateKind::max) {
      c.maxs[c.max_count++] = slot;
    } else {
      c.sums[c.sum_count++] = slot;
    }
  }
  one_sum_ = count_count_ == 0 && column_count_ == 1 && columns_[0].sum_count == 1 &&
             columns_[0].min_count == 0 && columns_[0].max_count == 0;
  direct_ = true;
}

Error AccumulatorPlan::accumulateOneSum(GroupAccumulators& block, const FieldSlice* fields,
                                        size_t field_count, ArenaAllocator& arena) const noexcept {
  // accumulateDirect's steps for one column with one sum or avg slot and
  // nothing else.
  block.rows += 1;
  const NumericColumn& c = columns_[0];
  double x = 0;
  if (c.column < field_count && readFieldNumber(fields[c.column], x)) {
    TAVIX_TRY(addToSum(*reinterpret_cast<SumSlot*>(block.values + c.sums[0].value), x, arena));
    *reinterpret_cast<int64_t*>(block.values + c.sums[0].count) += 1;
  }
  return Error::ok;
}

Error AccumulatorPlan::accumulateDirect(GroupAccumulators& block, const FieldSlice* fields,
                                        size_t field_count, ArenaAllocator& arena) const noexcept {
  block.rows += 1;
  char* const values = block.values;
  const auto count = [values](uint32_t offset) -> int64_t& {
    return *reinterpret_cast<int64_t*>(values + offset);
  };
  const auto number = [values](uint32_t offset) -> double& {
    return *reinterpret_cast<double*>(values + offset);
  };
  for (size_t k = 0; k < count_count_; ++k) {
    const CountColumn& c = counts_[k];
    if (c.column < field_count && !fields[c.column].empty()) count(c.offset) += 1;
  }
  for (size_t k = 0; k < column_count_; ++k) {
    const NumericColumn& c = columns_[k];
    double x = 0;
    if (c.column >= field_count || !readFieldNumber(fields[c.column], x)) continue;
    for (size_t j = 0; j < c.sum_count; ++j) {
      TAVIX_TRY(addToSum(*reinterpret_cast<SumSlot*>(values + c.sums[j].value), x, arena));
      count(c.sums[j].count) += 1;
    }
    // A NaN compares false and is never taken by min or max; an infinity is.
    if (std::isnan(x)) continue;
    for (size_t j = 0; j < c.min_count; ++j) takeMin(number(c.mins[j].value), count(c.mins[j].count), x);
    for (size_t j = 0; j < c.max_count; ++j) takeMax(number(c.maxs[j].value), count(c.maxs[j].count), x);
  }
  return Error::ok;
}

Error mergeGroupAccumulators(GroupAccumulators& into, const GroupAccumulators& from,
                             std::span<const AggregateSpec> specs, ArenaAllocator& arena) noexcept {
  into.rows += from.rows;
  for (const AggregateSpec& spec : specs) {
    switch (spec.kind) {
      case AggregateKind::count:
        if (countsValues(spec)) countOf(into, spec) += countOf(from, spec);
        break;
      case AggregateKind::count_distinct: {
        const DistinctValueSet& source = stateOf<DistinctValueSet>(from, spec);
        if (!source.present) break;
        DistinctValueSet& target = stateOf<DistinctValueSet>(into, spec);
        target.present = true;
        Error error = Error::ok;
        source.set.forEach([&](std::string_view key, uint64_t hash) {
          if (error == Error::ok) error = insertDistinct(target, key, hash, arena);
        });
        TAVIX_TRY(error);
        break;
      }
      case AggregateKind::sum:
      case AggregateKind::avg:
        TAVIX_TRY(mergeSumSlots(stateOf<SumSlot>(into, spec), stateOf<SumSlot>(from, spec), arena));
        countOf(into, spec) += countOf(from, spec);
        break;
      case AggregateKind::min:
        if (countOf(from, spec) != 0)
          takeMin(stateOf<double>(into, spec), countOf(into, spec), stateOf<double>(from, spec),
                  countOf(from, spec));
        break;
      case AggregateKind::max:
        if (countOf(from, spec) != 0)
          takeMax(stateOf<double>(into, spec), countOf(into, spec), stateOf<double>(from, spec),
                  countOf(from, spec));
        break;
      case AggregateKind::median: {
        const ValueList<double>& source = stateOf<ValueList<double>>(from, spec);
        if (!source.present) break;
        ValueList<double>& target = stateOf<ValueList<double>>(into, spec);
        TAVIX_TRY(reserveList(target, target.length + source.length, kMedianGrowth, arena));
        if (source.length != 0)
          std::memcpy(target.items + target.length, source.items, source.length * sizeof(double));
        target.length += source.length;
        target.present = true;
        break;
      }
      case AggregateKind::var_pop:
      case AggregateKind::stddev_pop:
      case AggregateKind::var_samp:
      case AggregateKind::stddev_samp:
        TAVIX_TRY(mergeExactMoments(stateOf<ExactMoments>(into, spec),
                                    stateOf<ExactMoments>(from, spec), arena));
        countOf(into, spec) += countOf(from, spec);
        break;
      case AggregateKind::group_concat:
        TAVIX_TRY(appendTextList(stateOf<TextList>(into, spec), stateOf<TextList>(from, spec),
                                 spec.separator.size(), arena));
        break;
    }
  }
  return Error::ok;
}

Error markNewConcatItems(std::span<const AggregateSpec> specs, GroupAccumulators& block,
                         uint32_t mark, bool marked_lists_only, ArenaAllocator& arena) noexcept {
  for (const AggregateSpec& spec : specs) {
    if (spec.kind != AggregateKind::group_concat) continue;
    TextList& list = stateOf<TextList>(block, spec);
    if (list.marked == list.length || (marked_lists_only && list.marks == nullptr)) continue;
    if (list.mark_capacity < list.length) {
      const uint64_t capacity = std::max(list.mark_capacity + list.mark_capacity / 2, list.length);
      void* p = arena.allocator().remap(list.marks, list.mark_capacity * sizeof(uint32_t),
                                        capacity * sizeof(uint32_t), alignof(uint32_t));
      if (p == nullptr) return Error::OutOfMemory;
      list.marks = static_cast<uint32_t*>(p);
      list.mark_capacity = capacity;
    }
    std::fill(list.marks + list.marked, list.marks + list.length, mark);
    list.marked = list.length;
  }
  return Error::ok;
}

Error renderAggregateValue(const Allocator& allocator, const AggregateSpec& spec,
                           GroupAccumulators& block,
                           std::optional<uint64_t> shared_distinct_count,
                           std::string_view& out) noexcept {
  out = {};
  const OutputPrecision p = spec.precision;
  // count(*) reads only the block's row count, so a grouped count(*) does
  // not load the group's counter array.
  if (spec.kind == AggregateKind::count && !spec.has_column)
    return formatInteger(allocator, static_cast<int64_t>(block.rows), out);
  const int64_t count = countsValues(spec) ? countOf(block, spec) : 0;
  switch (spec.kind) {
    case AggregateKind::count: return formatInteger(allocator, count, out);
    case AggregateKind::count_distinct: {
      uint64_t n = 0;
      if (shared_distinct_count) {
        n = *shared_distinct_count;
      } else if (const DistinctValueSet& set = stateOf<DistinctValueSet>(block, spec); set.present) {
        n = set.set.size();
      }
      return formatInteger(allocator, static_cast<int64_t>(n), out);
    }
    case AggregateKind::sum:
    case AggregateKind::avg: {
      if (count <= 0) return Error::ok;
      // A NaN sum is the one quiet NaN, "nan", whatever the signs of the
      // NaNs taken; so is the mean of such values.
      const double t = spec.kind == AggregateKind::avg
                           ? sumSlotMean(stateOf<SumSlot>(block, spec), static_cast<uint64_t>(count))
                           : sumSlotValue(stateOf<SumSlot>(block, spec));
      return formatNumber(allocator, t, p, out);
    }
    case AggregateKind::min:
      return count <= 0 ? Error::ok : formatNumber(allocator, stateOf<double>(block, spec), p, out);
    case AggregateKind::max:
      return count <= 0 ? Error::ok : formatNumber(allocator, stateOf<double>(block, spec), p, out);
    case AggregateKind::median: return formatMedian(allocator, stateOf<ValueList<double>>(block, spec), p, out);
    case AggregateKind::var_pop:
    case AggregateKind::stddev_pop: {
      if (count <= 0) return ownText(allocator, "0", out);
      const auto n = static_cast<uint64_t>(count);
      double v = exactVariance(stateOf<ExactMoments>(block, spec), n, n);
      if (spec.kind == AggregateKind::stddev_pop) v = std::sqrt(v);
      return formatNumber(allocator, v, p, out);
    }
    case AggregateKind::var_samp:
    case AggregateKind::stddev_samp: {
      if (count <= 1) return Error::ok;
      const auto n = static_cast<uint64_t>(count);
      double v = exactVariance(stateOf<ExactMoments>(block, spec), n, n - 1);
      if (spec.kind == AggregateKind::stddev_samp) v = std::sqrt(v);
      return formatNumber(allocator, v, p, out);
    }
    case AggregateKind::group_concat:
      return renderConcat(allocator, stateOf<TextList>(block, spec), spec.separator, out);
  }
  return Error::ok;
}

Error formatMedian(const Allocator& allocator, ValueList<double>& list, OutputPrecision precision,
                   std::string_view& out) noexcept {
  out = {};
  if (!list.present || list.length == 0) return Error::ok;
  double* const begin = list.items;
  double* const end = list.items + list.length;
  const size_t k = static_cast<size_t>(list.length / 2);
  // NaNs go last, so the numbers in front are ordered by `<` alone, a strict
  // weak order that the selection needs.
  double* const numbers_end = std::partition(begin, end, [](double v) { return !std::isnan(v); });
  double m = std::numeric_limits<double>::quiet_NaN();
  if (begin + k < numbers_end) {
    // Introselect: linear on average, never quadratic, and balanced on runs
    // of equal values.
    std::nth_element(begin, begin + k, numbers_end);
    m = begin[k];
    if (list.length % 2 == 0) {
      const double below = *std::max_element(begin, begin + k);
      const double sum = m + below;
      m = std::isfinite(sum) || !std::isfinite(m) || !std::isfinite(below) ? sum * 0.5
                                                                            : m * 0.5 + below * 0.5;
    }
  }
  return formatNumber(allocator, m, precision, out);
}

}  // namespace tavix
