/*
 * Checks the order sortGroupEntries puts groups in. orderedKeys adds each key to a GroupMap under
 * its hashGroupKey hash, collects the map's groups with collectGroupEntries, sorts them and reads
 * the keys back. The cases show keys compare as unsigned bytes with a shorter prefix first, past
 * the first eight and sixteen bytes too, and that composite keys sort part by part.
 */
#include "exec/group/group_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/group/group_map.h"

namespace tavix {
namespace {

std::vector<std::string> orderedKeys(const std::vector<std::string>& keys) {
  GroupMap map;
  for (const std::string& k : keys) {
    Group* g;
    bool added;
    EXPECT_EQ(map.findOrAdd(k, hashGroupKey(k), g, added), Error::ok);
  }
  std::vector<GroupSortEntry<Group*>> entries;
  collectGroupEntries(map, entries);
  sortGroupEntries(entries);
  std::vector<std::string> out;
  for (const auto& e : entries) out.emplace_back(e.item->key());
  return out;
}

TEST(GroupOrder, KeysOrderAsUnsignedBytesShorterPrefixFirst) {
  using V = std::vector<std::string>;
  // "10" precedes "9" since the first byte decides; the empty key comes first.
  EXPECT_EQ(orderedKeys({"9", "10", ""}), (V{"", "10", "9"}));
  // 'B' (0x42) precedes 'a' (0x61): no case folding.
  EXPECT_EQ(orderedKeys({"a", "B"}), (V{"B", "a"}));
  EXPECT_EQ(orderedKeys({"ab", "a", "abc"}), (V{"a", "ab", "abc"}));
  // Past the eight bytes of the prefix the full keys decide.
  EXPECT_EQ(orderedKeys({"abcdefgh2", "abcdefgh", "abcdefgh1", "abcdefg"}),
            (V{"abcdefg", "abcdefgh", "abcdefgh1", "abcdefgh2"}));
  // Past sixteen bytes, and keys that differ from a shorter one only by
  // NUL bytes within the second eight.
  const std::string nul8(8, '\0');
  EXPECT_EQ(orderedKeys({"abcdefghijklmnoq", "abcdefgh" + nul8 + "\x01", "abcdefghijklmnopq",
                         "abcdefgh" + nul8, "abcdefgh", "abcdefghijklmnop",
                         std::string("abcdefgh\0", 9), "abcdefgh\xff"}),
            (V{"abcdefgh", std::string("abcdefgh\0", 9), "abcdefgh" + nul8,
               "abcdefgh" + nul8 + "\x01", "abcdefghijklmnop", "abcdefghijklmnopq",
               "abcdefghijklmnoq", "abcdefgh\xff"}));
  // 0xC3 counts as 195, after 'z' (122), and 0x00 comes before both, so bytes compare unsigned.
  EXPECT_EQ(orderedKeys({"\xc3\xa9", "z", std::string("\0", 1)}),
            (V{std::string("\0", 1), "z", "\xc3\xa9"}));
}

TEST(GroupOrder, TwoPartKeysOrderPartByPart) {
  auto two = [](std::string a, std::string b) {
    std::string key;
    appendCompositeKeyPart(key, a, true);
    appendCompositeKeyPart(key, b, false);
    return key;
  };
  // "a" precedes "ab" as a part, so ("a","z") sorts first though its second part is larger.
  const std::vector<std::string> sorted = orderedKeys({two("ab", "c"), two("a", "z")});
  EXPECT_EQ(sorted, (std::vector<std::string>{two("a", "z"), two("ab", "c")}));
}

}  // namespace
}  // namespace tavix
