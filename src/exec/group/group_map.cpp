/*
 * Encodes and decodes composite group keys and does the out-of-line work of GroupMap: adding a
 * group, placing its bytes in chunks, growing the slot table and giving memory back. findOrAdd
 * probes the table and calls insertAt with the empty slot it stopped at. insertAt asks placeGroup
 * for room, builds the head, key and zeroed value there, then writes the slot. rehash moves every
 * nonzero slot into a fresh table by its stored hash half alone, so no group is read or moved.
 */
#include "exec/group/group_map.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace tavix {

void appendCompositeKeyPart(std::string& key, FieldSlice part, bool first) {
  if (!first) key.append(kKeyPartSeparator, 2);
  for (;;) {
    // memchr runs only on a non-empty part; an empty part appends nothing, yet still counts
    // because its separator was written. For example, part "a\0b" becomes "a", 0x00 0xFF, "b".
    const void* zero = part.empty() ? nullptr : std::memchr(part.data(), '\0', part.size());
    if (zero == nullptr) {
      key.append(part.data(), part.size());
      return;
    }
    const size_t n = static_cast<size_t>(static_cast<const char*>(zero) - part.data());
    key.append(part.data(), n);
    key.append(kKeyPartZero, 2);
    // Drops the zero byte itself too, since it was written as the pair.
    part.remove_prefix(n + 1);
  }
}

Error splitCompositeKey(FieldSlice key, size_t part_count, FieldSlice* parts,
                        ArenaAllocator& arena) noexcept {
  // A single part is the key byte for byte, so it is returned undecoded even if it holds 0x00
  // bytes.
  if (part_count == 1) {
    parts[0] = key;
    return Error::ok;
  }
  size_t pos = 0;
  for (size_t p = 0; p < part_count; ++p) {
    // The part runs to the next separator (or the key's end); a 0x00 byte
    // inside it is followed by 0xFF.
    const size_t begin = pos;
    size_t zeros = 0;
    while (pos < key.size()) {
      if (key[pos] == '\0') {
        // A 0x00 followed by 0x01 ends the part; any other 0x00 starts a 0x00 0xFF pair, stepped
        // over as one byte of output.
        if (pos + 1 < key.size() && key[pos + 1] == kKeyPartSeparator[1]) break;
        ++zeros;
        pos += 2;
        continue;
      }
      ++pos;
    }
    const size_t end = pos < key.size() ? pos : key.size();
    if (zeros == 0) {
      parts[p] = key.substr(begin, end - begin);
    } else {
      // One byte fewer per pair: "a", 0x00 0xFF, "b" spans 4 bytes with 1 zero, giving the 3 bytes
      // "a\0b".
      const size_t length = end - begin - zeros;
      char* out = static_cast<char*>(arena.alloc(length, 1));
      if (out == nullptr) return Error::OutOfMemory;
      size_t n = 0;
      for (size_t i = begin; i < end; ++i) {
        out[n++] = key[i];
        if (key[i] == '\0') ++i;  // skip the 0xFF of the pair
      }
      parts[p] = FieldSlice(out, length);
    }
    // After the last part this only moves past the key's end; nothing reads pos again.
    pos += 2;  // past the separator
  }
  return Error::ok;
}

size_t groupMapCapacityFor(size_t groups) noexcept {
  // Doubles from 8 until groups * 5 <= capacity * 4: 6 groups give 30 <= 32, so 8; 7 groups give
  // 35 > 32, so 16.
  size_t capacity = 8;
  while (groups * 5 > capacity * 4) capacity *= 2;
  return capacity;
}

namespace {

// The first chunk of a map: a map of a few groups takes one page. Each
// further chunk is four times the one before, up to kGroupChunkBytes.
constexpr size_t kFirstGroupChunkBytes = 4096;

// The largest table: slots are found from the lower half of the hash.
constexpr size_t kMaxGroupMapCapacity = size_t{1} << 32;

}  // namespace

Error GroupMap::insertAt(size_t i, FieldSlice key, uint64_t hash, Group*& group,
                         bool& added) noexcept {
  // The key's length must fit the head's 32-bit key_size.
  if (key.size() > UINT32_MAX) return Error::OutOfMemory;
  // The value starts at 12 + key length rounded up to 8: a 5-byte key gives 17, so 24.
  const size_t value_at = Group::valueOffset(key.size());
  uint32_t place = 0;
  char* at = nullptr;
  // With value_bytes_ a multiple of 8, every group ends on a multiple of 8, so the next group's
  // offset can be kept in units of 8.
  TAVIX_TRY(placeGroup(value_at + value_bytes_, place, at));
  Group* g = ::new (at) Group{static_cast<uint32_t>(hash), static_cast<uint32_t>(hash >> 32),
                              static_cast<uint32_t>(key.size())};
  if (!key.empty()) std::memcpy(at + sizeof(Group), key.data(), key.size());
  if (value_bytes_ != 0) std::memset(at + value_at, 0, value_bytes_);
  // The hash's lower half goes in the upper 32 bits and the place in the lower 32 bits; since
  // place is never 0, the slot is nonzero even when the half is 0.
  slots_[i] = (uint64_t{static_cast<uint32_t>(hash)} << 32) | place;
  // Counted only after placeGroup succeeded, so a failure leaves size_ and the slot untouched.
  ++size_;
  group = g;
  added = true;
  return Error::ok;
}

Error GroupMap::placeGroup(size_t bytes, uint32_t& place, char*& at) noexcept {
  if (!chunks_.empty()) {
    Chunk& last = chunks_.back();
    // Bump allocation in the last chunk: place is the chunk index above kOffsetBits and the offset
    // in 8-byte units below.
    if (last.used + bytes <= last.bytes) {
      place = static_cast<uint32_t>(((chunks_.size() - 1) << kOffsetBits) | (last.used >> 3));
      at = last.base + last.used;
      last.used += bytes;
      return Error::ok;
    }
  }
  // The chunk index has only the upper 32 - kOffsetBits bits of a place.
  if (chunks_.size() == kMaxChunks) return Error::OutOfMemory;
  // The first chunk leaves its first 8 bytes, so that no group is at place 0.
  const size_t first = chunks_.empty() ? 8 : 0;
  size_t size = 0;
  // An oversized group gets an exact-size chunk and leaves last_chunk_bytes_ alone, so the growth
  // of regular chunks goes on where it was.
  if (first + bytes > kGroupChunkBytes) {
    size = first + bytes;  // a group too long for a chunk: one of its own
  } else {
    // Regular chunks grow 4096, 16384, 65536, then stay at kGroupChunkBytes.
    size = last_chunk_bytes_ == 0 ? kFirstGroupChunkBytes
                                  : std::min(last_chunk_bytes_ * 4, kGroupChunkBytes);
    while (size < first + bytes) size *= 4;
    size = std::min(size, kGroupChunkBytes);
    last_chunk_bytes_ = size;
  }
  try {
    // Reserving first means push_back cannot throw after the chunk's memory was taken, which would
    // lose it.
    chunks_.reserve(chunks_.size() + 1);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  char* base = static_cast<char*>(memory_.alloc(size, 4096));
  if (base == nullptr) return Error::OutOfMemory;
  chunks_.push_back(Chunk{base, size, first, first + bytes});
  // The first chunk's first group sits at offset 8, so its place is 1.
  place = static_cast<uint32_t>(((chunks_.size() - 1) << kOffsetBits) | (first >> 3));
  at = base + first;
  return Error::ok;
}

Error GroupMap::rehash(size_t capacity) noexcept {
  // Slots are found from the hash's lower 32 bits, so a larger table could not be addressed.
  if (capacity > kMaxGroupMapCapacity) return Error::OutOfMemory;
  const size_t bytes = capacity * sizeof(uint64_t);
  auto* slots = static_cast<uint64_t*>(memory_.alloc(bytes, 64));
  if (slots == nullptr) return Error::OutOfMemory;
  std::memset(slots, 0, bytes);
  uint64_t* old = std::exchange(slots_, slots);
  const size_t old_capacity = std::exchange(capacity_, capacity);
  for (size_t i = 0; i < old_capacity; ++i)
    if (old[i] != 0) slots_[emptySlotFor(static_cast<uint32_t>(old[i] >> 32))] = old[i];
  memory_.free(old, old_capacity * sizeof(uint64_t));
  return Error::ok;
}

size_t GroupMap::bytesHeld() const noexcept {
  size_t bytes = capacity_ * sizeof(uint64_t);
  for (const Chunk& chunk : chunks_) bytes += chunk.bytes;
  return bytes;
}

void GroupMap::release() noexcept {
  memory_.free(slots_, capacity_ * sizeof(uint64_t));
  for (const Chunk& chunk : chunks_) memory_.free(chunk.base, chunk.bytes);
  // Swapping with an empty vector frees the vector's capacity as well.
  std::vector<Chunk>().swap(chunks_);
  slots_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  // A refilled map starts again from a one-page chunk.
  last_chunk_bytes_ = 0;
}

}  // namespace tavix
