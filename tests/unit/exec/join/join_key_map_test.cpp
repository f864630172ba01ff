// The build side of a join: a key map holds every stored record as it was
// read and finds each key's records in file order, whichever way it finds
// the key (the short-key index of a small table: keys of every length up
// to 16 bytes that differ from each other in a single byte anywhere, the
// empty key, longer keys; the hashed table of a large one), and nothing
// else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/join/join_key_map.h"

namespace tavix {
namespace {

// Every key of `length` bytes: a base text, and one variant per position
// with that byte changed.
std::vector<std::string> keysOf(size_t length) {
  std::vector<std::string> keys;
  std::string base;
  for (size_t i = 0; i < length; ++i) base.push_back(static_cast<char>('a' + i % 26));
  keys.push_back(base);
  for (size_t i = 0; i < length; ++i) {
    std::string v = base;
    v[i] = 'Z';
    keys.push_back(v);
  }
  return keys;
}

// The record's fields as texts.
std::vector<std::string> fieldsOf(JoinRow row) {
  std::vector<std::string> out;
  for (uint64_t k = 0; k < row.fieldCount(); ++k) out.emplace_back(row.field(k));
  return out;
}

// Stores the record "key,number" under its field 0.
void addRecord(JoinKeyMap& map, const std::string& key, size_t number) {
  const std::string value = std::to_string(number);
  const FieldSlice fields[] = {key, value};
  ASSERT_EQ(map.add(fields, 2, 0), Error::ok);
}

TEST(ShortKeyIndexTest, FindsEveryStoredKeyAndNoOther) {
  for (const size_t stored_every : {size_t{1}, size_t{2}}) {
    // All lengths 0..20 in one map; with stored_every 2 only every other
    // key is stored, so the others must be absent though near to one stored.
    std::vector<std::string> all;
    for (size_t n = 0; n <= 20; ++n)
      for (std::string& k : keysOf(n)) all.push_back(std::move(k));
    JoinKeyMap map;
    std::vector<bool> stored(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      if (i % stored_every != 0) continue;
      addRecord(map, all[i], i);
      stored[i] = true;
    }
    ASSERT_EQ(map.finish(), Error::ok);
    for (size_t i = 0; i < all.size(); ++i) {
      // A copy, so no lookup can lean on the stored text's address.
      const std::string probe = all[i];
      const JoinKeyEntry* found = map.find(probe);
      if (stored[i]) {
        ASSERT_NE(found, nullptr) << "'" << probe << "'";
        EXPECT_EQ(std::string(found->first.field(1)), std::to_string(i)) << "'" << probe << "'";
      } else {
        EXPECT_EQ(found, nullptr) << "'" << probe << "'";
      }
    }
    // Keys of a length no stored key has, and bytes past 0x7f.
    EXPECT_EQ(map.find(std::string(40, 'a')), nullptr);
    EXPECT_EQ(map.find(std::string("\xff\xfe", 2)), nullptr);
  }
}

// Records keep their fields byte for byte (empty fields, fields past 64 KiB
// in all, as many fields as a record may have), their number in file order,
// and their key's records in file order; a record without the key field is
// not stored. Over the short-key index (few keys) and the hashed table
// (more keys than the index takes), with the file size known ahead or not.
TEST(JoinKeyMapTest, KeepsEveryRecordAndEachKeysRecordsInFileOrder) {
  struct Record {
    std::vector<std::string> fields;
  };
  // Key counts prime to 7, so that record i of key (7 i) mod n meets every key.
  for (const size_t key_count : {size_t{3}, JoinKeyMap::kMaxIndexedKeys + 6}) {
    for (const uint64_t expected_bytes : {uint64_t{0}, uint64_t{1} << 20, uint64_t{1} << 30}) {
      std::vector<Record> records;
      for (size_t i = 0; i < key_count * 2 + 300; ++i) {
        Record r;
        r.fields.push_back("v" + std::to_string(i));
        // The key: a short one, a long one, the empty one.
        const size_t k = (i * 7) % key_count;
        r.fields.push_back(k % 5 == 0 ? std::string(20, 'k') + std::to_string(k)
                                      : k == 1 ? std::string() : "k" + std::to_string(k));
        if (i % 97 == 3) r.fields.push_back(std::string(70000, 'x'));  // ends past 64 KiB
        if (i % 89 == 5) r.fields.resize(256, "f");
        if (i % 83 == 7) r.fields.push_back("");
        records.push_back(r);
      }
      records.push_back(Record{{"no key field"}});
      JoinKeyMap map;
      map.expectBytes(expected_bytes);
      for (const Record& r : records) {
        std::vector<FieldSlice> fields(r.fields.begin(), r.fields.end());
        ASSERT_EQ(map.add(fields.data(), fields.size(), 1), Error::ok);
      }
      ASSERT_EQ(map.finish(), Error::ok);
      const std::string what = std::to_string(key_count) + " keys, " + std::to_string(expected_bytes);
      ASSERT_EQ(map.rowCount(), records.size() - 1) << what;

      uint64_t number = 0;
      map.forEachRow([&](JoinRow row) {
        ASSERT_EQ(row.number(), number) << what;
        EXPECT_EQ(fieldsOf(row), records[number].fields) << what << ", record " << number;
        EXPECT_EQ(row.fieldOrEmpty(row.fieldCount()), FieldSlice()) << what;
        ++number;
      });
      EXPECT_EQ(number, records.size() - 1) << what;

      std::vector<std::vector<uint64_t>> expected(key_count);
      std::vector<std::string> key_text(key_count);
      for (size_t i = 0; i + 1 < records.size(); ++i) {
        expected[(i * 7) % key_count].push_back(i);
        key_text[(i * 7) % key_count] = records[i].fields[1];
      }
      for (size_t k = 0; k < key_count; ++k) {
        const JoinKeyEntry* entry = map.find(std::string(key_text[k]));
        ASSERT_NE(entry, nullptr) << what << ", key " << key_text[k];
        std::vector<uint64_t> found;
        for (const JoinRow row : map.rowsOf(*entry)) found.push_back(row.number());
        EXPECT_EQ(found, expected[k]) << what << ", key " << key_text[k];
      }
      EXPECT_EQ(map.find("k" + std::to_string(key_count + 1)), nullptr) << what;
      EXPECT_EQ(map.find("no key field"), nullptr) << what;
    }
  }
}

// A record's fields go into a row of the combined width: the empty text
// past the record's own.
TEST(JoinKeyMapTest, FieldsFillAWidthWithEmptyTexts) {
  JoinKeyMap map;
  const FieldSlice fields[] = {"a", "", "ccc"};
  ASSERT_EQ(map.add(fields, 3, 0), Error::ok);
  ASSERT_EQ(map.finish(), Error::ok);
  const JoinKeyEntry* entry = map.find("a");
  ASSERT_NE(entry, nullptr);
  const JoinRow row = map.rowsOf(*entry)[0];
  for (const uint64_t width : {uint64_t{0}, uint64_t{2}, uint64_t{3}, uint64_t{5}}) {
    std::vector<FieldSlice> out(width, FieldSlice("stale"));
    row.fieldsInto(out.data(), width);
    for (uint64_t k = 0; k < width; ++k)
      EXPECT_EQ(out[k], k < 3 ? fields[k] : FieldSlice()) << "width " << width << ", field " << k;
  }
}

}  // namespace
}  // namespace tavix
