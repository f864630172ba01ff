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

// The total of a slot in the fixed form.
inline unsigned __int128 fixedBits(const SumSlot& slot) noexcept {
  return (static_cast<unsigned __int128>(slot.high) << 64) | slot.low;
}
inline bool isWide(const SumSlot& slot) noexcept { return slot.high == kSumWideMark; }
inline WideSum& wideOf(const SumSlot& slot) noexcept {
  return *reinterpret_cast<WideSum*>(static_cast<uintptr_t>(slot.low));
}
// Whether a total whose upper word is `high` lies in the fixed range: its two
// top bits equal (00 or 11, so that (high >> 62) + 1 has bit 1 clear).
inline bool inFixedRange(uint64_t high) noexcept { return (((high >> 62) + 1) & 2) == 0; }

// The wide form of the slot, made from its fixed total on first need.
[[nodiscard]] Error widen(SumSlot& slot, ArenaAllocator& arena) noexcept {
  if (isWide(slot)) return Error::ok;
  WideSum* wide = zeroArray<WideSum>(arena, 1);
  if (wide == nullptr) return Error::OutOfMemory;
  wide->fixed = static_cast<__int128>(fixedBits(slot));
  slot.low = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(wide));
  slot.high = kSumWideMark;
  return Error::ok;
}

// Adds the integer `fixed` * 2^-64 to the wide form: into its 128-bit part,
// which spills into the exact words when the addition would overflow it.
[[nodiscard]] Error addFixedToWide(WideSum& wide, __int128 fixed, ArenaAllocator& arena) noexcept {
  __int128 total;
  if (!__builtin_add_overflow(wide.fixed, fixed, &total)) {
    wide.fixed = total;
    return Error::ok;
  }
  TAVIX_TRY(addExactFixed(wide.exact, wide.fixed, arena));
  wide.fixed = fixed;
  return Error::ok;
}

// `x` as an integer in units of 2^-64 when its bits all lie between 2^-64
// and 2^125: then below 2^126 - 2^73 in magnitude. False for any other
// value (a zero, an infinity, a NaN, a bit outside that range).
[[gnu::always_inline]] inline bool fixedValueOf(double x, unsigned __int128& value) noexcept {
  // x = m * 2^(biased - 1075), so x = m * 2^shift in units of 2^-64.
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int shift = static_cast<int>((bits >> 52) & 0x7FF) - 1011;
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  unsigned __int128 v;
  if (shift >= 0) {
    if (shift > 73) [[unlikely]] return false;
    v = static_cast<unsigned __int128>(m) << shift;
  } else {
    // Only the zero bits of m may be shifted out (the leading one is bit 52).
    if (shift < -52 || (m & ((uint64_t{1} << -shift) - 1)) != 0) [[unlikely]] return false;
    v = m >> -shift;
  }
  // The negation modulo 2^128 is the two's complement of the signed value.
  value = (bits >> 63) != 0 ? -v : v;
  return true;
}

// Adds `x` to the wide form.
[[nodiscard]] Error addToWide(WideSum& wide, double x, ArenaAllocator& arena) noexcept {
  unsigned __int128 value;
  if (fixedValueOf(x, value)) return addFixedToWide(wide, static_cast<__int128>(value), arena);
  if (x == 0) return Error::ok;
  if (std::isnan(x)) {
    wide.special |= kSumNaN;
    return Error::ok;
  }
  if (std::isinf(x)) {
    wide.special |= x < 0 ? kSumNegativeInfinity : kSumPositiveInfinity;
    return Error::ok;
  }
  return addExactSum(wide.exact, x, arena);
}

// Adds `x` to a slot whose fixed form cannot take it: the value lies outside
// the fixed range, the total would leave it, or the slot is wide already.
[[gnu::noinline]] [[nodiscard]] Error addToSumSlow(SumSlot& slot, double x,
                                                   ArenaAllocator& arena) noexcept {
  if (x == 0) return Error::ok;
  TAVIX_TRY(widen(slot, arena));
  return addToWide(wideOf(slot), x, arena);
}

// The exact words of a wide form, or null when it never needed them.
const ExactSum* exactOrNull(const WideSum& wide) noexcept {
  return wide.exact.positive.length == 0 && wide.exact.negative.length == 0 ? nullptr
                                                                            : &wide.exact;
}

// The room of a median list of `length` values: none while the value is
// kept in place, else the smallest power of two, at least 4, that holds them.
uint64_t valueRoom(uint64_t length) noexcept {
  return length <= 1 ? 0 : std::bit_ceil(std::max<uint64_t>(length, 4));
}

// Makes room in `list` for `need` (at least 2) values: the array made, its
// first value the one kept in place, or grown to valueRoom(need).
[[nodiscard]] Error reserveValues(ValueList& list, uint64_t need, ArenaAllocator& arena) noexcept {
  const uint64_t room = valueRoom(list.length);
  if (need <= room) return Error::ok;
  const uint64_t capacity = valueRoom(need);
  if (room == 0) {
    auto* items = static_cast<double*>(arena.alloc(capacity * sizeof(double), alignof(double)));
    if (items == nullptr) return Error::OutOfMemory;
    if (list.length == 1) items[0] = list.one;
    list.items = items;
    return Error::ok;
  }
  void* p = arena.allocator().remap(list.items, room * sizeof(double), capacity * sizeof(double),
                                    alignof(double));
  if (p == nullptr) return Error::OutOfMemory;
  list.items = static_cast<double*>(p);
  return Error::ok;
}

[[nodiscard]] Error appendValue(ValueList& list, double x, ArenaAllocator& arena) noexcept {
  if (list.length == 0) {
    list.one = x;
    list.length = 1;
    return Error::ok;
  }
  TAVIX_TRY(reserveValues(list, list.length + 1, arena));
  list.items[list.length++] = x;
  return Error::ok;
}

// Appends the values of `from` to `into`.
[[nodiscard]] Error appendValues(ValueList& into, ValueList& from, ArenaAllocator& arena) noexcept {
  if (from.length == 0) return Error::ok;
  if (into.length == 0 && from.length == 1) {
    into.one = from.one;
    into.length = 1;
    return Error::ok;
  }
  const uint64_t length = into.length + from.length;
  TAVIX_TRY(reserveValues(into, length, arena));
  const std::span<double> values = from.view();
  std::memcpy(into.items + into.length, values.data(), values.size() * sizeof(double));
  into.length = length;
  return Error::ok;
}

// Bytes a group_concat list's room grows by at least (a few short texts:
// lists are often many and short, one per group).
constexpr uint64_t kConcatGrowthBytes = 32;

// The joined text of a list with `texts` texts of `text_bytes` bytes in all.
uint64_t joinedBytes(uint64_t text_bytes, uint64_t texts, size_t separator) noexcept {
  return texts == 0 ? 0 : text_bytes + separator * (texts - 1);
}

// Grows the run of a list to hold at least `need` bytes: made as long as
// `need` (a list's first text), then grown by capacity / 2 +
// kConcatGrowthBytes at a time.
[[nodiscard]] Error reserveTextBytes(TextList& list, uint64_t need, ArenaAllocator& arena) noexcept {
  if (need <= list.capacity) return Error::ok;
  uint64_t capacity = list.capacity;
  if (capacity == 0) capacity = need;
  while (capacity < need) capacity += capacity / 2 + kConcatGrowthBytes;
  void* p = arena.allocator().remap(list.bytes, list.used, capacity, 1);
  if (p == nullptr) return Error::OutOfMemory;
  list.bytes = static_cast<char*>(p);
  list.capacity = capacity;
  return Error::ok;
}

// Adds one text to the list unless the joined text would then pass
// `max_bytes` (the answer's bound), which overflows the list instead.
[[nodiscard]] Error appendText(TextList& list, FieldSlice text, size_t separator,
                               uint64_t max_bytes, ArenaAllocator& arena) noexcept {
  if (list.overflowed) return Error::ok;
  if (joinedBytes(list.textBytes() + text.size(), list.length + 1, separator) > max_bytes) {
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
// together would pass `max_bytes` (the answer's bound).
[[nodiscard]] Error appendTextList(TextList& into, const TextList& from, size_t separator,
                                   uint64_t max_bytes, ArenaAllocator& arena) noexcept {
  if (into.overflowed) return Error::ok;
  if (from.overflowed || joinedBytes(into.textBytes() + from.textBytes(),
                                     into.length + from.length, separator) > max_bytes) {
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

// Where an empty text of a distinct slot points: not null, which is the
// empty slot.
constexpr char kEmptyText[1] = {0};

// The one text of a distinct slot that holds one.
FieldSlice singleText(const DistinctValueSet& set) noexcept {
  return FieldSlice(static_cast<const char*>(set.items), static_cast<size_t>(set.single >> 1));
}

// The set of a distinct slot past its first text.
FlatTextSet& textSetOf(const DistinctValueSet& set) noexcept {
  return *static_cast<FlatTextSet*>(const_cast<void*>(set.items));
}

[[nodiscard]] Error insertDistinct(DistinctValueSet& set, FieldSlice text, uint64_t hash,
                                   ArenaAllocator& arena) noexcept {
  const Allocator memory = arena.allocator();
  bool added = false;
  if (set.items == nullptr) {
    std::string_view copy;
    if (!memory.copyText(text, copy)) return Error::OutOfMemory;
    set.items = text.empty() ? kEmptyText : copy.data();
    set.single = 1 + 2 * uint64_t{text.size()};
    return Error::ok;
  }
  if (set.single == 0) return textSetOf(set).insert(text, hash, memory, added);
  const FieldSlice one = singleText(set);
  if (one == text) return Error::ok;
  // The second distinct text: the slot becomes a set of both, once both
  // are in it.
  auto* made = static_cast<FlatTextSet*>(arena.alloc(sizeof(FlatTextSet), alignof(FlatTextSet)));
  if (made == nullptr) return Error::OutOfMemory;
  FlatTextSet* texts = ::new (made) FlatTextSet();
  TAVIX_TRY(texts->insert(one, hashText(one), memory, added));
  TAVIX_TRY(texts->insert(text, hash, memory, added));
  set.items = texts;
  set.single = 0;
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

// The number aggregate `spec` takes from the record, if any: a computed
// argument's number as it is, its text by the field number rule.
inline bool numericInput(const AggregateSpec& spec, const FieldSlice* fields, size_t field_count,
                         RecordNumbers& numbers, const Value* input, double& x) noexcept {
  if (spec.has_case) {
    x = conditionalValue(spec.case_block, fields, field_count);
    return true;
  }
  if (input != nullptr) {
    if (input->isNumber()) {
      x = input->number();
      return true;
    }
    return readFieldNumber(input->text, x);
  }
  return spec.has_column && spec.column < field_count && numbers.read(fields, spec.column, x);
}

// The text aggregate `spec` takes from the record, if any (a computed
// argument of a text-taking aggregate is evaluated to its text).
inline bool textInput(const AggregateSpec& spec, const FieldSlice* fields, size_t field_count,
                      const Value* input, FieldSlice& text) noexcept {
  if (input != nullptr) {
    text = input->text;
    return true;
  }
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
  if (list.length == 0) return Error::ok;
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
  const TextMarks* marks = (list.marks & TextList::kSingleMark) != 0
                               ? nullptr
                               : reinterpret_cast<const TextMarks*>(static_cast<uintptr_t>(list.marks));
  if (marks == nullptr || std::is_sorted(marks->marks, marks->marks + list.length)) {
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
      items[k] = Item{marks->marks[k], t};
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

// addToSumSlot, inlined into the per-record loops: one addition and one
// test of the total's top bits (see SumSlot) while the fixed form holds.
// Measured against a call per value: Q2 on one CPU 1.03-1.05 s -> 1.00 s.
[[gnu::always_inline]] [[nodiscard]] inline Error addToSum(SumSlot& slot, double x,
                                                           ArenaAllocator& arena) noexcept {
  unsigned __int128 value;
  if (!fixedValueOf(x, value)) [[unlikely]] return addToSumSlow(slot, x, arena);
  const unsigned __int128 total = fixedBits(slot) + value;
  const auto high = static_cast<uint64_t>(total >> 64);
  if (!inFixedRange(high)) [[unlikely]] return addToSumSlow(slot, x, arena);
  slot.low = static_cast<uint64_t>(total);
  slot.high = high;
  return Error::ok;
}

}  // namespace

size_t DistinctValueSet::size() const noexcept {
  if (single != 0) return 1;
  return items == nullptr ? 0 : textSetOf(*this).size();
}

Error addToSumSlot(SumSlot& slot, double x, ArenaAllocator& arena) noexcept {
  return addToSum(slot, x, arena);
}

Error mergeSumSlots(SumSlot& into, const SumSlot& from, ArenaAllocator& arena) noexcept {
  if (!isWide(into) && !isWide(from)) {
    // Two totals below 2^126 in magnitude: their sum does not wrap.
    const unsigned __int128 total = fixedBits(into) + fixedBits(from);
    const auto high = static_cast<uint64_t>(total >> 64);
    if (inFixedRange(high)) {
      into.low = static_cast<uint64_t>(total);
      into.high = high;
      return Error::ok;
    }
  }
  TAVIX_TRY(widen(into, arena));
  WideSum& wide = wideOf(into);
  if (!isWide(from)) return addFixedToWide(wide, static_cast<__int128>(fixedBits(from)), arena);
  const WideSum& other = wideOf(from);
  wide.special |= other.special;
  TAVIX_TRY(addFixedToWide(wide, other.fixed, arena));
  return mergeExactSum(wide.exact, other.exact, arena);
}

namespace {

// The value of a wide form that took a value that is not finite: the quiet
// NaN after a NaN or after both infinities, else the one infinity taken.
// False when every value taken was finite.
bool specialSumValue(const WideSum& wide, double& out) noexcept {
  constexpr uint8_t kBothInfinities = kSumPositiveInfinity | kSumNegativeInfinity;
  if ((wide.special & kSumNaN) != 0 || (wide.special & kBothInfinities) == kBothInfinities) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if ((wide.special & kSumPositiveInfinity) != 0) {
    out = kInfinity;
    return true;
  }
  if ((wide.special & kSumNegativeInfinity) != 0) {
    out = -kInfinity;
    return true;
  }
  return false;
}

}  // namespace

double sumSlotValue(const SumSlot& slot) noexcept {
  if (!isWide(slot)) return roundFixedSum(static_cast<__int128>(fixedBits(slot)));
  const WideSum& wide = wideOf(slot);
  double special = 0;
  if (specialSumValue(wide, special)) return special;
  const ExactSum* exact = exactOrNull(wide);
  return exact == nullptr ? roundFixedSum(wide.fixed) : roundExactSum(*exact, wide.fixed);
}

double sumSlotMean(const SumSlot& slot, uint64_t count) noexcept {
  if (!isWide(slot)) return roundExactMean(nullptr, static_cast<__int128>(fixedBits(slot)), count);
  const WideSum& wide = wideOf(slot);
  double special = 0;
  if (specialSumValue(wide, special)) return special;
  return roundExactMean(exactOrNull(wide), wide.fixed, count);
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
      return StateShape{sizeof(ValueList), alignof(ValueList)};
    case AccumulatorState::concat: return StateShape{sizeof(TextList), alignof(TextList)};
  }
  return StateShape{0, 1};
}

static_assert(alignof(SumSlot) <= kAccumulatorAlign && alignof(ExactMoments) <= kAccumulatorAlign &&
              alignof(DistinctValueSet) <= kAccumulatorAlign && alignof(ValueList) <= kAccumulatorAlign &&
              alignof(TextList) <= kAccumulatorAlign && alignof(int64_t) <= kAccumulatorAlign &&
              sizeof(GroupAccumulators) % kAccumulatorAlign == 0);
static_assert(sizeof(SumSlot) == 16 && sizeof(DistinctValueSet) == 16 && sizeof(ValueList) == 16 &&
              sizeof(TextList) == 40);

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
  out.bytes = (at + kAccumulatorAlign - 1) / kAccumulatorAlign * kAccumulatorAlign;
  return Error::ok;
}

Error newGroupAccumulators(ArenaAllocator& arena, const AccumulatorLayout& layout,
                           GroupAccumulators*& out) noexcept {
  void* at = arena.alloc(layout.blockBytes(), kAccumulatorAlign);
  if (at == nullptr) return Error::OutOfMemory;
  out = &initGroupAccumulators(at, layout);
  return Error::ok;
}

double conditionalValue(const ConditionalBlock& block, const FieldSlice* fields,
                        size_t field_count) noexcept {
  const FieldSlice field =
      block.condition_column < field_count ? fields[block.condition_column] : FieldSlice();
  const NumericOperand& operand = evalComparison(block.condition, field) != block.negated
                                      ? block.then_operand
                                      : block.else_operand;
  return evalNumericOperand(operand, fields, field_count);
}

Error accumulateGroupRow(std::span<const AggregateSpec> specs, GroupAccumulators& block,
                         const FieldSlice* fields, size_t field_count, ArenaAllocator& arena,
                         std::span<ShardedStringSetWriter* const> shared_distinct,
                         const Value* inputs) noexcept {
  block.rows += 1;
  RecordNumbers numbers;
  for (size_t i = 0; i < specs.size(); ++i) {
    const AggregateSpec& spec = specs[i];
    const Value* input = spec.input != nullptr && inputs != nullptr ? &inputs[i] : nullptr;
    double x = 0;
    FieldSlice text;
    switch (spec.kind) {
      case AggregateKind::count:
        if (!spec.has_case && textInput(spec, fields, field_count, input, text) && !text.empty())
          countOf(block, spec) += 1;
        break;
      case AggregateKind::count_distinct:
        if (!textInput(spec, fields, field_count, input, text)) break;
        if (i < shared_distinct.size() && shared_distinct[i] != nullptr) {
          TAVIX_TRY(shared_distinct[i]->insert(text, hashText(text)));
        } else {
          TAVIX_TRY(insertDistinct(stateOf<DistinctValueSet>(block, spec), text, hashText(text), arena));
        }
        break;
      case AggregateKind::sum:
      case AggregateKind::avg:
        if (numericInput(spec, fields, field_count, numbers, input, x)) {
          TAVIX_TRY(addToSum(stateOf<SumSlot>(block, spec), x, arena));
          countOf(block, spec) += 1;
        }
        break;
      case AggregateKind::min:
        // A NaN compares false and is never taken; an infinity is.
        if (numericInput(spec, fields, field_count, numbers, input, x) && !std::isnan(x))
          takeMin(stateOf<double>(block, spec), countOf(block, spec), x);
        break;
      case AggregateKind::max:
        if (numericInput(spec, fields, field_count, numbers, input, x) && !std::isnan(x))
          takeMax(stateOf<double>(block, spec), countOf(block, spec), x);
        break;
      case AggregateKind::median:
        if (numericInput(spec, fields, field_count, numbers, input, x))
          TAVIX_TRY(appendValue(stateOf<ValueList>(block, spec), x, arena));
        break;
      case AggregateKind::var_pop:
      case AggregateKind::stddev_pop:
      case AggregateKind::var_samp:
      case AggregateKind::stddev_samp:
        if (numericInput(spec, fields, field_count, numbers, input, x)) {
          TAVIX_TRY(addExactMoment(stateOf<ExactMoments>(block, spec), x, arena));
          countOf(block, spec) += 1;
        }
        break;
      case AggregateKind::group_concat:
        if (textInput(spec, fields, field_count, input, text))
          TAVIX_TRY(appendText(stateOf<TextList>(block, spec), text, spec.separator.size(),
                               spec.max_text_bytes, arena));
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
      if (spec.input != nullptr) return;
      if (spec.has_column) counts_[count_count_++] = CountColumn{spec.column, slot.count};
      continue;  // count(*) reads only `rows`
    }
    if (spec.kind != AggregateKind::sum && spec.kind != AggregateKind::avg &&
        spec.kind != AggregateKind::min && spec.kind != AggregateKind::max)
      return;
    // A computed argument, taken as a number.
    const ExprProgram* program = spec.input;
    if (program != nullptr && spec.input_text) return;
    if (!spec.has_column && program == nullptr) continue;  // takes no value from any record
    size_t k = 0;
    while (k < column_count_ &&
           (columns_[k].program != program || (program == nullptr && columns_[k].column != spec.column)))
      ++k;
    if (k == column_count_) {
      if (column_count_ == kMaxColumns) return;
      NumericColumn& added = columns_[column_count_++];
      added.column = spec.column;
      added.program = program;
      added.input = static_cast<uint32_t>(i);
      added.computes = program != nullptr && program->arithmetic();
      if (program != nullptr && !added.computes) reads_inputs_ = true;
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

namespace {

// The number a computed argument gives for a record, in registers: an
// arithmetic one computed here, any other from the record's inputs, a
// number as it is and a text by the field number reading (numericInput).
struct TakenNumber {
  double value;
  bool taken;
};

template <typename Column>
[[gnu::noinline]] TakenNumber computedNumber(const Column& c, const FieldSlice* fields,
                                             size_t field_count, const Value* inputs) noexcept {
  double x = 0;
  if (c.computes) {
    const bool taken = evalArithmeticNumber(*c.program, fields, field_count, x);
    return {x, taken};
  }
  const Value& v = inputs[c.input];
  if (v.isNumber()) return {v.number(), true};
  const bool taken = readFieldNumber(v.text, x);
  return {x, taken};
}

// The number a numeric column of the plan gives for a record: its field by
// the field number reading, or a computed argument's (computedNumber).
template <typename Column>
[[gnu::always_inline]] inline bool columnNumber(const Column& c, const FieldSlice* fields,
                                                size_t field_count, const Value* inputs,
                                                double& x) noexcept {
  if (c.program == nullptr) [[likely]]
    return c.column < field_count && readFieldNumber(fields[c.column], x);
  const TakenNumber n = computedNumber(c, fields, field_count, inputs);
  x = n.value;
  return n.taken;
}

}  // namespace

Error AccumulatorPlan::accumulateOneSum(GroupAccumulators& block, const FieldSlice* fields,
                                        size_t field_count, ArenaAllocator& arena,
                                        const Value* inputs) const noexcept {
  // accumulateDirect's steps for one column with one sum or avg slot and
  // nothing else.
  block.rows += 1;
  const NumericColumn& c = columns_[0];
  double x = 0;
  if (columnNumber(c, fields, field_count, inputs, x)) {
    TAVIX_TRY(addToSum(*reinterpret_cast<SumSlot*>(block.values() + c.sums[0].value), x, arena));
    *reinterpret_cast<int64_t*>(block.values() + c.sums[0].count) += 1;
  }
  return Error::ok;
}

Error AccumulatorPlan::accumulateDirect(GroupAccumulators& block, const FieldSlice* fields,
                                        size_t field_count, ArenaAllocator& arena,
                                        const Value* inputs) const noexcept {
  block.rows += 1;
  char* const values = block.values();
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
    if (!columnNumber(c, fields, field_count, inputs, x)) continue;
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
        DistinctValueSet& target = stateOf<DistinctValueSet>(into, spec);
        if (source.single != 0) {
          const FieldSlice one = singleText(source);
          TAVIX_TRY(insertDistinct(target, one, hashText(one), arena));
        } else if (source.items != nullptr) {
          Error error = Error::ok;
          textSetOf(source).forEach([&](std::string_view key, uint64_t hash) {
            if (error == Error::ok) error = insertDistinct(target, key, hash, arena);
          });
          TAVIX_TRY(error);
        }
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
      case AggregateKind::median:
        TAVIX_TRY(appendValues(stateOf<ValueList>(into, spec), stateOf<ValueList>(from, spec), arena));
        break;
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
                                 spec.separator.size(), spec.max_text_bytes, arena));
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
    if (list.marks == 0 && marked_lists_only) continue;
    const bool single = list.marks == 0 || (list.marks & TextList::kSingleMark) != 0;
    const uint64_t marked = single ? (list.marks >> 1) & TextList::kMaxSingleMarked
                                   : reinterpret_cast<TextMarks*>(list.marks)->marked;
    const uint64_t length = list.length;
    if (marked == length) continue;
    const auto single_mark = static_cast<uint32_t>(list.marks >> 32);
    if (single && (marked == 0 || single_mark == mark) && length <= TextList::kMaxSingleMarked) {
      list.marks = (uint64_t{mark} << 32) | (length << 1) | TextList::kSingleMark;
      continue;
    }
    TextMarks* marks = nullptr;
    if (single) {
      // The first text of another mark: the marks become an array, the
      // texts marked so far bearing the one mark they had.
      marks = static_cast<TextMarks*>(arena.alloc(sizeof(TextMarks), alignof(TextMarks)));
      if (marks == nullptr) return Error::OutOfMemory;
      *marks = TextMarks{nullptr, 0, 0};
    } else {
      marks = reinterpret_cast<TextMarks*>(list.marks);
    }
    if (marks->capacity < length) {
      const uint64_t capacity = std::max(marks->capacity + marks->capacity / 2, length);
      void* p = arena.allocator().remap(marks->marks, marks->capacity * sizeof(uint32_t),
                                        capacity * sizeof(uint32_t), alignof(uint32_t));
      if (p == nullptr) return Error::OutOfMemory;
      marks->marks = static_cast<uint32_t*>(p);
      marks->capacity = capacity;
    }
    if (single) std::fill(marks->marks, marks->marks + marked, single_mark);
    std::fill(marks->marks + marked, marks->marks + length, mark);
    marks->marked = length;
    list.marks = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(marks));
  }
  return Error::ok;
}

Error renderAggregateValue(const Allocator& allocator, const AggregateSpec& spec,
                           GroupAccumulators& block,
                           std::optional<uint64_t> shared_distinct_count,
                           std::string_view& out) noexcept {
  out = {};
  const OutputPrecision p = spec.precision;
  // count(*) and a conditional count read only the block's row count, so
  // a grouped count(*) does not load the group's counter array.
  if (spec.kind == AggregateKind::count && !countsValues(spec))
    return formatInteger(allocator, static_cast<int64_t>(block.rows), out);
  const int64_t count = countsValues(spec) ? countOf(block, spec) : 0;
  switch (spec.kind) {
    case AggregateKind::count: return formatInteger(allocator, count, out);
    case AggregateKind::count_distinct: {
      uint64_t n = 0;
      if (shared_distinct_count) {
        n = *shared_distinct_count;
      } else {
        n = stateOf<DistinctValueSet>(block, spec).size();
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
    case AggregateKind::median: return formatMedian(allocator, stateOf<ValueList>(block, spec), p, out);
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

Error formatMedian(const Allocator& allocator, ValueList& list, OutputPrecision precision,
                   std::string_view& out) noexcept {
  out = {};
  if (list.length == 0) return Error::ok;
  const std::span<double> values = list.view();
  double* const begin = values.data();
  double* const end = begin + values.size();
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
