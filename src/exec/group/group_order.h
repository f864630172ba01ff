// The order of grouped output: groups in composite-key order.
//
// Groups are listed by the unsigned bytes of their composite keys (a shorter
// key that is a prefix of another first; group_map.h explains why that is
// part-by-part order). Each entry is 24 bytes: the key's first sixteen bytes
// as two big-endian numbers (zero-padded) and the group, so most comparisons
// are one or two 64-bit comparisons and read no key bytes (many keys share
// their first eight bytes, names with one first name, few their first
// sixteen); the rest of a key is read from its group. Keys are unique, so
// the order is total and any correct sort gives one sequence.
//
// Pure functions on the executor's thread, after every group is complete.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace tavix {

// The first min(8, size) bytes of `key`, zero-padded, read big-endian.
uint64_t groupKeyPrefix(FieldSlice key) noexcept;

// The bytes 8 to 15 of `key` as groupKeyPrefix reads the first eight (0 for
// a key of at most 8 bytes).
inline uint64_t groupKeySecondPrefix(FieldSlice key) noexcept {
  return key.size() > 8 ? groupKeyPrefix(key.substr(8)) : 0;
}

// One item in the output order: a group (`const Group*` or `Group*`, its
// key read from the group) or a key of its own (FieldSlice). Made by
// makeGroupSortEntry.
template <typename Item>
struct GroupSortEntry {
  uint64_t prefix = 0;         // groupKeyPrefix(key)
  uint64_t second_prefix = 0;  // groupKeySecondPrefix(key)
  Item item{};
};

// The key an item of the output order sorts by.
template <typename G>
inline FieldSlice sortKeyOf(const G* group) noexcept {
  return group->key();
}
inline FieldSlice sortKeyOf(FieldSlice key) noexcept { return key; }

// The allocator of GroupSortList: like std::allocator, but an element made
// without a value is left unwritten. Only for trivially copyable elements,
// whose objects the allocation itself brings into being; each is assigned
// before it is read.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() noexcept = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The groups of a grouping in output order. Resizing it leaves the new
// entries unwritten: the parallel ordering sizes the list for every group
// and then fills its parts on several threads, where a filled resize would
// write the whole list (hundreds of thousands of entries) on one thread
// first.
template <typename Item>
using GroupSortList = std::vector<GroupSortEntry<Item>, UnfilledAllocator<GroupSortEntry<Item>>>;

template <typename Item>
GroupSortEntry<Item> makeGroupSortEntry(Item item) noexcept {
  const FieldSlice key = sortKeyOf(item);
  return GroupSortEntry<Item>{groupKeyPrefix(key), groupKeySecondPrefix(key), item};
}

// Whether composite key a orders before b: unsigned bytes over the common
// length, then the shorter key first. `prefix_a` and `prefix_b` are their
// groupKeyPrefix values.
inline bool groupKeyLess(uint64_t prefix_a, FieldSlice a, uint64_t prefix_b,
                         FieldSlice b) noexcept {
  if (prefix_a != prefix_b) return prefix_a < prefix_b;
  const size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return c != 0 ? c < 0 : a.size() < b.size();
}

// Whether entry a's key orders before entry b's (groupKeyLess). Zero-padded
// prefixes that differ order as the keys do: at their first differing byte
// either both keys have a byte, or the shorter key has ended there and is
// a prefix of the longer one.
template <typename Item>
inline bool groupEntryLess(const GroupSortEntry<Item>& a, const GroupSortEntry<Item>& b) noexcept {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (a.second_prefix != b.second_prefix) return a.second_prefix < b.second_prefix;
  return groupKeyLess(a.prefix, sortKeyOf(a.item), b.prefix, sortKeyOf(b.item));
}

// Sorts the entries (a vector of GroupSortEntry) by their keys. The
// comparison is a strict total order on unique keys, so an in-place unstable
// sort is exact here.
template <typename Entries>
void sortGroupEntries(Entries& entries) {
  using Entry = typename Entries::value_type;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return groupEntryLess(a, b); });
}

// Appends one entry per group of `map` (a GroupMap) to `entries` (a vector of
// GroupSortEntry<Group*>), in the order the map walks its groups.
template <typename Map, typename Entries>
void collectGroupEntries(const Map& map, Entries& entries) {
  map.forEachGroup([&](uint64_t, auto& group) { entries.push_back(makeGroupSortEntry(&group)); });
}

}  // namespace tavix
