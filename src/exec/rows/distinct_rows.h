// The rows seen so far, for DISTINCT: whole rows kept as keys, so that a row
// repeating an earlier one is known on sight. Belongs to one thread at a
// time.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/allocator.h"
#include "common/error.h"
#include "common/page_array.h"
#include "common/text.h"

namespace tavix {

// The set of rows seen so far, for DISTINCT. A row's key is its whole
// sequence of values (each value's length, then its bytes), so two rows are
// duplicates exactly when all their values are equal, however long they are.
// Keys are copied into the set's key store once, when first seen.
//
// The set is flat: its slots are one word each (where the key is, and a
// part of its hash, so that a probe compares few keys), its keys lie end to
// end, each after its length. A row of a few short values costs about its
// key and 10 to 20 bytes of slots: a DISTINCT that keeps tens of millions
// of rows before its answer passes the bound holds about the answer's size
// again, not several times it.
class DistinctRowSet {
 public:
  DistinctRowSet() = default;
  ~DistinctRowSet() { releaseSlots(slots_, capacity_); }
  DistinctRowSet(const DistinctRowSet&) = delete;
  DistinctRowSet& operator=(const DistinctRowSet&) = delete;

  // Sets `fresh` and records the row when its values were not seen before.
  // Returns OutOfMemory when the key cannot be kept.
  [[nodiscard]] Error insertRow(std::span<const FieldSlice> values, bool& fresh);

  // The same for a row given as one text (a rendered row).
  [[nodiscard]] Error insertText(std::string_view text, bool& fresh);

 private:
  // A slot's low kTagBits bits are the top bits of its key's hash, the bits
  // above them the key's offset in `keys_` plus one; 0 is a free slot. A key
  // starts at its hash's top bits (as many as the slots take), so that while
  // the tag holds them the slots are moved to a larger table without reading
  // a key.
  static constexpr unsigned kTagBits = 28;
  static constexpr uint64_t kTagMask = (uint64_t{1} << kTagBits) - 1;
  static constexpr uint64_t kMaxKeyOffset = (uint64_t{1} << (64 - kTagBits)) - 2;

  static uint64_t tagOf(uint64_t hash) noexcept { return hash >> (64 - kTagBits); }
  // The first slot to look at for a key of this hash.
  size_t homeOf(uint64_t hash) const noexcept { return static_cast<size_t>(hash >> shift_); }
  // The key a used slot points at.
  std::string_view keyOf(uint64_t slot) const noexcept;
  // The slot of `key`: its own, or the free slot where it goes.
  size_t slotOf(std::string_view key, uint64_t hash) const noexcept;
  // Doubles the slots. Returns OutOfMemory.
  [[nodiscard]] Error grow() noexcept;
  // Slot tables of 2 MiB and more are whole pages, huge where the system
  // allows: every row looks up a random slot, and on small pages nearly each
  // of those reads also misses the address cache.
  static Allocator slotAllocator(size_t capacity) noexcept {
    return capacity * sizeof(uint64_t) >= (size_t{2} << 20) ? pageAllocator() : cAllocator();
  }
  static void releaseSlots(uint64_t* slots, size_t capacity) noexcept {
    if (slots != nullptr) slotAllocator(capacity).free(slots, capacity * sizeof(uint64_t));
  }

  std::string scratch_;     // the key of the current row; keeps its capacity
  PageArray<char> keys_;    // each kept key: its length (LEB128), then its bytes
  uint64_t* slots_ = nullptr;
  size_t capacity_ = 0;     // a power of two, or 0
  unsigned shift_ = 64;     // 64 less the bits of capacity_
  size_t size_ = 0;
};

}  // namespace tavix
