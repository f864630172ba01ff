#include "exec/join/join_key_map.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "common/allocator.h"
#include "common/hash.h"

namespace tavix {
namespace {

// Row store chunks start at 1 KiB and double up to 64 MiB: a small table
// takes one small chunk, a large one a few dozen large ones. Chunks below
// 1 MiB come from the C heap (a statement may join thousands of small
// tables), larger ones are whole pages.
constexpr size_t kFirstChunkBytes = size_t{1} << 10;
constexpr size_t kLargestChunkBytes = size_t{64} << 20;
constexpr size_t kPagedChunkBytes = size_t{1} << 20;

Allocator chunkAllocator(size_t size) noexcept {
  return size < kPagedChunkBytes ? cAllocator() : pageAllocator();
}

// The fewest slots of a key table.
constexpr uint64_t kFewestSlots = 16;

// Records read before the key table is sized for the whole file
// (`expectBytes`).
constexpr uint64_t kSampleRecords = 256;

constexpr size_t roundUp4(size_t n) noexcept { return (n + 3) & ~size_t{3}; }

// The slot of a hash's upper 32 bits in a table of `count` slots: the
// tag's share of the table, so tags and slots keep their order and a table
// grown later places a key from its slot word alone.
inline uint64_t slotOf(uint32_t tag, uint64_t count) noexcept {
  return (uint64_t{tag} * count) >> 32;
}

// Whether a table of `count` slots takes `keys` keys: at most 70% full. Linear
// probing then looks at a few slots per key; every slot holds enough of the
// hash that nearly no key but the one sought is compared.
inline bool slotsTake(uint64_t keys, uint64_t count) noexcept { return keys * 10 <= count * 7; }

// Slot tables of 2 MiB and more are whole zeroed pages, huge where the
// system allows: a large table is probed once per record at a random slot,
// and with small pages nearly every probe also misses the address cache
// (a 7 M-key table of a 395 MB file: joined in 3.8 s on small pages, 2.7 s on
// huge ones). Smaller tables come zeroed from the C heap.
constexpr uint64_t kPagedSlotBytes = uint64_t{2} << 20;

uint64_t* allocateSlots(uint64_t count) noexcept {
  const uint64_t bytes = count * sizeof(uint64_t);
  if (bytes >= kPagedSlotBytes) return static_cast<uint64_t*>(pageAllocator().alloc(bytes));
  return static_cast<uint64_t*>(std::calloc(count, sizeof(uint64_t)));
}

void freeSlots(uint64_t* slots, uint64_t count) noexcept {
  if (slots == nullptr) return;
  const uint64_t bytes = count * sizeof(uint64_t);
  if (bytes >= kPagedSlotBytes) {
    pageAllocator().free(slots, bytes);
  } else {
    std::free(slots);
  }
}

}  // namespace

void JoinRow::fieldsInto(FieldSlice* out, uint64_t width) const noexcept {
  const Header h = header();
  const unsigned char* ends = block_ + kHeaderBytes;
  const char* bytes = reinterpret_cast<const char*>(ends + h.count * h.end_bytes);
  const uint64_t n = width < h.count ? width : h.count;
  uint32_t start = 0;
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t end = endAt(ends, k, h.end_bytes);
    out[k] = FieldSlice(bytes + start, end - start);
    start = end;
  }
  for (uint64_t k = n; k < width; ++k) out[k] = FieldSlice();
}

JoinKeyMap::~JoinKeyMap() {
  releaseChunks();
  freeSlots(slots_, slot_count_);
}

JoinKeyMap::JoinKeyMap(JoinKeyMap&& other) noexcept
    : key_column_(other.key_column_),
      row_count_(other.row_count_),
      inserted_(other.inserted_),
      pending_head_(other.pending_head_),
      pending_count_(std::exchange(other.pending_count_, 0)),
      expected_bytes_(other.expected_bytes_),
      sampled_bytes_(other.sampled_bytes_),
      chunks_(std::move(other.chunks_)),
      entries_(std::move(other.entries_)),
      slots_(std::exchange(other.slots_, nullptr)),
      slot_count_(std::exchange(other.slot_count_, 0)),
      row_keys_(std::move(other.row_keys_)),
      list_(std::move(other.list_)),
      csv_tails_(std::move(other.csv_tails_)),
      short_keys_(std::move(other.short_keys_)),
      indexed_(other.indexed_),
      has_long_keys_(other.has_long_keys_) {
  std::copy(std::begin(other.pending_), std::end(other.pending_), pending_);
  other.chunks_.clear();
}

void JoinKeyMap::releaseChunks() noexcept {
  for (const Chunk& c : chunks_) chunkAllocator(c.size).free(c.bytes, c.size);
  chunks_.clear();
}

Error JoinKeyMap::storeRow(const FieldSlice* fields, uint64_t count, JoinRow& row) noexcept {
  if (count > UINT16_MAX) return Error::TooManyColumns;
  if (row_count_ >= UINT32_MAX) return Error::OutOfMemory;
  uint64_t text = 0;
  for (uint64_t i = 0; i < count; ++i) text += fields[i].size();
  const uint32_t end_bytes = text <= UINT16_MAX ? 2 : 4;
  if (text > UINT32_MAX) return Error::OutOfMemory;
  const size_t block = roundUp4(JoinRow::kHeaderBytes + count * end_bytes + text);
  if (chunks_.empty() || chunks_.back().size - chunks_.back().used < block) {
    const size_t previous = chunks_.empty() ? kFirstChunkBytes / 2 : chunks_.back().size;
    const size_t size = std::max(block, std::min(previous * 2, kLargestChunkBytes));
    Chunk chunk;
    chunk.bytes = static_cast<unsigned char*>(chunkAllocator(size).alloc(size, 8));
    if (chunk.bytes == nullptr) return Error::OutOfMemory;
    chunk.size = size;
    try {
      chunks_.push_back(chunk);
    } catch (const std::bad_alloc&) {
      chunkAllocator(size).free(chunk.bytes, size);
      return Error::OutOfMemory;
    }
  }
  Chunk& chunk = chunks_.back();
  unsigned char* p = chunk.bytes + chunk.used;
  chunk.used += block;
  const uint32_t number = static_cast<uint32_t>(row_count_);
  const uint16_t header[2] = {static_cast<uint16_t>(count), static_cast<uint16_t>(end_bytes)};
  std::memcpy(p, &number, sizeof number);
  std::memcpy(p + 4, header, sizeof header);
  unsigned char* ends = p + JoinRow::kHeaderBytes;
  char* bytes = reinterpret_cast<char*>(ends + count * end_bytes);
  uint32_t end = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t len = fields[i].size();
    if (len > 0) std::memcpy(bytes + end, fields[i].data(), len);
    end += static_cast<uint32_t>(len);
    if (end_bytes == 2) {
      const uint16_t e = static_cast<uint16_t>(end);
      std::memcpy(ends + 2 * i, &e, sizeof e);
    } else {
      std::memcpy(ends + 4 * i, &end, sizeof end);
    }
  }
  row = JoinRow(p);
  ++row_count_;
  return Error::ok;
}

Error JoinKeyMap::growSlots(uint64_t capacity) noexcept {
  if (capacity > SIZE_MAX / sizeof(uint64_t)) return Error::OutOfMemory;
  // Zeroed: every slot starts empty. A large table comes as fresh pages,
  // which the system zeroes as they are first touched.
  uint64_t* fresh = allocateSlots(capacity);
  if (fresh == nullptr) return Error::OutOfMemory;
  for (uint64_t i = 0; i < slot_count_; ++i) {
    const uint64_t slot = slots_[i];
    if (slot == 0) continue;
    uint64_t at = slotOf(static_cast<uint32_t>(slot >> 32), capacity);
    while (fresh[at] != 0) at = at + 1 == capacity ? 0 : at + 1;
    fresh[at] = slot;
  }
  freeSlots(slots_, slot_count_);
  slots_ = fresh;
  slot_count_ = capacity;
  return Error::ok;
}

void JoinKeyMap::expectBytes(uint64_t bytes) noexcept { expected_bytes_ = bytes; }

Error JoinKeyMap::add(const FieldSlice* fields, uint64_t count, uint64_t key_column) noexcept {
  if (count <= key_column) return Error::ok;
  key_column_ = key_column;
  JoinRow row;
  TAVIX_TRY(storeRow(fields, count, row));
  if (row_count_ <= kSampleRecords) {
    sampled_bytes_ += count;
    for (uint64_t i = 0; i < count; ++i) sampled_bytes_ += fields[i].size();
  }
  // The key goes into the table kInsertAhead records later; its slot
  // starts loading now.
  if (pending_count_ == kInsertAhead) {
    TAVIX_TRY(insertKey(pending_[pending_head_]));
    pending_head_ = (pending_head_ + 1) % kInsertAhead;
    --pending_count_;
  }
  const uint64_t hash = hashText(fields[key_column]);
  if (slots_ != nullptr)
    __builtin_prefetch(slots_ + slotOf(static_cast<uint32_t>(hash >> 32), slot_count_));
  pending_[(pending_head_ + pending_count_) % kInsertAhead] = PendingKey{row, hash};
  ++pending_count_;
  return Error::ok;
}

Error JoinKeyMap::insertKey(const PendingKey& pending) noexcept {
  ++inserted_;
  // A full table doubles. After the sample, a table expecting the whole
  // file is sized for the records its bytes hold, with keys as frequent as
  // in the sample and a little room, so it seldom grows again.
  if (!slotsTake(entries_.size() + 1, slot_count_))
    TAVIX_TRY(growSlots(std::max(kFewestSlots, slot_count_ * 2)));
  if (inserted_ == kSampleRecords && expected_bytes_ > 0 && sampled_bytes_ > 0) {
    const uint64_t records = expected_bytes_ / (sampled_bytes_ / kSampleRecords + 1);
    const uint64_t keys = records / kSampleRecords * entries_.size();
    if (keys / 6 * 10 > slot_count_) TAVIX_TRY(growSlots(keys / 6 * 10));
  }

  const FieldSlice key = pending.row.field(key_column_);
  const uint32_t tag = static_cast<uint32_t>(pending.hash >> 32);
  uint32_t entry = 0;
  for (uint64_t at = slotOf(tag, slot_count_);; at = at + 1 == slot_count_ ? 0 : at + 1) {
    const uint64_t slot = slots_[at];
    if (slot == 0) {
      if (entries_.size() >= UINT32_MAX - 1) return Error::OutOfMemory;
      entry = static_cast<uint32_t>(entries_.size());
      try {
        entries_.push_back(JoinKeyEntry{pending.row, 0, 1});
      } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
      }
      slots_[at] = uint64_t{tag} << 32 | (entry + 1);
      break;
    }
    if (static_cast<uint32_t>(slot >> 32) != tag) continue;
    entry = static_cast<uint32_t>(slot) - 1;
    if (entries_[entry].first.field(key_column_) == key) {
      ++entries_[entry].count;
      break;
    }
  }
  try {
    row_keys_.push_back(entry);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::ok;
}

Error JoinKeyMap::finish() noexcept {
  for (; pending_count_ > 0; --pending_count_) {
    TAVIX_TRY(insertKey(pending_[pending_head_]));
    pending_head_ = (pending_head_ + 1) % kInsertAhead;
  }
  // Each key of several records gets a run of the list; its records are
  // placed in file order, `begin` counting up as they are, then set back.
  uint64_t listed = 0;
  for (JoinKeyEntry& e : entries_) {
    if (e.count < 2) continue;
    e.begin = static_cast<uint32_t>(listed);
    listed += e.count;
  }
  if (listed > 0) {
    try {
      list_.resize(listed);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    uint64_t i = 0;
    forEachRow([&](JoinRow row) {
      JoinKeyEntry& e = entries_[row_keys_[i++]];
      if (e.count >= 2) list_[e.begin++] = row;
    });
    for (JoinKeyEntry& e : entries_)
      if (e.count >= 2) e.begin -= e.count;
  }
  row_keys_.release();

  if (entries_.size() > kMaxIndexedKeys) return Error::ok;
  constexpr size_t kMaxShort = ShortKeyIndex<const JoinKeyEntry>::kMaxKeyBytes;
  TAVIX_TRY(short_keys_.reserve(entries_.size()));
  for (const JoinKeyEntry& e : entries_) {
    const FieldSlice key = e.first.field(key_column_);
    if (key.size() > kMaxShort) {
      has_long_keys_ = true;
      continue;
    }
    TAVIX_TRY(short_keys_.insert(key, &e));
  }
  indexed_ = true;
  return Error::ok;
}

const JoinKeyEntry* JoinKeyMap::findHashed(FieldSlice key) const noexcept {
  if (slots_ == nullptr || (indexed_ && !has_long_keys_)) return nullptr;
  const uint64_t hash = hashText(key);
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  for (uint64_t at = slotOf(tag, slot_count_);; at = at + 1 == slot_count_ ? 0 : at + 1) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return nullptr;
    if (static_cast<uint32_t>(slot >> 32) != tag) continue;
    const JoinKeyEntry& e = entries_[static_cast<uint32_t>(slot) - 1];
    if (e.first.field(key_column_) == key) return &e;
  }
}

Error JoinKeyMap::setCsvTail(JoinRow row, FieldSlice tail) noexcept {
  try {
    if (csv_tails_.size() < row_count_) csv_tails_.resize(row_count_);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  csv_tails_[row.number()] = tail;
  return Error::ok;
}

uint64_t JoinKeyMap::bytesHeld() const noexcept {
  uint64_t n = 0;
  for (const Chunk& c : chunks_) n += c.used;
  n += entries_.size() * sizeof(JoinKeyEntry) + slot_count_ * sizeof(uint64_t);
  n += list_.size() * sizeof(JoinRow) + csv_tails_.size() * sizeof(FieldSlice);
  return n;
}

}  // namespace tavix
