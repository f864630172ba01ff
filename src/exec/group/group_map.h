// Composite group keys and the group map.
//
// A record's composite key holds its key parts, one per GROUP BY key, in key
// order. One part alone is the key itself, byte for byte. Several parts are
// joined so that no two different lists of parts give the same key, whatever
// bytes the parts hold: between two parts stands the pair 0x00 0x01, and a
// 0x00 byte inside a part is written as 0x00 0xFF. Keys then compare, as
// plain unsigned bytes, exactly as their part lists do part by part (the end
// of a part, 0x00 0x01, sorts below a 0x00 byte of a longer part, 0x00 0xFF,
// and below every other byte), so group order is bytewise per part with a
// part that is a prefix of another first.
//
// `GroupMap` maps composite keys to groups. A group is one piece of the
// map's memory: a 12-byte head (the key's hash and length), the key's bytes,
// and from the next multiple of 8 on the caller's value, a fixed number of
// bytes (an accumulator block), zero-filled when the group is added. Groups
// lie one after another in chunks of at most kGroupChunkBytes and never
// move, so a group found stays valid while the map grows. A slot of the
// map's table is 8 bytes: the lower half of the key's hash beside the
// group's place in the chunks (its chunk and its offset there), so a lookup
// compares the hash's half before it reads a group; the table is a power of
// two in size, grown at 80 % load, with linear probing. Chunks and tables
// come from the map's allocator (a group memory pool, which carves them
// from huge pages). The map keeps each key's whole hash, so maps filled on
// separate threads can be merged into one (or into shards picked by hash)
// without hashing again; its groups can be walked in the order they were
// added, chunk by chunk. A map belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text_map.h"
#include "common/text.h"

namespace tavix {

// The byte pair between two parts of a composite key.
inline constexpr char kKeyPartSeparator[2] = {'\0', '\x01'};
// The byte pair that stands for a 0x00 byte inside a part.
inline constexpr char kKeyPartZero[2] = {'\0', '\xff'};

// Appends `part` to the composite key in `key`, after a separator unless it
// is the first part. Used only for keys of two or more parts.
void appendCompositeKeyPart(std::string& key, FieldSlice part, bool first);

// Splits the composite key of `part_count` parts (built with
// appendCompositeKeyPart, or a single part) into parts[0, part_count). Parts
// without a 0x00 byte are views into `key`; a part that held one is decoded
// into a copy from `arena`. Returns OutOfMemory when that copy fails.
[[nodiscard]] Error splitCompositeKey(FieldSlice key, size_t part_count, FieldSlice* parts,
                                      ArenaAllocator& arena) noexcept;

// Slots for `groups` groups without growing: the smallest power of two, at
// least 8, that holds them under 80 % load.
size_t groupMapCapacityFor(size_t groups) noexcept;

// The head of a group: its key's hash and length, then its key's bytes,
// then (at value()) its value.
struct Group {
  uint32_t hash_low;
  uint32_t hash_high;
  uint32_t key_size;

  uint64_t hash() const noexcept { return (uint64_t{hash_high} << 32) | hash_low; }
  FieldSlice key() const noexcept {
    return FieldSlice(reinterpret_cast<const char*>(this) + sizeof(Group), key_size);
  }
  char* value() noexcept { return reinterpret_cast<char*>(this) + valueOffset(key_size); }
  const char* value() const noexcept {
    return reinterpret_cast<const char*>(this) + valueOffset(key_size);
  }

  // Where the value of a group whose key has `key_size` bytes starts.
  static constexpr size_t valueOffset(size_t key_size) noexcept {
    return (sizeof(Group) + key_size + 7) & ~size_t{7};
  }
};
static_assert(sizeof(Group) == 12);

// The largest chunk of groups; a group too long for it has one of its own.
inline constexpr size_t kGroupChunkBytes = size_t{256} << 10;

class GroupMap {
 public:
  // A map whose groups carry `value_bytes` (a multiple of 8) of value, its
  // chunks and tables from `memory`, which must outlive it.
  explicit GroupMap(size_t value_bytes = 0, Allocator memory = pageAllocator()) noexcept
      : memory_(memory), value_bytes_(value_bytes) {}
  ~GroupMap() { release(); }
  GroupMap(const GroupMap&) = delete;
  GroupMap& operator=(const GroupMap&) = delete;

  // Makes room for `groups` groups without growing the table. Returns
  // OutOfMemory, the map unchanged, when the table cannot be had.
  [[nodiscard]] Error reserve(size_t groups) noexcept {
    const size_t capacity = groupMapCapacityFor(groups);
    return capacity > capacity_ ? rehash(capacity) : Error::ok;
  }

  // Sets `group` to the group of `key` (whose hash is `hash`, from
  // hashGroupKey), adding it when there is none: the key is copied and the
  // value zero-filled, and `added` is set so the caller can fill it.
  // Returns OutOfMemory when the map cannot grow; the map is then unchanged.
  [[nodiscard]] Error findOrAdd(FieldSlice key, uint64_t hash, Group*& group, bool& added) noexcept {
    const auto tag = static_cast<uint32_t>(hash);
    if (capacity_ != 0) {
      size_t i = static_cast<size_t>(hash) & (capacity_ - 1);
      for (;; i = (i + 1) & (capacity_ - 1)) {
        const uint64_t slot = slots_[i];
        if (slot == 0) break;
        if (static_cast<uint32_t>(slot >> 32) == tag) {
          Group* g = groupAt(static_cast<uint32_t>(slot));
          if (sameKey(*g, key, hash)) {
            group = g;
            added = false;
            return Error::ok;
          }
        }
      }
      if ((size_ + 1) * 5 <= capacity_ * 4) return insertAt(i, key, hash, group, added);
    }
    TAVIX_TRY(rehash(capacity_ == 0 ? groupMapCapacityFor(1) : capacity_ * 2));
    return insertAt(emptySlotFor(tag), key, hash, group, added);
  }

  // The group of `key`, or null.
  Group* find(FieldSlice key, uint64_t hash) const noexcept {
    if (capacity_ == 0) return nullptr;
    const auto tag = static_cast<uint32_t>(hash);
    for (size_t i = static_cast<size_t>(hash) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if (static_cast<uint32_t>(slot >> 32) != tag) continue;
      Group* g = groupAt(static_cast<uint32_t>(slot));
      if (sameKey(*g, key, hash)) return g;
    }
  }

  // Starts loading the first slot a lookup of `hash` reads, so that a
  // lookup a few records later finds it in cache.
  void prefetchSlot(uint64_t hash) const noexcept {
    if (capacity_ != 0) __builtin_prefetch(&slots_[static_cast<size_t>(hash) & (capacity_ - 1)]);
  }

  // Starts loading the group a lookup of `hash` compares first, the group of
  // the first slot along its probe that holds the same half of the hash
  // (looked for among the slots of one cache line, which an earlier
  // prefetchSlot has brought in), and returns it: the group of the key
  // unless two keys share that half, or null when none of those slots
  // holds it. The line after the group's first is loaded too: a group
  // lies anywhere in its line, so its key or its value may reach into the
  // next one.
  Group* prefetchGroup(uint64_t hash) const noexcept {
    if (capacity_ == 0) return nullptr;
    constexpr size_t kProbedSlots = 8;  // a cache line of slots
    const auto tag = static_cast<uint32_t>(hash);
    size_t i = static_cast<size_t>(hash) & (capacity_ - 1);
    for (size_t n = 0; n < kProbedSlots; ++n, i = (i + 1) & (capacity_ - 1)) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if (static_cast<uint32_t>(slot >> 32) == tag) {
        Group* g = groupAt(static_cast<uint32_t>(slot));
        __builtin_prefetch(g);
        __builtin_prefetch(reinterpret_cast<const char*>(g) + 63);
        return g;
      }
    }
    return nullptr;
  }

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  size_t valueBytes() const noexcept { return value_bytes_; }

  // Calls f(hash, group) for every group, in the order they were added
  // (one pass along the chunks, so the groups are read in memory order).
  template <typename F>
  void forEachGroup(F&& f) const {
    for (const Chunk& chunk : chunks_) {
      for (size_t at = chunk.first; at < chunk.used;) {
        Group& g = *reinterpret_cast<Group*>(chunk.base + at);
        at += Group::valueOffset(g.key_size) + value_bytes_;
        f(g.hash(), g);
      }
    }
  }

  // Bytes the map holds: its table and its chunks (for tests and figures).
  size_t bytesHeld() const noexcept;

  // Gives the table and the chunks back to the allocator and empties the map.
  void release() noexcept;

 private:
  // A slot's place of a group: its chunk in the upper bits, its offset in
  // the chunk, in units of 8 bytes, in the lower kOffsetBits. Place 0 is
  // never a group's (the first chunk's first unit is left), so a slot of 0
  // is empty.
  static constexpr unsigned kOffsetBits = 15;
  static_assert((size_t{8} << kOffsetBits) == kGroupChunkBytes);
  static constexpr size_t kMaxChunks = size_t{1} << (32 - kOffsetBits);

  struct Chunk {
    char* base;
    size_t bytes;  // the chunk's length
    size_t first;  // where its first group starts
    size_t used;   // where its last group ends
  };

  Group* groupAt(uint32_t place) const noexcept {
    return reinterpret_cast<Group*>(chunks_[place >> kOffsetBits].base +
                                    (size_t{place & ((1u << kOffsetBits) - 1)} << 3));
  }

  static bool sameKey(const Group& g, FieldSlice key, uint64_t hash) noexcept {
    return g.hash_high == static_cast<uint32_t>(hash >> 32) && g.key_size == key.size() &&
           (key.empty() || std::memcmp(reinterpret_cast<const char*>(&g) + sizeof(Group),
                                       key.data(), key.size()) == 0);
  }

  size_t emptySlotFor(uint32_t tag) const noexcept {
    size_t i = tag & (capacity_ - 1);
    while (slots_[i] != 0) i = (i + 1) & (capacity_ - 1);
    return i;
  }

  // Adds the group of `key` at the empty slot `i`.
  Error insertAt(size_t i, FieldSlice key, uint64_t hash, Group*& group, bool& added) noexcept;
  // Makes room for a group of `bytes` and sets `place` to where it goes.
  Error placeGroup(size_t bytes, uint32_t& place, char*& at) noexcept;
  Error rehash(size_t capacity) noexcept;

  Allocator memory_;
  size_t value_bytes_;
  uint64_t* slots_ = nullptr;
  size_t capacity_ = 0;  // 0 or a power of two
  size_t size_ = 0;
  std::vector<Chunk> chunks_;
  size_t last_chunk_bytes_ = 0;  // of the latest chunk of the usual kind
};

// The hash under which the group map keeps a composite key.
inline uint64_t hashGroupKey(FieldSlice key) noexcept { return hashText(key); }

}  // namespace tavix
