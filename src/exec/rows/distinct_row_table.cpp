/*
 * An open-addressing set of row pointers with linear probing. A caller hashes a row once with
 * hashRow, asks isNew, and then calls add with the same hash. add doubles the slot array before
 * the table would pass half full, and puts each stored row back by its kept hash.
 */
#include "exec/rows/distinct_row_table.h"

#include <functional>
#include <new>
#include <string_view>

namespace tavix {

uint64_t DistinctRowTable::hashRow(const FieldSlice* row, size_t width) noexcept {
  // Each value's length goes in too, so that values cannot run into each
  // other ("ab","c" and "a","bc" hash apart).
  uint64_t h = 0x9e3779b97f4a7c15ull ^ width;
  for (size_t i = 0; i < width; ++i) {
    const uint64_t v = std::hash<std::string_view>{}(row[i]) ^ (row[i].size() * 0xff51afd7ed558ccdull);
    h = (h ^ v) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
  }
  return h;
}

bool DistinctRowTable::sameRow(const FieldSlice* a, const FieldSlice* b) const noexcept {
  for (size_t i = 0; i < width_; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

size_t DistinctRowTable::findSlot(const FieldSlice* row, uint64_t hash) const noexcept {
  const size_t mask = slots_.size() - 1;
  // Probing starts at the hash's low bits. The loop always ends, because add keeps the table at
  // most half full, so a free slot always exists.
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.row == nullptr || (slot.hash == hash && sameRow(slot.row, row))) return i;
  }
}

bool DistinctRowTable::isNew(const FieldSlice* row, uint64_t hash) const noexcept {
  // An empty table has no slots to probe, so every row is new to it.
  return slots_.empty() || slots_[findSlot(row, hash)].row == nullptr;
}

Error DistinctRowTable::add(const FieldSlice* row, uint64_t hash) noexcept {
  // With 1024 slots and 512 rows held, adding one more gives 2 * 513 = 1026 > 1024, so the table
  // grows to 2048 first.
  if (2 * (used_ + 1) > slots_.size()) {
    // Double (from 1024 slots) and put every row in its new place.
    std::vector<Slot> grown;
    try {
      grown.resize(slots_.empty() ? 1024 : 2 * slots_.size());
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    grown.swap(slots_);
    for (const Slot& slot : grown) {
      // Rows are re-placed by their stored hash, so no row's values are read or hashed again.
      if (slot.row != nullptr) slots_[findSlot(slot.row, slot.hash)] = slot;
    }
  }
  slots_[findSlot(row, hash)] = Slot{hash, row};
  ++used_;
  return Error::ok;
}

}  // namespace tavix
