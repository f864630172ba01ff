// Aggregate accumulators: the running state of every compiled aggregate of a
// statement for one group, or for the whole table, and the single place of
// the rules for updating it per record, merging two blocks and rendering the
// result.
//
// A `GroupAccumulators` block holds the running state of each
// `AggregateSpec` in its values, one state per aggregate at the aggregate's
// `state_offset` (its kind's record: an exact sum, a min, a set, a list,
// ...) and, for an aggregate that counts its values, a count at its
// `count_offset`, so a group carries state only for the aggregates asked
// for: a count(*) and a sum hold the row count, one exact sum and one
// count, 32 bytes. Sums keep the exact sum of their values (SumSlot) and variances the exact sum
// and sum of squares (ExactMoments), so a block filled from the whole input
// and the merge, in any order, of blocks filled from any split of it render
// the same text for every aggregate but `median` and `group_concat`, which
// keep their values in input order across merges (so blocks of consecutive
// ranges are merged in input order). A median list keeps its first value in
// the block and a distinct set its first text's copy, each made on its
// second value, small; a group_concat list's run is made on its first text,
// as long as that text needs.
//
// Memory: a block is one piece of memory (a group's entry in its table, or
// one allocation of an arena for the whole table); its sets, its
// lists and every text it keeps come from the arena that its owner passes
// in (the executor's, a worker's, a group map's) and releases as a whole;
// nothing is freed piece by piece and nothing here runs a destructor.
//
// Threads: a block and its arena belong to one thread at a time; blocks
// filled on worker threads are merged on one thread after the workers have
// been joined. The rules are pure functions of their arguments.
//
// Input rules: a field missing from a short record, empty where a number is
// needed, or not a number by the field number reading (readFieldNumber) is
// not taken; no error is raised for it, strict mode or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "common/allocator.h"
#include "common/error.h"
#include "common/flat_text_set.h"
#include "common/text.h"
#include "engine/expr/number_text.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/aggregate/exact_moments.h"
#include "exec/parallel/sharded_string_set.h"

namespace tavix {

// The distinct texts of one count(DISTINCT ...) slot, in 16 bytes: empty,
// one text (a copy in the block's arena), or, from the second distinct text
// on, a set in the block's arena whose keys are copies there too. A group
// that meets one value (the common case of many groups) keeps that value's
// copy alone. All-zero bytes are the empty slot.
struct DistinctValueSet {
  // 0 for a set or an empty slot; otherwise 1 + twice the one text's length.
  uint64_t single;
  // The one text's bytes, the set (FlatTextSet), or null when empty.
  const void* items;

  size_t size() const noexcept;
};

// The values of one median slot, in the order taken, in 16 bytes: none, one
// value kept in place, or from the second value on an array in the block's
// arena whose room is the smallest power of two, at least 4, that holds
// them. All-zero bytes are the empty list.
struct ValueList {
  union {
    double one;     // the only value, while `length` is 1
    double* items;  // while `length` is 2 or more
  };
  uint64_t length;

  std::span<double> view() noexcept {
    return length <= 1 ? std::span<double>(&one, static_cast<size_t>(length))
                       : std::span<double>(items, static_cast<size_t>(length));
  }
};

// The texts of one group_concat slot, in the order taken: one run of bytes
// in the block's arena, each text a 4-byte length (host order) and then its
// bytes, so a text costs its bytes and four more and two lists merge by one
// copy. The run is made on the first text, as long as that text needs.
// All-zero bytes are the empty list.
//
// Bounded by the answer: a list whose joined text (its texts and the
// separators between them) would pass the answer's bound (its aggregate's
// `max_text_bytes`) takes no further text and is `overflowed`; rendering it
// fails with FileTooBig, since no answer that holds it can be returned.
//
// Order marks: a list filled out of record order (the parallel grouping
// scan's shared groups, taken in lock order) gives each text a mark, and its
// texts are rendered in mark order, equal marks keeping the order taken.
// Lists filled in record order keep no marks (`marks` 0). While every text
// marked so far bears one mark, `marks` holds that mark and how many texts
// bear it (kSingleMark set); from the first text of another mark on it is
// the address of a TextMarks in the block's arena.
struct TextList {
  char* bytes;
  uint64_t used;      // bytes of the run taken
  uint64_t capacity;  // bytes of the run's room
  uint64_t length : 63;     // texts
  uint64_t overflowed : 1;
  uint64_t marks;

  // `marks` as one mark: bit 0 set, the texts marked in bits 1 to 31, the
  // mark in bits 32 to 63.
  static constexpr uint64_t kSingleMark = 1;
  static constexpr uint64_t kMaxSingleMarked = (uint64_t{1} << 31) - 1;

  // The bytes of the texts alone, without their lengths.
  uint64_t textBytes() const noexcept { return used - 4 * length; }
};

// The marks of a list whose texts bear more than one mark: `marks[k]` for
// the k-th text, `marked` of them in a room of `capacity`.
struct TextMarks {
  uint32_t* marks;
  uint64_t marked;
  uint64_t capacity;
};

// The running sum of one sum or avg slot, exact, in 16 bytes. While every
// value taken is finite with all its bits between 2^-64 and 2^125 and their
// total stays below 2^126 in magnitude, the slot is that total: a signed
// 128-bit integer in units of 2^-64 (`high` and `low`), one integer addition
// per value, the common case. The first value or total past that moves the
// slot to its wide form (WideSum), made in the block's arena: `high` is then
// kSumWideMark and `low` the WideSum's address. The sum is rounded to a
// double once, when it is rendered, so it is the correctly rounded sum of
// the values and never depends on their order or on how the rows were split
// between blocks. All-zero bytes are the empty sum.
//
// The mark is 2^63 in `high`: a total in the fixed form has the two top bits
// of `high` equal, and adding any one value's integer (below 2^126 - 2^73 in
// magnitude) to the mark leaves them 01 or 10, so one test after the
// addition catches both a total that left the fixed range and a slot that
// was wide to begin with.
struct SumSlot {
  uint64_t low;
  uint64_t high;
};
inline constexpr uint64_t kSumWideMark = uint64_t{1} << 63;

// The wide form of a sum slot: a 128-bit part that takes the values of the
// fixed range until it would overflow, the exact words for the rest, and
// the values that were not finite (kSum* bits).
struct WideSum {
  __int128 fixed;
  ExactSum exact;
  uint8_t special;
};

// The values a sum slot took that are not finite.
inline constexpr uint8_t kSumPositiveInfinity = 1;
inline constexpr uint8_t kSumNegativeInfinity = 2;
inline constexpr uint8_t kSumNaN = 4;

// The sum of a slot as a double: the quiet NaN after a NaN or after both
// infinities, an infinity after one, else the exact sum rounded once (to an
// infinity past the largest double).
double sumSlotValue(const SumSlot& slot) noexcept;

// The mean of the `count` (at least 1) values a slot took: as sumSlotValue
// for a slot that took a value that is not finite, else the exact sum
// divided by `count`, rounded once.
double sumSlotMean(const SumSlot& slot, uint64_t count) noexcept;

// Adds `x` to the slot. Returns OutOfMemory, the slot keeping what it had
// taken before.
[[nodiscard]] Error addToSumSlot(SumSlot& slot, double x, ArenaAllocator& arena) noexcept;

// Adds every value `from` took to `into`, whose wide form comes from
// `arena`. Returns OutOfMemory.
[[nodiscard]] Error mergeSumSlots(SumSlot& into, const SumSlot& from, ArenaAllocator& arena) noexcept;

// The accumulator block of one group or of the whole table: its row count,
// and right behind it (at values()) the states and counts of the aggregates as
// their AccumulatorLayout places them, all in one piece of memory. A group
// keeps its block inside its entry of the group table; the whole table's
// block is made by newGroupAccumulators.
struct GroupAccumulators {
  uint64_t rows = 0;  // records that reached the block (passed WHERE)

  // A copy would leave the values behind.
  GroupAccumulators() noexcept = default;
  GroupAccumulators(const GroupAccumulators&) = delete;
  GroupAccumulators& operator=(const GroupAccumulators&) = delete;

  char* values() noexcept { return reinterpret_cast<char*>(this) + sizeof(GroupAccumulators); }
  const char* values() const noexcept {
    return reinterpret_cast<const char*>(this) + sizeof(GroupAccumulators);
  }
};

// The alignment of a block and of its values: the largest of any state.
inline constexpr size_t kAccumulatorAlign = 8;

// The bytes and alignment of the state of one kind.
struct StateShape {
  size_t size;
  size_t align;
};
StateShape accumulatorStateShape(AccumulatorState state) noexcept;

// The values of the blocks of one aggregate list.
struct AccumulatorLayout {
  size_t bytes = 0;  // of the values, a multiple of kAccumulatorAlign

  // The bytes of a whole block: its row count and its values.
  size_t blockBytes() const noexcept { return sizeof(GroupAccumulators) + bytes; }
};

// Lays out the blocks of `specs`, whose offsets must be those
// appendAggregateSpec gives. Returns InvalidArgument when they are not.
[[nodiscard]] Error makeAccumulatorLayout(std::span<const AggregateSpec> specs,
                                          AccumulatorLayout& out) noexcept;

// Makes a block laid out by `layout` at `at` (layout.blockBytes() bytes,
// aligned to kAccumulatorAlign): every state empty (sums and counts 0, no
// value taken by a min or a max, no set, list or moment present), `rows` 0.
inline GroupAccumulators& initGroupAccumulators(void* at, const AccumulatorLayout& layout) noexcept {
  auto* block = ::new (at) GroupAccumulators{};
  if (layout.bytes != 0) std::memset(block->values(), 0, layout.bytes);
  return *block;
}

// Makes a block laid out by `layout` in `arena` (initGroupAccumulators).
// Returns OutOfMemory.
[[nodiscard]] Error newGroupAccumulators(ArenaAllocator& arena, const AccumulatorLayout& layout,
                                         GroupAccumulators*& out) noexcept;

// The state of `spec` in `block`, of the type of its kind (SumSlot, double,
// ExactMoments, DistinctValueSet, ValueList, TextList), and its count.
template <typename T>
inline T& stateOf(const GroupAccumulators& block, const AggregateSpec& spec) noexcept {
  return *reinterpret_cast<T*>(const_cast<char*>(block.values()) + spec.state_offset);
}
inline int64_t& countOf(const GroupAccumulators& block, const AggregateSpec& spec) noexcept {
  return *reinterpret_cast<int64_t*>(const_cast<char*>(block.values()) + spec.count_offset);
}

// The numeric operand a conditional aggregate takes from one record: the THEN
// operand when the condition holds on the record's field at the condition
// column (the empty text past a short record), else the ELSE operand.
double conditionalValue(const ConditionalBlock& block, const FieldSlice* fields,
                        size_t field_count) noexcept;

// One record that passed WHERE: `rows` += 1, then every aggregate in order takes
// its input from the record's fields (views valid for the call), or, for an
// aggregate `i` over a computed argument, from `inputs[i]` (AggregateInputs
// evaluated them on the record); texts a set or a list keeps are copied into
// `arena`, the block's arena. A count(DISTINCT ...) aggregate `i` with a
// writer in `shared_distinct[i]` (the parallel whole-table scan: one set for
// all workers, one writer per worker) puts its text there instead of into
// the block. Returns OutOfMemory, the block keeping what it had taken
// before.
[[nodiscard]] Error accumulateGroupRow(std::span<const AggregateSpec> specs,
                                       GroupAccumulators& block, const FieldSlice* fields,
                                       size_t field_count, ArenaAllocator& arena,
                                       std::span<ShardedStringSetWriter* const> shared_distinct = {},
                                       const Value* inputs = nullptr) noexcept;

// The per-record step of one statement, compiled once from its aggregates. When
// every aggregate is a count, sum, avg, min or max over a column, a sum, avg,
// min or max over a computed argument, or a count(*), none of them
// conditional, each column (or computed argument) those aggregates read is
// read as a number once per record and every slot is updated by the step its
// kind needs, without looking at the kind per record (at most kMaxSlots
// aggregates over kMaxColumns columns and arguments). Any other statement
// takes `accumulateGroupRow`.
// Either way the block ends exactly as `accumulateGroupRow` leaves it, bit for
// bit: each slot sees the same values in the same order. Compiled on the
// executor's thread; read-only afterwards, so workers may share one.
class AccumulatorPlan {
 public:
  static constexpr size_t kMaxSlots = 32;
  static constexpr size_t kMaxColumns = 8;

  void compile(std::span<const AggregateSpec> specs) noexcept;

  // Whether the step needs no look at the aggregate kinds per record.
  bool direct() const noexcept { return direct_; }

  // Whether the step reads the values of computed arguments that
  // AggregateInputs evaluated; a direct step computes arithmetic arguments
  // itself, and needs none for them.
  bool readsInputs() const noexcept { return !direct_ || reads_inputs_; }

  // One record that passed WHERE, as `accumulateGroupRow(specs, ...)` takes
  // it (`specs` are the ones the plan was compiled from).
  [[nodiscard]] Error accumulate(std::span<const AggregateSpec> specs, GroupAccumulators& block,
                                 const FieldSlice* fields, size_t field_count, ArenaAllocator& arena,
                                 std::span<ShardedStringSetWriter* const> shared_distinct = {},
                                 const Value* inputs = nullptr) const noexcept {
    if (!direct_)
      return accumulateGroupRow(specs, block, fields, field_count, arena, shared_distinct, inputs);
    // The one-sum step on its own: it needs few registers, so its call saves few.
    if (one_sum_) return accumulateOneSum(block, fields, field_count, arena, inputs);
    return accumulateDirect(block, fields, field_count, arena, inputs);
  }

 private:
  // Where one step writes: the aggregate's state and count offsets.
  struct Slots {
    uint32_t value;
    uint32_t count;
  };
  // A column the numeric aggregates read, or a computed argument, and the
  // slots of each step over it.
  struct NumericColumn {
    uint64_t column = 0;
    // A computed argument: its program, and the aggregate whose entry of the
    // record's inputs holds its value; an arithmetic one is computed by the
    // step itself (`computes`).
    const ExprProgram* program = nullptr;
    uint32_t input = 0;
    bool computes = false;
    Slots sums[kMaxSlots];  // sum and avg: exact sum and count
    Slots mins[kMaxSlots];
    Slots maxs[kMaxSlots];
    uint8_t sum_count = 0;
    uint8_t min_count = 0;
    uint8_t max_count = 0;
  };
  // A count(column): fields that are not empty.
  struct CountColumn {
    uint64_t column = 0;
    uint32_t offset = 0;  // of the count
  };

  [[nodiscard]] Error accumulateDirect(GroupAccumulators& block, const FieldSlice* fields,
                                       size_t field_count, ArenaAllocator& arena,
                                       const Value* inputs) const noexcept;
  [[nodiscard]] Error accumulateOneSum(GroupAccumulators& block, const FieldSlice* fields,
                                       size_t field_count, ArenaAllocator& arena,
                                       const Value* inputs) const noexcept;

  NumericColumn columns_[kMaxColumns];
  CountColumn counts_[kMaxSlots];
  size_t column_count_ = 0;
  size_t count_count_ = 0;
  bool direct_ = false;
  bool one_sum_ = false;  // one column, read by one sum or avg and by nothing else
  bool reads_inputs_ = false;  // a computed argument that is not arithmetic
};

// Folds `from` into `into` (blocks of the same aggregates): rows and counts add,
// exact sums and moments by integer
// addition, min and max by comparison, sets by union, lists appended after
// `into`'s items (a group_concat list that the two together would take past
// the answer limit is overflowed instead). Texts and keys taken over are
// copied into `arena`, the arena of `into`, so `from` may be released
// afterwards; a side that never met a value adds nothing and allocates
// nothing. Returns OutOfMemory.
[[nodiscard]] Error mergeGroupAccumulators(GroupAccumulators& into, const GroupAccumulators& from,
                                           std::span<const AggregateSpec> specs,
                                           ArenaAllocator& arena) noexcept;

// Marks the items of every group_concat list of `block` taken since the
// list's last marking (all of them, for a list never marked) with `mark`;
// with `marked_lists_only`, lists that keep no marks are left so (their
// items are in record order and stay ahead of any marked ones, so such a list
// must only ever take further items in record order). Marks come from
// `arena`, the arena of the block. Returns OutOfMemory.
[[nodiscard]] Error markNewConcatItems(std::span<const AggregateSpec> specs,
                                       GroupAccumulators& block, uint32_t mark,
                                       bool marked_lists_only, ArenaAllocator& arena) noexcept;

// The output text of `spec` in `block`, allocated from `allocator` (the
// empty text needs no block). `shared_distinct_count`, when given, is the
// count of a count(DISTINCT ...) kept outside the block. Reorders the
// median list. Returns OutOfMemory or FileTooBig.
//   count: the count of non-empty fields, or `rows` for an aggregate without a
//     column (count(*), a conditional count);
//   count_distinct: the number of distinct texts, "0" without any;
//   sum, avg: the sum (sumSlotValue), or for avg the mean (sumSlotMean); empty
//     without a value; "nan" for any NaN;
//   min, max: empty while no number has been taken, else the value (an
//     infinity included);
//   median: formatMedian; group_concat: the texts joined by the separator
//     (in mark order for a list that keeps marks), FileTooBig for an
//     overflowed list;
//   var_pop, stddev_pop: "0" without a value; var_samp, stddev_samp: empty
//     with fewer than two values; else the variance of the exact moments
//     (exactVariance; NaN after an infinity or a NaN), the standard
//     deviation its square root.
// Numbers are printed by formatNumber with the aggregate's precision.
[[nodiscard]] Error renderAggregateValue(const Allocator& allocator, const AggregateSpec& spec,
                                         GroupAccumulators& block,
                                         std::optional<uint64_t> shared_distinct_count,
                                         std::string_view& out) noexcept;

// The median of the list printed by formatNumber with `precision`: the item
// at position n / 2 of the ordered list for odd n, the mean of the two middle
// items for even n (halved before they are added when their sum is not
// finite, so two large values never give "inf"). NaN orders above every
// number. The empty text for an empty list. Reorders the list (selection in
// linear time, also over repeated values). Returns OutOfMemory.
[[nodiscard]] Error formatMedian(const Allocator& allocator, ValueList& list,
                                 OutputPrecision precision, std::string_view& out) noexcept;

}  // namespace tavix
