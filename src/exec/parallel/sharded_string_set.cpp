#include "exec/parallel/sharded_string_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace tavix {

namespace {

// The first array of a shard: enough for a handful of texts.
constexpr size_t kInitialCapacity = 16;

// Entries a batch loads ahead of the one it looks up: enough to keep the
// memory system busy, few enough that the loaded lines are still in the
// first-level cache when their turn comes.
constexpr size_t kPrefetchAhead = 16;

}  // namespace

Error ShardedStringSet::Table::reserve(size_t more) noexcept {
  if ((size + more) * 5 <= capacity * 4) return Error::ok;
  size_t grown = capacity == 0 ? kInitialCapacity : capacity * 2;
  while ((size + more) * 5 > grown * 4) grown *= 2;
  const Allocator heap = cAllocator();
  auto* fresh = static_cast<SetEntry*>(heap.alloc(grown * sizeof(SetEntry), alignof(SetEntry)));
  if (fresh == nullptr) return Error::OutOfMemory;
  std::memset(static_cast<void*>(fresh), 0, grown * sizeof(SetEntry));
  const size_t mask = grown - 1;
  for (size_t i = 0; i < capacity; ++i) {
    const SetEntry& old = slots[i];
    if (old.free()) continue;
    size_t j = static_cast<size_t>(old.hash) & mask;
    while (!fresh[j].free()) j = (j + 1) & mask;
    fresh[j] = old;
  }
  heap.free(slots, capacity * sizeof(SetEntry));
  slots = fresh;
  capacity = grown;
  return Error::ok;
}

Error ShardedStringSet::Table::add(const SetEntry& entry, const Allocator& keys,
                                   bool& added) noexcept {
  added = false;
  const size_t mask = capacity - 1;
  size_t i = static_cast<size_t>(entry.hash) & mask;
  for (;; i = (i + 1) & mask) {
    const SetEntry& slot = slots[i];
    if (slot.free()) break;
    if (slot.sameText(entry)) return Error::ok;
  }
  SetEntry& slot = slots[i];
  slot = entry;
  if (entry.code == SetEntry::kOutOfLine) {
    std::string_view copy;
    if (!keys.copyText(entry.text(), copy)) {
      slot.code = SetEntry::kFree;
      return Error::OutOfMemory;
    }
    slot.setOutOfLine(copy.data(), copy.size());
  }
  ++size;
  added = true;
  return Error::ok;
}

void ShardedStringSet::Table::release() noexcept {
  cAllocator().free(slots, capacity * sizeof(SetEntry));
  slots = nullptr;
  capacity = 0;
  size = 0;
}

ShardedStringSet::~ShardedStringSet() {
  small_.release();
  if (shards_ == nullptr) return;
  for (size_t i = 0; i < kShardCount; ++i) shards_[i].table.release();
}

Error ShardedStringSet::insert(std::string_view text, uint64_t hash) noexcept {
  SetEntry entry;
  entry.assign(text, hash);
  return insertBatch(&entry, 1);
}

Error ShardedStringSet::addLocked(Table& table, const Allocator& keys, const SetEntry* entries,
                                  size_t count) noexcept {
  // Room for the whole batch first, so that no entry moves while the batch
  // loads the slots it is about to look at.
  TAVIX_TRY(table.reserve(count));
  const size_t ahead = std::min(count, kPrefetchAhead);
  for (size_t i = 0; i < ahead; ++i) table.prefetch(entries[i].hash);
  for (size_t i = 0; i < count; ++i) {
    if (i + ahead < count) table.prefetch(entries[i + ahead].hash);
    bool added = false;
    TAVIX_TRY(table.add(entries[i], keys, added));
    if (!added || count_ == nullptr) continue;
    table.pending += count_->bytesOf(entries[i].text());
    if (table.pending < kPendingCountBytes) continue;
    const uint64_t bytes = table.pending;
    table.pending = 0;
    if (!count_->charge(bytes)) return Error::FileTooBig;
  }
  return Error::ok;
}

Error ShardedStringSet::insertSmall(const SetEntry* entries, size_t count, bool& sharded) noexcept {
  platform::MutexLock hold(small_lock_);
  sharded = sharded_.load(std::memory_order_relaxed);
  if (sharded) return Error::ok;
  if (small_.size + count <= kSmallTexts)
    return addLocked(small_, small_texts_.allocator(), entries, count);
  // The set outgrows its small table: the shards take its texts (the long
  // ones stay where the small table's arena holds them) before any insert
  // may reach them.
  std::unique_ptr<Shard[]> shards(new (std::nothrow) Shard[kShardCount]);
  if (shards == nullptr) return Error::OutOfMemory;
  for (size_t i = 0; i < small_.capacity; ++i) {
    const SetEntry& entry = small_.slots[i];
    if (entry.free()) continue;
    Table& table = shards[shardOf(entry.hash)].table;
    TAVIX_TRY(table.reserve(1));
    // The text is new to the shard, whose arena then needs no copy of it.
    const size_t mask = table.capacity - 1;
    size_t j = static_cast<size_t>(entry.hash) & mask;
    while (!table.slots[j].free()) j = (j + 1) & mask;
    table.slots[j] = entry;
    ++table.size;
  }
  small_.release();
  shards_ = std::move(shards);
  sharded_.store(true, std::memory_order_release);
  sharded = true;
  return Error::ok;
}

Error ShardedStringSet::insertBatch(const SetEntry* entries, size_t count) noexcept {
  if (count == 0) return Error::ok;
  if (!sharded_.load(std::memory_order_acquire)) {
    bool sharded = false;
    TAVIX_TRY(insertSmall(entries, count, sharded));
    if (!sharded) return Error::ok;
  }
  Shard& shard = shards_[shardOf(entries[0].hash)];
  platform::MutexLock hold(shard.lock);
  return addLocked(shard.table, shard.texts.allocator(), entries, count);
}

Error ShardedStringSet::tryInsertBatch(const SetEntry* entries, size_t count, bool& taken) noexcept {
  taken = false;
  if (count == 0) return Error::ok;
  if (!sharded_.load(std::memory_order_acquire)) {
    // A small set is only briefly so: the batch waits for its lock.
    taken = true;
    return insertBatch(entries, count);
  }
  Shard& shard = shards_[shardOf(entries[0].hash)];
  if (!shard.lock.tryLock()) return Error::ok;
  taken = true;
  const Error e = addLocked(shard.table, shard.texts.allocator(), entries, count);
  shard.lock.unlock();
  return e;
}

uint64_t ShardedStringSet::size() const noexcept {
  if (shards_ == nullptr) return small_.size;
  uint64_t n = 0;
  for (size_t i = 0; i < kShardCount; ++i) n += shards_[i].table.size;
  return n;
}

ShardedStringSetWriter::ShardedStringSetWriter(ShardedStringSet& set, size_t batch_texts) noexcept
    : set_(set) {
  batch_texts_ = static_cast<uint32_t>(std::clamp<size_t>(batch_texts, 4, kBatchTexts));
  batch_limit_ = 2 * batch_texts_;
  // A power of two, so the test per text is a mask, not a division.
  retry_mask_ = std::bit_floor(std::max<uint32_t>(1, batch_texts_ / 4)) - 1;
  batch_bytes_ = static_cast<uint32_t>(kBatchBytes * batch_texts_ / kBatchTexts);
}

ShardedStringSetWriter::~ShardedStringSetWriter() {
  if (block_ != nullptr) cAllocator().free(block_, block_bytes_);
  if (bytes_ != nullptr) cAllocator().free(bytes_, ShardedStringSet::kShardCount * batch_bytes_);
}

size_t ShardedStringSetWriter::batchTextsFor(size_t sets) noexcept {
  // Bytes of entries the writers of one worker may hold at the most, over
  // all their sets: 16 MiB, the full size for up to 64 sets, 10 texts a
  // batch for 400.
  constexpr size_t kWorkerEntryBytes = size_t{16} << 20;
  const size_t per_set = kWorkerEntryBytes / std::max<size_t>(sets, 1);
  return per_set / (ShardedStringSet::kShardCount * 2 * sizeof(SetEntry));
}

Error ShardedStringSetWriter::makeBatches() noexcept {
  constexpr size_t kShards = ShardedStringSet::kShardCount;
  const size_t fills = kShards * sizeof(Fill);
  block_bytes_ = fills + kShards * batch_limit_ * sizeof(SetEntry);
  block_ = cAllocator().alloc(block_bytes_, alignof(SetEntry));
  if (block_ == nullptr) return Error::OutOfMemory;
  char* at = static_cast<char*>(block_);
  fills_ = reinterpret_cast<Fill*>(at);
  for (size_t i = 0; i < kShards; ++i) fills_[i] = Fill{};
  entries_ = reinterpret_cast<SetEntry*>(at + fills);
  return Error::ok;
}

Error ShardedStringSetWriter::makeBytes() noexcept {
  bytes_ = static_cast<char*>(
      cAllocator().alloc(ShardedStringSet::kShardCount * batch_bytes_, alignof(SetEntry)));
  return bytes_ == nullptr ? Error::OutOfMemory : Error::ok;
}

Error ShardedStringSetWriter::insert(std::string_view text, uint64_t hash) noexcept {
  if (fills_ == nullptr) {
    if (direct_ < kDirectTexts) {
      ++direct_;
      return set_.insert(text, hash);
    }
    TAVIX_TRY(makeBatches());
  }
  if (text.size() > batch_bytes_) return set_.insert(text, hash);
  const size_t shard = ShardedStringSet::shardOf(hash);
  Fill& fill = fills_[shard];
  const size_t bytes = text.size() > SetEntry::kInlineBytes ? text.size() : 0;
  if (bytes != 0 && bytes_ == nullptr) TAVIX_TRY(makeBytes());
  if (fill.count == batch_limit_ || batch_bytes_ - fill.used < bytes) TAVIX_TRY(insertBatch(shard));
  SetEntry* entries = entriesOf(shard);
  if (bytes == 0) {
    entries[fill.count++].assign(text, hash);
  } else {
    char* at = bytesOf(shard) + fill.used;
    std::memcpy(at, text.data(), bytes);
    fill.used += static_cast<uint32_t>(bytes);
    entries[fill.count++].assign(std::string_view(at, bytes), hash);
  }
  if (fill.count >= batch_texts_ && (fill.count & retry_mask_) == 0) return tryInsertBatch(shard);
  return Error::ok;
}

Error ShardedStringSetWriter::insertBatch(size_t shard) noexcept {
  const Error e = set_.insertBatch(entriesOf(shard), fills_[shard].count);
  fills_[shard] = Fill{};
  return e;
}

Error ShardedStringSetWriter::tryInsertBatch(size_t shard) noexcept {
  bool taken = false;
  const Error e = set_.tryInsertBatch(entriesOf(shard), fills_[shard].count, taken);
  if (taken) fills_[shard] = Fill{};
  return e;
}

Error ShardedStringSetWriter::flush() noexcept {
  if (fills_ == nullptr) return Error::ok;
  for (size_t shard = 0; shard < ShardedStringSet::kShardCount; ++shard) TAVIX_TRY(insertBatch(shard));
  return Error::ok;
}

}  // namespace tavix
