/*
 * Keeps DISTINCT keys in a flat set. insertRow encodes a row's values, each as a length and then
 * its bytes, into a reused scratch string and passes it to insertText. insertText grows the slot
 * table near four-fifths load, probes linearly from the hash's top bits, and appends a new key to
 * the key store. Each slot packs the key's store offset plus one above a 28-bit tag of the hash's
 * top bits, so a zero word marks a free slot.
 */
#include "exec/rows/distinct_rows.h"

#include <cstring>
#include <new>

#include "common/hash.h"

namespace tavix {
namespace {

// Appends the LEB128 form of `n` (seven bits a byte, low bits first, the top
// bit set on every byte but the last) so that a key's value lengths never
// run into its value bytes.
void appendLength(std::string& key, uint64_t n) {
  // For n = 300 this writes 0xAC and then 0x02: 300 & 0x7F is 44, which becomes 0xAC with the top
  // bit set, and 300 >> 7 is 2.
  while (n >= 0x80) {
    key.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  key.push_back(static_cast<char>(n));
}

}  // namespace

Error DistinctRowSet::insertRow(std::span<const FieldSlice> values, bool& fresh) {
  scratch_.clear();
  for (const FieldSlice value : values) {
    appendLength(scratch_, value.size());
    scratch_.append(value);
  }
  return insertText(scratch_, fresh);
}

std::string_view DistinctRowSet::keyOf(uint64_t slot) const noexcept {
  // The slot's high bits hold the offset plus one, so one is taken back. The LEB128 length is
  // decoded from there, and the view starts right after it.
  const char* p = keys_.data() + ((slot >> kTagBits) - 1);
  uint64_t size = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    size |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
  }
  return {p, static_cast<size_t>(size)};
}

size_t DistinctRowSet::slotOf(std::string_view key, uint64_t hash) const noexcept {
  const size_t mask = capacity_ - 1;
  const uint64_t tag = tagOf(hash);
  for (size_t i = homeOf(hash);; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    // The tag is compared before the key, so only keys whose top hash bits agree are read from the
    // store.
    if ((slot & kTagMask) == tag && keyOf(slot) == key) return i;
  }
}

Error DistinctRowSet::grow() noexcept {
  const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
  // The first table has 16 slots, indexed by the hash's top 4 bits. Each doubling uses one more
  // bit.
  const unsigned shift = capacity_ == 0 ? 60 : shift_ - 1;
  const unsigned bits = 64 - shift;
  auto* slots = static_cast<uint64_t*>(
      slotAllocator(capacity).alloc(capacity * sizeof(uint64_t), alignof(uint64_t)));
  if (slots == nullptr) return Error::OutOfMemory;
  std::memset(slots, 0, capacity * sizeof(uint64_t));
  const size_t mask = capacity - 1;
  for (size_t s = 0; s < capacity_; ++s) {
    const uint64_t slot = slots_[s];
    if (slot == 0) continue;
    const uint64_t tag = slot & kTagMask;
    // While the new index fits within the 28 tag bits, the tag's top bits are the home slot and no
    // key is read. Past that, the key is hashed again.
    size_t i = bits <= kTagBits ? static_cast<size_t>(tag >> (kTagBits - bits))
                                : static_cast<size_t>(hashText(keyOf(slot)) >> shift);
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  releaseSlots(slots_, capacity_);
  slots_ = slots;
  capacity_ = capacity;
  shift_ = shift;
  return Error::ok;
}

Error DistinctRowSet::insertText(std::string_view text, bool& fresh) {
  fresh = false;
  // Grows before probing when one more key would pass four fifths of capacity. An empty set grows
  // to 16 slots. With 16 slots and 12 keys, (12 + 1) * 5 = 65 > 64, so the table grows to 32.
  if ((size_ + 1) * 5 > capacity_ * 4) TAVIX_TRY(grow());
  try {
    const uint64_t hash = hashText(text);
    const size_t i = slotOf(text, hash);
    // An equal key is already held: `fresh` stays false and nothing is stored.
    if (slots_[i] != 0) return Error::ok;
    // The key's length, then its bytes, at the end of the store.
    const uint64_t offset = keys_.size();
    // The offset plus one must fit in the 36 bits above the tag.
    if (offset > kMaxKeyOffset) return Error::OutOfMemory;
    char head[10];
    size_t head_size = 0;
    for (uint64_t n = text.size();; n >>= 7) {
      head[head_size++] = static_cast<char>(n >= 0x80 ? (n & 0x7F) | 0x80 : n);
      if (n < 0x80) break;
    }
    keys_.resize(offset + head_size + text.size());
    std::memcpy(keys_.data() + offset, head, head_size);
    if (!text.empty()) std::memcpy(keys_.data() + offset + head_size, text.data(), text.size());
    slots_[i] = ((offset + 1) << kTagBits) | tagOf(hash);
    ++size_;
    fresh = true;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::ok;
}

}  // namespace tavix
