#include "engine/csv/csv_header.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/csv/csv_records.h"

namespace tavix {
namespace {

std::string joinNames(const CsvHeader& h) {
  std::string s;
  for (size_t i = 0; i < h.count; ++i) {
    s += '[';
    s += h.names[i];
    s += ']';
  }
  return s;
}

TEST(ReadCsvHeader, NamesAndDataStart) {
  static const struct {
    std::string_view data;
    bool no_header_row;
    char delimiter;
    Error error;
    const char* names;
    uint64_t data_start;
  } cases[] = {
      {"", false, ',', Error::NoHeader, "", 0},
      {"id,name", false, ',', Error::NoHeader, "", 0},  // one line without a line end
      {"\xEF\xBB\xBF", false, ',', Error::NoHeader, "", 0},
      {"id,name\r\n1,2\n", false, ',', Error::ok, "[id][name]", 9},
      {"\xEF\xBB\xBFid\n1\n", false, ',', Error::ok, "[id]", 6},
      {"\xEF\xBBid\n", false, ',', Error::ok, "[\xEF\xBBid]", 5},  // not a full mark
      // Empty lines before the header are no header: the header is the first
      // line that is not empty, LF or CRLF alike; empty lines alone are none.
      {"\n1\n", false, ',', Error::ok, "[1]", 3},
      {"\n\r\n\nk,v\n1,x\n", false, ',', Error::ok, "[k][v]", 8},
      {"\xEF\xBB\xBF\r\nk\r\n", false, ',', Error::ok, "[k]", 8},
      {"\n", false, ',', Error::NoHeader, "", 0},
      {"\r\n\n\r\n", false, ',', Error::NoHeader, "", 0},
      {"\xEF\xBB\xBF\n", false, ',', Error::NoHeader, "", 0},
      {"\n\r", false, ',', Error::NoHeader, "", 0},       // a last CR ends the input's line
      {"\nk,v", false, ',', Error::NoHeader, "", 0},       // the header has no LF
      {"\n\r\r\n", false, ',', Error::ok, "[\r]", 4},   // a CR and a CR LF: one CR is a name
      {"\n\"\"\n1\n", false, ',', Error::ok, "[]", 4},     // a quoted empty name is a line
      {"\n \n", false, ',', Error::ok, "[ ]", 3},          // so is a blank one
      // A byte-order mark after an empty line is the header's first bytes.
      {"\n\xEF\xBB\xBFk\n", false, ',', Error::ok, "[\xEF\xBB\xBFk]", 6},
      {"\n\n5,6,7\n", true, ',', Error::ok, "[c1][c2][c3]", 0},
      {"\n\n", true, ',', Error::NoHeader, "", 0},
      // A quoted name's doubled quotes are written once, whatever follows
      // its closing quote; an unquoted name keeps them.
      {"\"x\"\"y\", b ,\n1\n", false, ',', Error::ok, "[x\"y][ b ][]", 12},
      {"x\"\"y,\"a\"\"\"\"b\"tail,\"\"\"\"\n", false, ',', Error::ok, "[x\"\"y][a\"\"b][\"]", 23},
      {"a;b,c\n", false, ';', Error::ok, "[a][b,c]", 6},
      // The header is the first record: an LF inside quotes is part of a
      // name, and a quote left open runs past every LF.
      {"\"a\nb\",c\n1\n", false, ',', Error::ok, "[a\nb][c]", 8},
      {"\"a\r\nb\"\r\n", false, ',', Error::ok, "[a\r\nb]", 8},
      {"\"a\nb,c\n1\n", false, ',', Error::NoHeader, "", 0},
      {"a\"\nb\"\n", false, ',', Error::ok, "[a\"]", 3},  // a quote inside a name opens nothing
      {"a,b\r1,x\r", false, ',', Error::NoHeader, "", 0},   // a lone CR ends no line
      {"a\r\r\n", false, ',', Error::ok, "[a\r]", 4},     // only one CR is dropped
      {"5,6,7\n", true, ',', Error::ok, "[c1][c2][c3]", 0},
      {"\xEF\xBB\xBF" "5,6\n", true, ',', Error::ok, "[c1][c2]", 0},
      {"5", true, ',', Error::NoHeader, "", 0},
  };
  for (const auto& c : cases) {
    CsvLayout layout;
    layout.no_header_row = c.no_header_row;
    layout.delimiter = c.delimiter;
    CsvHeader h;
    EXPECT_EQ(readCsvHeader(c.data, layout, h), c.error) << "data: " << c.data;
    if (c.error != Error::ok) continue;
    EXPECT_EQ(joinNames(h), c.names) << "data: " << c.data;
    EXPECT_EQ(h.data_start, c.data_start) << "data: " << c.data;
    EXPECT_EQ(h.names_owned, c.no_header_row) << "data: " << c.data;
  }
}

TEST(ReadCsvHeader, NamesPointIntoTheData) {
  const std::string data = "ab,\"cd\"\n";
  CsvHeader h;
  ASSERT_EQ(readCsvHeader(data, CsvLayout(), h), Error::ok);
  EXPECT_EQ(h.names[0].data(), data.data());
  EXPECT_EQ(h.names[1].data(), data.data() + 4);
}

TEST(ReadCsvHeader, AtMost4096Names) {
  for (size_t n : {4096, 4097}) {
    std::string data;
    for (size_t i = 0; i < n; ++i) {
      data += i ? ",h" : "h";
      data += std::to_string(i);
    }
    data += "\n";
    CsvHeader h;
    const Error e = readCsvHeader(data, CsvLayout(), h);
    EXPECT_EQ(e, n == 4096 ? Error::ok : Error::TooManyColumns) << n;
    if (e == Error::ok) {
      EXPECT_EQ(h.count, 4096u);
    }
  }
}

TEST(ReadCsvHeader, GeneratedNamesSurviveMovingTheHeader) {
  CsvLayout layout;
  layout.no_header_row = true;
  CsvHeader h;
  ASSERT_EQ(readCsvHeader("1,2,3,4,5,6,7,8,9,10,11\n", layout, h), Error::ok);
  CsvHeader moved = std::move(h);
  CsvHeader assigned;
  assigned = std::move(moved);
  ASSERT_EQ(assigned.count, 11u);
  EXPECT_EQ(assigned.names[0], "c1");
  EXPECT_EQ(assigned.names[10], "c11");
}

TEST(ReadCsvHeader, UnescapedNamesSurviveMovingTheHeader) {
  const std::string data = "\"a\"\"b\",\"c\"\"\",plain\n";
  CsvHeader h;
  ASSERT_EQ(readCsvHeader(data, CsvLayout(), h), Error::ok);
  CsvHeader moved = std::move(h);
  ASSERT_EQ(moved.count, 3u);
  EXPECT_EQ(moved.names[0], "a\"b");
  EXPECT_EQ(moved.names[1], "c\"");
  EXPECT_EQ(moved.names[2].data(), data.data() + 13);  // the others still point into the data
}

TEST(MakeGeneratedColumnName, DecimalWithoutLeadingZeros) {
  EXPECT_EQ(makeGeneratedColumnName(1), "c1");
  EXPECT_EQ(makeGeneratedColumnName(10), "c10");
  EXPECT_EQ(makeGeneratedColumnName(4096), "c4096");
}

TEST(ColumnIndexMap, TrimsLowerCasesAndTheFirstDuplicateWins) {
  const FieldSlice names[] = {" ID ", "id", "Id", "\tName\r\n", "\vX\f", "  ", "\xC3\x84rea",
                              "name"};
  ColumnIndexMap map;
  map.assign(names, std::size(names));
  static const struct {
    const char* key;
    std::optional<size_t> column;
  } cases[] = {
      {"id", 0},
      {"name", 3},        // TAB, CR, LF trimmed
      {"\vx\f", 4},       // vertical tab and form feed are kept
      {"x", std::nullopt},
      {"", 5},            // a blank name is the empty key
      {"\xC3\x84rea", 6},  // only ASCII letters are folded
      {"ID", std::nullopt},  // find takes an already lower-cased key
      {" id", std::nullopt},  // nor is the key trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(map.find(c.key), c.column) << "key: " << c.key;

  const std::vector<std::string_view> expected = {"id", "id", "id", "name", "\vx\f", "", "\xC3\x84rea",
                                                  "name"};
  ASSERT_EQ(map.loweredNameSlices().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(std::string_view(map.loweredNameSlices()[i]), expected[i]) << i;
  EXPECT_EQ(map.findAnyCase("NaMe"), 3u);
}

TEST(ColumnIndexMap, KeysSurviveAMoveAndReassignment) {
  CsvHeader h;
  ASSERT_EQ(readCsvHeader("a,B,c\n", CsvLayout(), h), Error::ok);
  ColumnIndexMap map;
  map.assign(h);
  ColumnIndexMap moved = std::move(map);
  EXPECT_EQ(moved.find("b"), 1u);
  EXPECT_EQ(moved.loweredNameSlices()[1], "b");
  const FieldSlice other[] = {"z"};
  moved.assign(other, 1);
  EXPECT_EQ(moved.find("b"), std::nullopt);
  EXPECT_EQ(moved.find("z"), 0u);
  EXPECT_EQ(moved.columnCount(), 1u);
}

}  // namespace
}  // namespace tavix
