/*
 * Checks GroupTable, GroupRecordBatch and GroupTextBound. Fixture keys on two columns with count,
 * sum and group_concat; addRecords feeds records through addRecord; renderGroups splits each
 * composite key back into parts and renders each aggregate, giving a sorted map that tables filled
 * different ways can be compared by. A table filled at once is the reference for tables merged
 * from two ranges and for tables filled through batches.
 */
#include "exec/group/group_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exec/aggregate/accumulators.h"
#include "exec/group/group_text_bound.h"
#include "support/error_assertions.h"

namespace tavix {
namespace {

using Record = std::vector<std::string>;

// Keys on columns 0 and 1; count(*), sum and group_concat over column 2.
struct Fixture {
  std::vector<GroupKeySpec> keys;
  AggregateSelectList list;
  std::span<const AggregateSpec> specs;

  Fixture() {
    // keys[0] keeps the column it was constructed with; only keys[1] is pointed at column 1.
    keys.resize(2);
    keys[1].column = 1;
    for (const AggregateKind kind :
         {AggregateKind::count, AggregateKind::sum, AggregateKind::group_concat}) {
      AggregateSpec spec;
      spec.kind = kind;
      // count(*) reads no column; sum and group_concat read column 2.
      if (kind != AggregateKind::count) {
        spec.column = 2;
        spec.has_column = true;
      }
      appendAggregateSpec(list, std::move(spec));
    }
    // specs views list.specs, so the Fixture must outlive every table built from it and list must
    // not grow after this.
    specs = list.specs;
  }
};

// Adds records [begin, end); a record may hold fewer fields than the keys and aggregates read.
void addRecords(GroupTable& table, const std::vector<Record>& records, size_t begin, size_t end) {
  for (size_t r = begin; r < end; ++r) {
    std::vector<FieldSlice> fields(records[r].begin(), records[r].end());
    ASSERT_EQ(table.addRecord(fields.data(), fields.size()), Error::ok);
  }
}

// Each group as "part|part" -> "count;sum;concat".
std::map<std::string, std::string> renderGroups(GroupTable& table) {
  std::map<std::string, std::string> out;
  ArenaAllocator arena;
  table.map().forEachGroup([&](uint64_t, Group& group) {
    std::vector<FieldSlice> parts(table.keyCount());
    // The arena holds parts that had to be decoded, such as those with a 0x00 inside.
    EXPECT_EQ(splitCompositeKey(group.key(), parts.size(), parts.data(), arena), Error::ok);
    // '|' joins parts for display only; the map keys still tell "a\0b","c" from "a","b\0c".
    std::string key(parts[0]);
    for (size_t p = 1; p < table.keyCount(); ++p) key += "|" + std::string(parts[p]);
    std::string values;
    for (size_t i = 0; i < table.specs().size(); ++i) {
      std::string_view text;
      EXPECT_EQ(renderAggregateValue(arena.allocator(), table.specs()[i], blockOf(group),
                                     std::nullopt, text),
                Error::ok);
      values += (i == 0 ? "" : ";") + std::string(text);
    }
    out[key] = values;
  });
  return out;
}

// The set holds a short record {"Oslo"}, a non-numeric "x" for sum, and a 0x00 inside the first or
// the second part.
const std::vector<Record> kRecords = {
    {"Oslo", "N", "1"}, {"Lyon", "F", "2"}, {"Oslo", "N", "3"},
    {"Oslo", "S", "4"}, {"Lyon", "F", "x"}, {"Oslo"},
    {"Oslo", "N", "5"}, {std::string("a\0b", 3), "c", "6"}, {"a", std::string("b\0c", 3), "7"},
};

TEST(GroupTable, FoldsRecordsIntoOneBlockPerKey) {
  Fixture f;
  GroupTable table(f.keys, f.specs);
  addRecords(table, kRecords, 0, kRecords.size());
  // "Oslo|" is the short record: an empty second part, count 1, and sum and concat empty as no
  // value was read. Lyon's sum of 2 skips "x" while its concat keeps it.
  const std::map<std::string, std::string> expected = {
      {"Lyon|F", "2;2;2,x"},
      {"Oslo|", "1;;"},
      {"Oslo|N", "3;9;1,3,5"},
      {"Oslo|S", "1;4;4"},
      {std::string("a\0b|c", 5), "1;6;6"},
      {std::string("a|b\0c", 5), "1;7;7"},
  };
  EXPECT_EQ(renderGroups(table), expected);
}

// Tables filled from consecutive ranges and folded, in range order, into one
// table by key and hash give every group the values of one table filled
// from all records, list values in record order.
TEST(GroupTable, TablesOfRangesMergeIntoTheWholeTable) {
  Fixture f;
  GroupTable whole(f.keys, f.specs);
  addRecords(whole, kRecords, 0, kRecords.size());
  // Every cut from 0 to 9, so either range may be empty.
  for (size_t cut = 0; cut <= kRecords.size(); ++cut) {
    GroupTable first(f.keys, f.specs);
    GroupTable second(f.keys, f.specs);
    addRecords(first, kRecords, 0, cut);
    addRecords(second, kRecords, cut, kRecords.size());
    GroupTable merged(f.keys, f.specs);
    // first is folded before second, so list values keep record order.
    for (GroupTable* part : {&first, &second}) {
      part->map().forEachGroup([&](uint64_t hash, Group& from) {
        Group* into = nullptr;
        bool added = false;
        // The source hash is passed on, so the key is not hashed again.
        ASSERT_EQ(merged.groupOfKey(from.key(), hash, into, added), Error::ok);
        ASSERT_EQ(mergeGroupAccumulators(blockOf(*into), blockOf(from), f.specs, merged.arena()),
                  Error::ok);
      });
    }
    EXPECT_EQ(renderGroups(merged), renderGroups(whole)) << "cut after record " << cut;
  }
}

// Records folded through batches give the groups of records folded one at
// a time: keys and fields copied out of buffers that are overwritten after
// each add, records with fewer fields, repeated keys within one batch, lists
// in record order, batches of every size up to a full one and beyond.
TEST(GroupRecordBatch, FoldsAsRecordsOneAtATime) {
  Fixture f;
  std::vector<Record> records;
  // Step 5 over nine records visits each in turn; every fourth record of three fields gets its own
  // value, making sums and lists depend on order.
  for (size_t i = 0; i < 3 * GroupRecordBatch::kRecords + 5; ++i) {
    const Record& base = kRecords[(i * 5) % kRecords.size()];
    Record r = base;
    if (r.size() == 3 && i % 4 == 0) r[2] = std::to_string(i);
    records.push_back(r);
  }
  GroupTable whole(f.keys, f.specs);
  addRecords(whole, records, 0, records.size());
  auto fold = [&](Group& group, const FieldSlice* fields, size_t count, GroupTable& table) {
    return accumulateGroupRow(f.specs, blockOf(group), fields, count, table.arena());
  };
  // Batches flush after 1, 7, exactly a full batch and 200 records.
  for (size_t flush_every : {size_t{1}, size_t{7}, GroupRecordBatch::kRecords, size_t{200}}) {
    GroupTable batched(f.keys, f.specs);
    GroupRecordBatch batch(true);
    size_t afters = 0;
    // Counts calls; one is expected per record.
    const auto after = [&](Group&, GroupTable&) {
      ++afters;
      return Error::ok;
    };
    for (const Record& r : records) {
      std::string copy[3];  // the record's buffer, overwritten after the add
      std::vector<FieldSlice> fields;
      for (size_t k = 0; k < r.size(); ++k) fields.push_back(copy[k] = r[k]);
      FieldSlice key;
      ASSERT_OK(batched.composeKey(fields.data(), fields.size(), key));
      batch.add(key, hashGroupKey(key), fields.data(), fields.size());
      // If the batch kept views into the record's buffers, its folds would see '#' and the groups
      // would differ.
      for (std::string& c : copy) c.assign(c.size(), '#');
      if (batch.size() >= flush_every) {
        ASSERT_OK(batch.foldInto(batched, fold, after));
      }
    }
    // Folds the remainder and leaves the batch empty.
    ASSERT_OK(batch.foldInto(batched, fold, after));
    EXPECT_EQ(batch.size(), 0u);
    EXPECT_EQ(afters, records.size());
    EXPECT_EQ(renderGroups(batched), renderGroups(whole)) << "folded every " << flush_every;
  }
}

// A batch without fields serves groups that count rows only.
TEST(GroupRecordBatch, CountsRowsWithoutFields) {
  std::vector<GroupKeySpec> keys(1);
  std::vector<AggregateSpec> specs(1);
  specs[0].kind = AggregateKind::count;
  // A lone count(*) reads no field, so the batch is built with false and folds receive null
  // fields.
  EXPECT_FALSE(specsReadFields(specs));
  GroupTable table(keys, specs);
  GroupRecordBatch batch(false);
  auto fold = [&](Group& group, const FieldSlice* fields, size_t count, GroupTable& into) {
    EXPECT_EQ(fields, nullptr);
    return accumulateGroupRow(specs, blockOf(group), fields, count, into.arena());
  };
  const auto nothing = [](Group&, GroupTable&) { return Error::ok; };
  for (const char* k : {"b", "a", "b", "", "b"}) {
    const FieldSlice field(k);
    batch.add(field, hashGroupKey(field), &field, 1);
  }
  ASSERT_OK(batch.foldInto(table, fold, nothing));
  // "b" was added three times and "" once, so the empty key is a group of its own.
  EXPECT_EQ(renderGroups(table), (std::map<std::string, std::string>{{"", "1"}, {"a", "1"}, {"b", "3"}}));
  // Setting has_column alone makes the count read fields.
  specs[0].has_column = true;
  EXPECT_TRUE(specsReadFields(specs));
}

// The fewest bytes a group's row writes, from its composite key: the decoded
// key parts the row shows (a 0x00 inside a part is one byte, a separator
// none), one byte per value.
TEST(GroupTextBound, RowBytesCountTheShownKeyParts) {
  std::vector<GroupKeySpec> keys(3);
  keys[1].column = 1;
  keys[2].column = 2;
  using Item = std::pair<OutputItemKind, uint64_t>;
  const auto item = [](OutputItemKind kind, uint64_t index) { return Item{kind, index}; };
  const auto listOf = [](const std::vector<Item>& items) {
    AggregateSelectList list;
    for (const auto& [kind, index] : items) {
      list.items.emplace_back();
      list.items.back().kind = kind;
      list.items.back().index = index;
    }
    return list;
  };
  const auto composite = [](std::initializer_list<std::string_view> parts) {
    std::string key;
    bool first = true;
    for (std::string_view part : parts) {
      appendCompositeKeyPart(key, part, first);
      first = false;
    }
    return key;
  };
  const std::string nul(1, '\0');
  static const OutputItemKind kKey = OutputItemKind::group_key;
  static const OutputItemKind kExpression = OutputItemKind::expression;
  static const OutputItemKind kValue = OutputItemKind::aggregate_value;
  const struct {
    const char* what;
    std::vector<Item> items;
    std::string key;
    uint64_t expected;
  } cases[] = {
      {"every part", {item(kKey, 0), item(kKey, 1), item(kKey, 2)}, composite({"ab", "c", ""}), 3 + 3},
      {"a 0x00 inside", {item(kKey, 0), item(kKey, 1), item(kKey, 2)},
       composite({"a" + nul + "b", nul, "x"}), 5 + 3},
      {"a 0x00 last", {item(kKey, 0), item(kKey, 1), item(kKey, 2)},
       composite({"a", "b", nul + nul}), 4 + 3},
      {"computed values", {item(kExpression, 2), item(kExpression, 0), item(kValue, 0)},
       composite({"ab", "c", "def"}), 3},
      {"one part hidden", {item(kKey, 0), item(kKey, 2)}, composite({"ab", "ccc", "d" + nul}), 4 + 2},
      {"one part hidden, 0x00", {item(kKey, 1)}, composite({nul + nul, "x" + nul + "y", ""}), 3 + 1},
      {"no part shown", {item(kValue, 0), item(kExpression, 7)}, composite({"ab", "c", "d"}), 2},
  };
  for (const auto& c : cases) {
    const GroupTextBound bound(keys, listOf(c.items), kMaxResultBytes);
    // Worked case "a 0x00 inside": parts of 3, 1 and 1 bytes give 5, plus one for each of the
    // three items, 8.
    EXPECT_EQ(bound.rowBytes(c.key), c.expected) << c.what;
  }
  std::vector<GroupKeySpec> one(1);
  // With one key the raw key is the part: "a\0b" is 3 bytes, plus one for each of the two items.
  EXPECT_EQ(GroupTextBound(one, listOf({item(kKey, 0), item(kValue, 0)}), kMaxResultBytes)
                .rowBytes("a" + nul + "b"),
            3u + 2u);
  // A count is at least one digit; a sum may be written as nothing.
  AggregateSelectList counted =
      listOf({item(kKey, 0), item(kValue, 0), item(kValue, 1), item(kValue, 2)});
  for (const AggregateKind kind :
       {AggregateKind::count, AggregateKind::sum, AggregateKind::count_distinct}) {
    counted.specs.emplace_back();
    counted.specs.back().kind = kind;
  }
  // "ab" is 2 bytes, four items add 4, and count and count_distinct each add a digit: 8.
  EXPECT_EQ(GroupTextBound(one, counted, kMaxResultBytes).rowBytes("ab"), 2u + 4u + 2u);
}

}  // namespace
}  // namespace tavix
