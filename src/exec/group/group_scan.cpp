/*
 * Builds GroupTable and GroupRecordBatch for the grouping scan. A GroupTable composes each
 * record's key from its key specs, then groupOfKey finds or adds the group in its GroupMap,
 * indexes early groups with short keys in short_groups_, and charges new groups against an
 * optional text bound in batches. Given no allocator, the table owns a GroupMemoryPool with a
 * small first slab and hands it to both map and arena. GroupRecordBatch gathers records' hashes,
 * keys and, when asked, field bytes into flat buffers addressed by end offsets.
 */
#include "exec/group/group_scan.h"

#include <algorithm>

#include "exec/group/group_text_bound.h"

namespace tavix {

size_t initialGroupCapacity(uint64_t input_bytes) noexcept {
  // Start capacity by input size: 50 MiB of input gives 512.
  if (input_bytes < (uint64_t{10} << 20)) return 128;
  if (input_bytes < (uint64_t{100} << 20)) return 512;
  if (input_bytes < (uint64_t{1} << 30)) return 2048;
  return 8192;
}

namespace {

// The pool of a table given no memory: slabs from the page allocator, the
// first one small.
std::unique_ptr<GroupMemoryPool> ownGroupMemory() {
  return std::make_unique<GroupMemoryPool>(pageAllocator(), GroupMemoryPool::kSmallFirstSlabBytes);
}

}  // namespace

GroupTable::GroupTable(const std::vector<GroupKeySpec>& keys, std::span<const AggregateSpec> specs)
    : GroupTable(keys, specs, Allocator{}) {}

// An Allocator with no vtable means no memory was given, so the table makes its own pool. A layout
// failure is kept and reported by groupOfKey instead of here.
GroupTable::GroupTable(const std::vector<GroupKeySpec>& keys, std::span<const AggregateSpec> specs,
                       Allocator memory)
    : keys_(keys), specs_(specs), layout_error_(makeAccumulatorLayout(specs, layout_)),
      own_memory_(memory.vtable == nullptr ? ownGroupMemory() : nullptr),
      map_(layout_.blockBytes(), own_memory_ != nullptr ? own_memory_->allocator() : memory),
      arena_(own_memory_ != nullptr ? own_memory_->allocator() : memory),
      scratch_(std::max<size_t>(1, keyPartScratchBytes(keys))),
      expression_keys_(hasExpressionKeys(keys)),
      inputs_(specs) {
  plan_.compile(specs_);
}

Error GroupTable::composeKey(const FieldSlice* fields, size_t field_count, FieldSlice& key) {
  if (!expression_keys_) {
    // A single plain key is its part unencoded, as splitCompositeKey expects; it may point into
    // scratch_ and lasts only until the next call.
    if (keys_.size() == 1) {
      key = computeKeyPart(keys_[0], fields, field_count, scratch_.data());
      return Error::ok;
    }
    // key refers to key_buffer_, so it stays valid only until the next composeKey.
    key_buffer_.clear();
    for (size_t k = 0; k < keys_.size(); ++k)
      appendCompositeKeyPart(key_buffer_,
                             computeKeyPart(keys_[k], fields, field_count, scratch_.data()), k == 0);
    key = key_buffer_;
    return Error::ok;
  }
  // Parts evaluated for the previous record die here; retain_capacity keeps the arena's memory for
  // the next record.
  key_arena_.reset(ArenaAllocator::ResetMode::retain_capacity);
  key_buffer_.clear();
  for (size_t k = 0; k < keys_.size(); ++k) {
    FieldSlice part;
    // Only non-arithmetic expression keys are evaluated into key_arena_, and only they can fail;
    // every other part is computed into scratch_.
    if (keys_[k].kind == GroupKeyKind::expression && !keys_[k].program->arithmetic()) {
      TAVIX_TRY(evalKeyPart(keys_[k], fields, field_count, key_arena_, part));
    } else {
      part = computeKeyPart(keys_[k], fields, field_count, scratch_.data());
    }
    if (keys_.size() == 1) {
      key = part;
      return Error::ok;
    }
    appendCompositeKeyPart(key_buffer_, part, k == 0);
  }
  key = key_buffer_;
  return Error::ok;
}

Error GroupTable::groupOfKey(FieldSlice key, uint64_t hash, Group*& group, bool& added) {
  // Checked on every call, so a table with a bad layout never adds a group.
  TAVIX_TRY(layout_error_);
  TAVIX_TRY(map_.findOrAdd(key, hash, group, added));
  if (!added) return Error::ok;
  // Only the first kShortGroupLimit groups with short keys are indexed, by the map's copy of the
  // key, which never moves, while key may be a transient buffer.
  if (map_.size() <= kShortGroupLimit && key.size() <= ShortKeyIndex<Group>::kMaxKeyBytes)
    TAVIX_TRY(short_groups_.insert(group->key(), group));
  if (text_bound_ != nullptr) return chargeNewGroup(key);
  return Error::ok;
}

Error GroupTable::chargeNewGroup(FieldSlice key) noexcept {
  text_pending_ += text_bound_->rowBytes(key);
  // Bytes below kPendingBytes stay pending, so the bound is charged in batches rather than per
  // group.
  if (text_pending_ < GroupTextBound::kPendingBytes) return Error::ok;
  const uint64_t bytes = text_pending_;
  text_pending_ = 0;
  // A refused charge becomes FileTooBig; the pending count is reset either way.
  return text_bound_->charge(bytes) ? Error::ok : Error::FileTooBig;
}

bool specsReadFields(std::span<const AggregateSpec> specs) noexcept {
  for (const AggregateSpec& spec : specs)
    if (spec.kind != AggregateKind::count || spec.has_column || spec.has_case ||
        spec.input != nullptr)
      return true;
  return false;
}

bool specsKeepLists(std::span<const AggregateSpec> specs) noexcept {
  for (const AggregateSpec& spec : specs)
    if (spec.kind == AggregateKind::group_concat) return true;
  return false;
}

GroupRecordBatch::GroupRecordBatch(bool keeps_fields, size_t room) : keeps_fields_(keeps_fields) {
  // Bytes of key and of fields per record the room is made for.
  constexpr size_t kKeyBytes = 32;
  // Reservations assume about 32 key bytes and 4 fields of 64 bytes per record.
  constexpr size_t kFieldBytes = 64;
  constexpr size_t kFields = 4;
  hashes_.reserve(room);
  key_ends_.reserve(room);
  keys_.reserve(room * kKeyBytes);
  guesses_.reserve(room);
  if (!keeps_fields_) return;
  record_field_ends_.reserve(room);
  field_ends_.reserve(room * kFields);
  field_bytes_.reserve(room * kFieldBytes);
}

void GroupRecordBatch::add(FieldSlice key, uint64_t hash, const FieldSlice* fields,
                           size_t field_count) {
  hashes_.push_back(hash);
  // Keys are concatenated; record r's key runs from key_ends_[r - 1] (0 for the first) to
  // key_ends_[r].
  keys_.append(key);
  key_ends_.push_back(keys_.size());
  if (!keeps_fields_) return;
  // views_ only grows, to the widest record seen.
  if (field_count > views_.size()) views_.resize(field_count);
  for (size_t f = 0; f < field_count; ++f) {
    field_bytes_.append(fields[f]);
    field_ends_.push_back(field_bytes_.size());
  }
  // A running count of field ends, so each record's fields are one range of field_ends_.
  record_field_ends_.push_back(field_ends_.size());
}

void GroupRecordBatch::clear() noexcept {
  // clear keeps every buffer's capacity for the next batch.
  hashes_.clear();
  key_ends_.clear();
  keys_.clear();
  record_field_ends_.clear();
  field_ends_.clear();
  field_bytes_.clear();
}

}  // namespace tavix
