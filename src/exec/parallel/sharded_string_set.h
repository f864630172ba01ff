// `ShardedStringSet`: a set of distinct texts that any number of worker
// threads insert into at once (the values of a count(DISTINCT ...) over a
// large input, the distinct keys of a parallel grouping scan).
//
// A set starts small: its first kSmallTexts texts go into one table under
// one lock, and only a set that grows past them is split into 64 shards,
// each with its own lock, its own table of texts and its own arena for the
// copies of long texts; a text then lives in the one shard its hash picks,
// so two inserts wait for each other only when their texts fall into the
// same shard, and the shards never hold the same text twice. A statement
// with thousands of count(DISTINCT ...) items over a few values thus holds
// a small table per item, not 64.
//
// A table is one flat array of 32-byte entries (open addressing,
// linear probing, a power of two in size, grown at 80 % load). An entry keeps
// the text's full hash and, for a text of up to 20 bytes, the text itself, so
// looking up a short text reads one entry and nothing else; a longer text is
// copied into an arena of the set and the entry points at the copy.
//
// Threads: `insert` may run on any number of threads at once. `init`, the
// count, the walk and the destructor belong to the owner and run only while
// no thread inserts (after every inserting worker has been joined, which
// makes the workers' inserts visible to the owner).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/allocator.h"
#include "common/error.h"
#include "common/hash.h"
#include "platform/platform.h"

namespace tavix {

// One text as a shard's table holds it, and as a writer's batch carries it
// to the table: its hash, a code for its length and the text itself, or
// where a longer text lies.
struct SetEntry {
  // Bytes of a text kept inside the entry.
  static constexpr size_t kInlineBytes = 20;
  // `code` of a free slot, and of a text longer than kInlineBytes; any other
  // code is 1 + the length of a text kept inside the entry.
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kOutOfLine = 0xffffffffu;

  uint64_t hash;
  uint32_t code;
  // A short text, the rest zero (so two short texts compare as their entries);
  // for a longer text, the address at bytes + 4 and the length at bytes + 12.
  char bytes[kInlineBytes];

  // Makes this the entry of `text` of hash `hash`, written in place (a
  // batch's entry is read back only when the batch goes to its shard); a
  // long text's entry points at `text`.
  void assign(std::string_view text, uint64_t hash) noexcept {
    this->hash = hash;
    std::memset(bytes, 0, sizeof bytes);
    const size_t n = text.size();
    if (n > kInlineBytes) {
      code = kOutOfLine;
      setOutOfLine(text.data(), n);
      return;
    }
    code = static_cast<uint32_t>(n) + 1;
    // Two fixed-size copies that overlap cover any length of their range.
    const char* p = text.data();
    if (n >= 16) {
      std::memcpy(bytes, p, 16);
      std::memcpy(bytes + n - 4, p + n - 4, 4);
    } else if (n >= 8) {
      std::memcpy(bytes, p, 8);
      std::memcpy(bytes + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(bytes, p, 4);
      std::memcpy(bytes + n - 4, p + n - 4, 4);
    } else if (n > 0) {
      bytes[0] = p[0];
      bytes[n / 2] = p[n / 2];
      bytes[n - 1] = p[n - 1];
    }
  }

  bool free() const noexcept { return code == kFree; }

  std::string_view text() const noexcept {
    if (code != kOutOfLine) return std::string_view(bytes, code - 1);
    const char* data;
    uint64_t size;
    std::memcpy(&data, bytes + 4, sizeof data);
    std::memcpy(&size, bytes + 12, sizeof size);
    return std::string_view(data, static_cast<size_t>(size));
  }

  void setOutOfLine(const char* data, size_t size) noexcept {
    const uint64_t size64 = size;
    std::memcpy(bytes + 4, &data, sizeof data);
    std::memcpy(bytes + 12, &size64, sizeof size64);
  }

  // Whether the two entries hold the same text.
  bool sameText(const SetEntry& other) const noexcept {
    if (hash != other.hash || code != other.code) return false;
    if (code != kOutOfLine) return std::memcmp(bytes, other.bytes, kInlineBytes) == 0;
    const std::string_view a = text();
    const std::string_view b = other.text();
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
  }
};

static_assert(sizeof(SetEntry) == 32, "two entries to a cache line");

// What a set counts for each text new to it, once it is told to
// (`ShardedStringSet::countNewTexts`): the owner's bound on what the texts
// stand for (the rows of distinct keys, say). Called under a table's lock,
// from any thread.
class NewTextCount {
 public:
  // The bytes the new text `text` adds to the count.
  virtual uint64_t bytesOf(std::string_view text) const noexcept = 0;
  // Adds `bytes`; false once the count has passed its bound.
  virtual bool charge(uint64_t bytes) noexcept = 0;

 protected:
  ~NewTextCount() = default;
};

class ShardedStringSet {
 public:
  static constexpr size_t kShardCount = 64;

  ShardedStringSet() noexcept = default;
  ~ShardedStringSet();
  ShardedStringSet(const ShardedStringSet&) = delete;
  ShardedStringSet& operator=(const ShardedStringSet&) = delete;

  // Prepares the empty set: nothing is allocated before its first text.
  // Returns ok. Owner only.
  [[nodiscard]] Error init() noexcept { return Error::ok; }

  // Texts the set keeps in its one small table before it makes its shards.
  static constexpr size_t kSmallTexts = 256;

  // Adds `text` (whose hash is `hash`, from hashText) unless it is there; the
  // set keeps its own copy. Returns OutOfMemory, the set unchanged. Any
  // thread, any number at once.
  [[nodiscard]] Error insert(std::string_view text, uint64_t hash) noexcept;

  [[nodiscard]] Error insert(std::string_view text) noexcept { return insert(text, hashText(text)); }

  // Adds `count` entries (made by SetEntry::assign) that all fall into the shard of
  // `entries[0].hash` (the batch of a `ShardedStringSetWriter`) under one
  // taking of its lock. Returns OutOfMemory, the entries before the failing
  // one added.
  [[nodiscard]] Error insertBatch(const SetEntry* entries, size_t count) noexcept;

  // As insertBatch when the shard's lock is free; when another thread holds
  // it, adds nothing and leaves `taken` false (the caller keeps the batch
  // and goes on with other work rather than wait).
  [[nodiscard]] Error tryInsertBatch(const SetEntry* entries, size_t count, bool& taken) noexcept;

  // Counts every text new to the set from now on against `count`, which must
  // outlive the set; an insert that takes the count past its bound returns
  // FileTooBig. Each table counts on its own and charges `count` once per
  // kPendingCountBytes, so the count may lag by that much per shard. Owner
  // only, before any insert.
  void countNewTexts(NewTextCount* count) noexcept { count_ = count; }

  // The shard a text of this hash goes to.
  static size_t shardOf(uint64_t hash) noexcept { return static_cast<size_t>(hash >> 58); }

  // The number of distinct texts: the sum of the shard sizes. Owner only.
  uint64_t size() const noexcept;

  // Calls f(text) for every text, shard by shard in slot order (an order of
  // no meaning). The views live as long as the set. Owner only.
  template <typename F>
  void forEach(F&& f) const {
    for (size_t i = 0; i < kShardCount; ++i) forEachOfShard(i, f);
  }

  // forEach over the texts of shard `shard` alone (a set still small holds
  // every text in shard 0). While no thread inserts, any number of threads
  // may walk the shards at once.
  template <typename F>
  void forEachOfShard(size_t shard, F&& f) const {
    const Table* table = tableOf(shard);
    if (table == nullptr) return;
    for (size_t s = 0; s < table->capacity; ++s)
      if (!table->slots[s].free()) f(table->slots[s].text());
  }

  // The number of texts of shard `shard`. Owner only.
  size_t shardSize(size_t shard) const noexcept {
    const Table* table = tableOf(shard);
    return table == nullptr ? 0 : table->size;
  }

 private:
  // A shard's texts: the flat entry array, on the heap.
  struct Table {
    SetEntry* slots = nullptr;
    size_t capacity = 0;  // 0 or a power of two
    size_t size = 0;
    uint64_t pending = 0;  // counted for new texts, not yet charged

    // Grows the array, when needed, so that `more` texts can be added
    // without growing again. Returns OutOfMemory, the table unchanged.
    [[nodiscard]] Error reserve(size_t more) noexcept;
    // Adds the text of `entry` unless it is there, copying a long text with
    // `keys`. Room must have been reserved.
    // Adds `entry` unless its text is there; sets `added` when it was not.
    [[nodiscard]] Error add(const SetEntry& entry, const Allocator& keys, bool& added) noexcept;
    void prefetch(uint64_t hash) const noexcept {
      __builtin_prefetch(&slots[static_cast<size_t>(hash) & (capacity - 1)]);
    }
    void release() noexcept;
  };

  // One lock, table and arena; a cache line of its own for the lock, so that
  // workers taking neighbouring shards do not contend for one line.
  struct alignas(64) Shard {
    platform::Mutex lock;
    Table table;
    ArenaAllocator texts;  // the copies of its long texts
  };

  // `shardOf` takes the top bits of the hash, since the shard's table picks
  // slots by the low bits (a shard chosen by the low bits would crowd its
  // texts into one in 64 slots of its own table).
  static_assert(kShardCount == 64, "shardOf takes the top 6 bits of the hash");

  // Bytes a table counts on its own before it charges them.
  static constexpr uint64_t kPendingCountBytes = 64u << 10;

  // Adds the entries to a table whose lock the caller holds, long texts
  // copied with `keys`, and counts the new ones (countNewTexts).
  [[nodiscard]] Error addLocked(Table& table, const Allocator& keys, const SetEntry* entries,
                                size_t count) noexcept;

  // Adds the entries while the set is small, or makes the shards when they
  // would take it past kSmallTexts (`sharded` then set, nothing added).
  // Takes the small table's lock.
  [[nodiscard]] Error insertSmall(const SetEntry* entries, size_t count, bool& sharded) noexcept;

  // The table that holds the texts of shard `shard`, or null. Owner only.
  const Table* tableOf(size_t shard) const noexcept {
    if (shards_ != nullptr) return &shards_[shard].table;
    return shard == 0 ? &small_ : nullptr;
  }

  // The small table and its lock; the arena keeps the copies of long texts
  // it took, which the shards then point at.
  platform::Mutex small_lock_;
  Table small_;
  ArenaAllocator small_texts_;
  // Set, with the shards made and the small table emptied into them, once
  // the set outgrows kSmallTexts; read without the lock by the inserts.
  std::atomic<bool> sharded_{false};
  std::unique_ptr<Shard[]> shards_;
  NewTextCount* count_ = nullptr;
};

// One worker's way into a `ShardedStringSet`: texts are copied into one
// small batch per shard and a full batch goes into its shard under one
// taking of the lock, so a worker takes a shard lock once per batch rather
// than once per text (a count(DISTINCT) over a large input inserts one text
// per record). The set holds a text only once the writer has been flushed.
//
// A writer starts small: its first kDirectTexts texts go into the set one
// by one, and only then are its batches made (on the heap, 256 KiB of
// entries at the full batch size and, once a text longer than an entry
// holds comes, 256 KiB of bytes), so a count(DISTINCT ...) over a few
// values costs its writers nothing. A statement with many such items gives
// each writer a smaller batch size, so that the writers of one worker
// together stay within a few MiB.
// Belongs to one worker thread.
class ShardedStringSetWriter {
 public:
  // Texts a batch gathers before it goes to its shard, at most.
  // Measured against a lock per text: Q6 9.1 s -> 0.8-1.3 s on 8 threads.
  static constexpr size_t kBatchTexts = 64;

  // `batch_texts` (4 to kBatchTexts): the texts a batch gathers before it
  // goes to its shard.
  explicit ShardedStringSetWriter(ShardedStringSet& set, size_t batch_texts = kBatchTexts) noexcept;
  ~ShardedStringSetWriter();
  ShardedStringSetWriter(const ShardedStringSetWriter&) = delete;
  ShardedStringSetWriter& operator=(const ShardedStringSetWriter&) = delete;

  // Adds `text` (whose hash is `hash`, from hashText) to the shard's batch.
  // A batch of `batch_texts` texts or more goes to its shard when the
  // shard's lock is free, tried again every quarter of that (rounded down
  // to a power of two); a batch of
  // twice that, or one whose bytes cannot take the text, waits for the
  // lock. A text longer than a whole batch's bytes goes in at once. Returns
  // OutOfMemory.
  [[nodiscard]] Error insert(std::string_view text, uint64_t hash) noexcept;

  // Inserts every batch. Returns OutOfMemory.
  [[nodiscard]] Error flush() noexcept;

  // The batch size for a worker's writers into `sets` sets at once: the
  // full size for a few, down to 4 texts for thousands.
  static size_t batchTextsFor(size_t sets) noexcept;

 private:
  // Texts sent one by one before the batches are made.
  static constexpr size_t kDirectTexts = 64;
  // Bytes for long texts per batch at the full batch size: enough that a
  // shard lock is taken about once per 64 texts, small enough that the 64
  // batches of a writer stay in a core's second-level cache.
  static constexpr size_t kBatchBytes = 4096;

  // How full each batch is.
  struct Fill {
    uint32_t count = 0;
    uint32_t used = 0;  // bytes of the batch's bytes taken
  };

  [[nodiscard]] Error makeBatches() noexcept;
  // The bytes for long texts, made at the first one.
  [[nodiscard]] Error makeBytes() noexcept;
  SetEntry* entriesOf(size_t shard) noexcept { return entries_ + shard * batch_limit_; }
  char* bytesOf(size_t shard) noexcept { return bytes_ + shard * batch_bytes_; }
  [[nodiscard]] Error insertBatch(size_t shard) noexcept;
  [[nodiscard]] Error tryInsertBatch(size_t shard) noexcept;

  ShardedStringSet& set_;
  uint32_t batch_texts_;
  uint32_t batch_limit_;   // twice batch_texts_: a batch whose shard is busy keeps growing
  uint32_t retry_mask_;    // a quarter of batch_texts_ (a power of two), less one
  uint32_t batch_bytes_;
  uint64_t direct_ = 0;    // texts sent one by one so far
  // The batches, once made: one block of the fills, then the entries; the
  // bytes of every shard's long texts apart, made at the first long text.
  void* block_ = nullptr;
  size_t block_bytes_ = 0;
  Fill* fills_ = nullptr;
  SetEntry* entries_ = nullptr;
  char* bytes_ = nullptr;
};

}  // namespace tavix
