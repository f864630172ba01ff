// The build side of a hash join: every stored record of one joined table,
// and its records by key.
//
// Records are copied into one row store: each is one block holding its
// number in file order, its field count, the end of each of its fields and
// the fields' bytes back to back, so a record costs about its size in the
// file plus two bytes a field. Blocks lie in file order in a few chunks,
// each twice the one before.
//
// Keys: a flat table of 8-byte slots (32 bits of the key's hash and the
// number of its entry) at most 70% full, and one 16-byte entry per key
// holding its first record and where its list starts. A key of one record
// is that record; the records of a key that has several form one run of a
// list in file order, made once every record is stored. A key's text is
// its first record's key field: nothing is copied twice. Keys compare as
// exact bytes. Up to kMaxIndexedKeys keys are also found through a
// short-key index (common/short_key_index.h), which most look-ups of a
// small table take.
//
// A map is filled on one thread (`add`, then `finish`); once finished it is
// only read, by any number of probing threads at once. `add` stores its
// record at once and puts the key in the table kInsertAhead records later,
// its slot loaded meanwhile (a 7 M-key table of a 395 MB file: 2.1 s of CPU
// -> 1.0 s); `finish` puts in the last ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/page_array.h"
#include "common/short_key_index.h"
#include "common/text.h"

namespace tavix {

// One stored record: a view of its block in the row store.
class JoinRow {
 public:
  JoinRow() noexcept = default;
  explicit JoinRow(const unsigned char* block) noexcept : block_(block) {}

  // Its place among the table's stored records in file order, from 0.
  uint64_t number() const noexcept {
    uint32_t n;
    std::memcpy(&n, block_, sizeof n);
    return n;
  }

  uint64_t fieldCount() const noexcept { return header().count; }

  // Field `k` (below `fieldCount`).
  FieldSlice field(uint64_t k) const noexcept {
    const Header h = header();
    const unsigned char* ends = block_ + kHeaderBytes;
    const char* bytes = reinterpret_cast<const char*>(ends + h.count * h.end_bytes);
    const uint32_t start = k == 0 ? 0 : endAt(ends, k - 1, h.end_bytes);
    return FieldSlice(bytes + start, endAt(ends, k, h.end_bytes) - start);
  }

  // Field `k`, or the empty text past the record's fields.
  FieldSlice fieldOrEmpty(uint64_t k) const noexcept {
    return k < fieldCount() ? field(k) : FieldSlice();
  }

  // Fills out[0, width) with the fields, the empty text past the record's.
  void fieldsInto(FieldSlice* out, uint64_t width) const noexcept;

  // The bytes of the record's block, up to its last field byte.
  size_t blockBytes() const noexcept {
    const Header h = header();
    const unsigned char* ends = block_ + kHeaderBytes;
    return kHeaderBytes + h.count * h.end_bytes + (h.count == 0 ? 0 : endAt(ends, h.count - 1, h.end_bytes));
  }

  // The block of a record: [u32 number][u16 field count][u16 bytes per end]
  // [the ends, 2 or 4 bytes each][the field bytes]; 4-byte aligned.
  static constexpr size_t kHeaderBytes = 8;

 private:
  struct Header {
    uint32_t count;
    uint32_t end_bytes;
  };

  Header header() const noexcept {
    uint16_t v[2];
    std::memcpy(v, block_ + 4, sizeof v);
    return Header{v[0], v[1]};
  }

  static uint32_t endAt(const unsigned char* ends, uint64_t k, uint32_t end_bytes) noexcept {
    if (end_bytes == 2) {
      uint16_t e;
      std::memcpy(&e, ends + 2 * k, sizeof e);
      return e;
    }
    uint32_t e;
    std::memcpy(&e, ends + 4 * k, sizeof e);
    return e;
  }

  const unsigned char* block_ = nullptr;
};

// The records of one key: its first record, and with several records the
// start of their run in the map's list.
struct JoinKeyEntry {
  JoinRow first;
  uint32_t begin = 0;
  uint32_t count = 0;
};

class JoinKeyMap {
 public:
  // Up to this many keys (a table that stays in the caches), every key of
  // at most ShortKeyIndex::kMaxKeyBytes is also in the short-key index.
  // Measured: Q7 CPU 1.55 s -> 1.39 s on 8 threads (1 GiB).
  static constexpr size_t kMaxIndexedKeys = size_t{1} << 16;

  JoinKeyMap() = default;
  JoinKeyMap(JoinKeyMap&& other) noexcept;
  JoinKeyMap& operator=(JoinKeyMap&&) = delete;
  JoinKeyMap(const JoinKeyMap&) = delete;
  JoinKeyMap& operator=(const JoinKeyMap&) = delete;
  ~JoinKeyMap();

  // The size of the file the records come from: once a sample of them is
  // stored, the key table is sized for the records that many bytes hold,
  // so that filling it seldom grows it.
  void expectBytes(uint64_t bytes) noexcept;

  // Stores one record (its `count` fields) under its field `key_column`,
  // the same for every record; a record without that field is not stored.
  // Returns OutOfMemory, or TooManyColumns for more than 65,535 fields.
  [[nodiscard]] Error add(const FieldSlice* fields, uint64_t count, uint64_t key_column) noexcept;

  // Makes the lists of the keys of several records and the short-key index
  // once every record is stored. Returns OutOfMemory.
  [[nodiscard]] Error finish() noexcept;

  // The entry of `key`, or null; valid once `finish` has run. The short-key
  // look-up is inlined into the probe loops; the hashed one is not.
  const JoinKeyEntry* find(FieldSlice key) const noexcept {
    if (indexed_ && key.size() <= ShortKeyIndex<const JoinKeyEntry>::kMaxKeyBytes)
      return short_keys_.find(key);
    return findHashed(key);
  }

  // The records of a key, in file order.
  std::span<const JoinRow> rowsOf(const JoinKeyEntry& entry) const noexcept {
    if (entry.count == 1) return {&entry.first, 1};
    return {list_.data() + entry.begin, entry.count};
  }

  uint64_t rowCount() const noexcept { return row_count_; }
  uint64_t keyCount() const noexcept { return entries_.size(); }

  // Calls `visit(JoinRow)` for every stored record in file order.
  template <typename Visit>
  void forEachRow(Visit&& visit) const {
    for (const Chunk& c : chunks_) {
      for (size_t at = 0; at < c.used;) {
        const JoinRow row(c.bytes + at);
        visit(row);
        at += (row.blockBytes() + 3) & ~size_t{3};
      }
    }
  }

  // The end of a CSV record rendered for each record (`JoinPlan::
  // direct_rows`): set for every record in turn, then read by number.
  [[nodiscard]] Error setCsvTail(JoinRow row, FieldSlice tail) noexcept;
  FieldSlice csvTail(JoinRow row) const noexcept { return csv_tails_[row.number()]; }

  // The bytes all this holds, for the build side's share of memory.
  uint64_t bytesHeld() const noexcept;

 private:
  struct Chunk {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    size_t used = 0;
  };

  // A stored record whose key waits to be put in the table.
  struct PendingKey {
    JoinRow row;
    uint64_t hash = 0;
  };
  // How many records ahead of the one put in the table have their slot
  // loading: a large table misses the cache at nearly every first slot.
  static constexpr size_t kInsertAhead = 16;

  const JoinKeyEntry* findHashed(FieldSlice key) const noexcept;
  [[nodiscard]] Error insertKey(const PendingKey& pending) noexcept;
  [[nodiscard]] Error storeRow(const FieldSlice* fields, uint64_t count, JoinRow& row) noexcept;
  [[nodiscard]] Error growSlots(uint64_t capacity) noexcept;
  void releaseChunks() noexcept;

  uint64_t key_column_ = 0;
  uint64_t row_count_ = 0;
  uint64_t inserted_ = 0;  // records whose key is in the table
  // Records stored but not yet in the table, oldest at `pending_head_`.
  PendingKey pending_[kInsertAhead];
  size_t pending_head_ = 0;
  size_t pending_count_ = 0;
  uint64_t expected_bytes_ = 0;  // 0: not known
  uint64_t sampled_bytes_ = 0;   // the sample's field bytes and separators
  std::vector<Chunk> chunks_;
  PageArray<JoinKeyEntry> entries_;
  // `slot_count_` slots. 0: empty; else the key hash's upper 32 bits, then
  // its entry's number + 1.
  uint64_t* slots_ = nullptr;
  uint64_t slot_count_ = 0;
  PageArray<uint32_t> row_keys_;  // while filling: the entry of each record
  PageArray<JoinRow> list_;        // the runs of the keys of several records
  PageArray<FieldSlice> csv_tails_;
  ShortKeyIndex<const JoinKeyEntry> short_keys_;
  bool indexed_ = false;
  bool has_long_keys_ = false;  // some key is longer than the short-key index takes
};

}  // namespace tavix
