#include "exec/group/group_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sequences.h"

namespace tavix {
namespace {

using Parts = std::vector<std::string>;

std::string compositeKey(const Parts& parts) {
  if (parts.size() == 1) return parts[0];
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) appendCompositeKeyPart(key, parts[i], i == 0);
  return key;
}

// Part-by-part order: bytewise per part, a part that is a prefix first.
int compareParts(const Parts& a, const Parts& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const int c = std::string_view(a[i]).compare(b[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

int compareKeys(const std::string& a, const std::string& b) {
  const int c = std::string_view(a).compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Parts split(const std::string& key, size_t count, ArenaAllocator& arena) {
  std::vector<FieldSlice> slices(count);
  EXPECT_EQ(splitCompositeKey(key, count, slices.data(), arena), Error::ok);
  return Parts(slices.begin(), slices.end());
}

TEST(CompositeKey, OnePartIsItsOwnBytes) {
  for (const std::string& part : {std::string(), std::string("Oslo"), std::string("a\0b", 3)})
    EXPECT_EQ(compositeKey({part}), part);
}

// Lists of parts that a plain 0x00 join would run together.
TEST(CompositeKey, DifferentPartListsNeverShareAKey) {
  const std::string z(1, '\0');
  const std::vector<std::pair<Parts, Parts>> cases = {
      {{"a" + z + "b", "c"}, {"a", "b" + z + "c"}},
      {{"a" + z, ""}, {"a", z}},
      {{"", ""}, {z, ""}},
      {{"", z}, {z, ""}},
      {{"a\x01", "b"}, {"a", "\x01" "b"}},
      {{"a" + z + "\x01", "b"}, {"a", "b"}},
      {{"a" + z + "\xff", ""}, {"a" + z, "\xff"}},
      {{"x", "y", ""}, {"x", "", "y"}},
  };
  ArenaAllocator arena;
  for (const auto& [a, b] : cases) {
    const std::string ka = compositeKey(a);
    const std::string kb = compositeKey(b);
    EXPECT_NE(ka, kb);
    EXPECT_EQ(compareKeys(ka, kb), compareParts(a, b));
    EXPECT_EQ(split(ka, a.size(), arena), a);
    EXPECT_EQ(split(kb, b.size(), arena), b);
  }
}

// Random part lists over a small alphabet that includes 0x00, 0x01 and 0xFF:
// key order is part-by-part order, equal keys only for equal lists, and
// every key splits back into its parts.
TEST(CompositeKey, KeyOrderIsPartOrderAndSplitsBack) {
  const char alphabet[] = {'\0', '\x01', '\xff', 'a', 'b'};
  test::Sequence seq{7};
  auto randomParts = [&](size_t count) {
    Parts parts(count);
    for (std::string& p : parts) {
      const size_t len = seq.next() % 4;
      for (size_t i = 0; i < len; ++i) p.push_back(alphabet[seq.next() % std::size(alphabet)]);
    }
    return parts;
  };
  ArenaAllocator arena;
  for (int round = 0; round < 20000; ++round) {
    const size_t count = 2 + seq.next() % 2;
    const Parts a = randomParts(count);
    const Parts b = randomParts(count);
    const std::string ka = compositeKey(a);
    const std::string kb = compositeKey(b);
    ASSERT_EQ(compareKeys(ka, kb), compareParts(a, b));
    ASSERT_EQ(split(ka, count, arena), a);
    arena.reset();
  }
}

TEST(CompositeKey, PartsWithoutZeroBytesAreViewsIntoTheKey) {
  const std::string key = compositeKey({"abc", "", "de"});
  ArenaAllocator arena;
  FieldSlice parts[3];
  ASSERT_EQ(splitCompositeKey(key, 3, parts, arena), Error::ok);
  EXPECT_EQ(arena.bytesInUse(), 0u);
  EXPECT_EQ(parts[0].data(), key.data());
  EXPECT_EQ(parts[2], "de");
}

uint64_t& counterOf(Group& g) { return *reinterpret_cast<uint64_t*>(g.value()); }

TEST(GroupMap, FindsEveryGroupAgainAcrossGrowth) {
  GroupMap map(sizeof(uint64_t));
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string(i * 7919 % 5000));
  keys.push_back("");
  keys.push_back(std::string("k1\0", 3));
  // Keys of every length around the 8-byte steps of a group, and one longer
  // than a chunk, which gets a chunk of its own.
  for (size_t n = 1; n < 40; ++n) keys.push_back(std::string(n, 'x') + "y");
  keys.push_back(std::string(kGroupChunkBytes + 100, 'z'));
  std::vector<Group*> first(keys.size());
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& k = keys[i];
      Group* g = nullptr;
      bool added = false;
      ASSERT_EQ(map.findOrAdd(k, hashGroupKey(k), g, added), Error::ok);
      EXPECT_EQ(added, pass == 0) << k.size();
      // Groups never move while the map grows.
      if (pass == 0) first[i] = g;
      EXPECT_EQ(g, first[i]) << k.size();
      EXPECT_EQ(g->key(), k);
      EXPECT_EQ(counterOf(*g), static_cast<uint64_t>(pass));
      ++counterOf(*g);
    }
  }
  EXPECT_EQ(map.size(), keys.size());
  EXPECT_LE(map.size() * 5, map.capacity() * 4);
  // The walk meets the groups in the order they were added.
  size_t visited = 0;
  map.forEachGroup([&](uint64_t hash, Group& g) {
    ASSERT_LT(visited, first.size());
    EXPECT_EQ(&g, first[visited]);
    EXPECT_EQ(hash, hashGroupKey(g.key()));
    EXPECT_EQ(counterOf(g), 3u);
    ++visited;
  });
  EXPECT_EQ(visited, keys.size());
  EXPECT_EQ(map.find("nope", hashGroupKey("nope")), nullptr);
  EXPECT_NE(map.find("k42", hashGroupKey("k42")), nullptr);
}

// Keys that share the lower half of their hash (the half a slot keeps) are
// still told apart by the group's own hash and key.
TEST(GroupMap, KeysSharingTheSlotHalfOfTheirHash) {
  GroupMap map(sizeof(uint64_t));
  const uint64_t low = 0x12345678;
  for (uint64_t high = 0; high < 50; ++high) {
    const std::string k = "key" + std::to_string(high);
    Group* g = nullptr;
    bool added = false;
    ASSERT_EQ(map.findOrAdd(k, (high << 32) | low, g, added), Error::ok);
    EXPECT_TRUE(added);
    counterOf(*g) = high;
  }
  for (uint64_t high = 0; high < 50; ++high) {
    const std::string k = "key" + std::to_string(high);
    Group* g = map.find(k, (high << 32) | low);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(counterOf(*g), high);
    EXPECT_EQ(g->hash(), (high << 32) | low);
  }
  EXPECT_EQ(map.find("key7", (uint64_t{8} << 32) | low), nullptr);
}

TEST(GroupMap, ExistingGroupsAllocateNothingAndReserveAvoidsGrowth) {
  GroupMap map(sizeof(uint64_t));
  ASSERT_EQ(map.reserve(512), Error::ok);
  const size_t capacity = map.capacity();
  EXPECT_GE(capacity * 4, 512u * 5);
  for (int i = 0; i < 512; ++i) {
    const std::string k = std::to_string(i);
    Group* g;
    bool added;
    ASSERT_EQ(map.findOrAdd(k, hashGroupKey(k), g, added), Error::ok);
  }
  EXPECT_EQ(map.capacity(), capacity);
  const size_t held = map.bytesHeld();
  for (int i = 0; i < 512; ++i) {
    const std::string k = std::to_string(i);
    Group* g;
    bool added;
    ASSERT_EQ(map.findOrAdd(k, hashGroupKey(k), g, added), Error::ok);
    EXPECT_FALSE(added);
  }
  EXPECT_EQ(map.bytesHeld(), held);
}

// A group costs its head, its key and its value rounded up to 8 bytes, and
// an 8-byte slot: a map holds little more than that once it is large.
TEST(GroupMap, HoldsAboutItsGroupsAndTheirSlots) {
  static const struct {
    size_t groups;
    size_t value_bytes;
  } cases[] = {{1, 8}, {100, 8}, {200000, 8}, {200000, 40}, {1000000, 16}};
  for (const auto& c : cases) {
    GroupMap map(c.value_bytes);
    size_t groups_bytes = 0;
    for (size_t i = 0; i < c.groups; ++i) {
      const std::string k = "key" + std::to_string(i);
      Group* g;
      bool added;
      ASSERT_EQ(map.findOrAdd(k, hashGroupKey(k), g, added), Error::ok);
      groups_bytes += Group::valueOffset(k.size()) + c.value_bytes;
    }
    const size_t table = map.capacity() * sizeof(uint64_t);
    EXPECT_LE(table, 2.5 * 8 * static_cast<double>(c.groups) + 64) << c.groups;
    // The chunks: the groups, what each full chunk leaves at its end (less
    // than one group) and the room of the last one.
    EXPECT_LE(map.bytesHeld(), table + groups_bytes + groups_bytes / 100 + kGroupChunkBytes)
        << c.groups << " groups of " << c.value_bytes;
  }
}

}  // namespace
}  // namespace tavix
