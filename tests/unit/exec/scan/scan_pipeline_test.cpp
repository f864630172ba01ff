#include "exec/scan/scan_pipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <memory>

#include "engine/expr/row_predicates.h"
#include "sql/statement_parser.h"

namespace tavix {
namespace {

using std::string_literals::operator""s;

// A query with only a WHERE, over a fixed header.
struct FilterFixture {
  ParsedQuery query;
  std::vector<FieldSlice> header{"name", "qty", "price"};
  ColumnIndexMap map;
  RowFilter filter;

  Error build(const std::string& where, bool strict) {
    TAVIX_TRY(parseQuery("SELECT name FROM t WHERE " + where, query));
    map.assign(header.data(), header.size());
    return filter.init(query, map, strict);
  }
};

// The leaf forms over every record shape, each tested alone (the one-leaf
// test) and inside AND, OR and NOT (the tree walk): a row passes the leaf
// alone exactly when it passes it in a tree.
TEST(RowFilter, ALeafAnswersAloneAsInsideATree) {
  // Records: a full one, one with a non-numeric price, one with an empty
  // qty, a short one that stops after its name, and two with blanks around
  // their numbers (" 5 " and " 12 " are numbers to a comparison, " 4.5" is
  // no number, and BETWEEN and the modulo test take none of them).
  const std::vector<std::vector<FieldSlice>> records = {
      {"pen", "3", "12"}, {"mug", "7", "abc"},  {"lamp", "", "35"},
      {"cup"},            {"ink", " 5 ", " 12 "}, {"box", "4", " 4.5"}};
  static const struct {
    const char* where;
    const char* expected;  // one letter per record: y passes, n is dropped
  } cases[] = {
      {"price > 10", "ynynyn"},
      {"price != 12", "nnynnn"},          // a non-number fails `ne` too
      {"price = '12'", "ynnnyn"},         // a quoted number is a number
      {"price > 1e1", "ynynyn"},
      {"price < 5", "nnnnnn"},            // " 4.5" has no number
      {"qty >= 5", "nynnyn"},
      {"qty = 0", "nnnnnn"},              // the empty field is no number
      {"qty IS NULL", "nnyynn"},          // a missing field is the empty text
      {"qty IS NOT NULL", "yynnyy"},
      {"price IS NULL", "nnnynn"},
      {"name != 'pen'", "nyyyyy"},
      {"price != 'x'", "yyyyyy"},         // text comparison: missing is ""
      {"price = ' 12 '", "nnnnyn"},
      {"qty IN ('3', '')", "ynyynn"},
      {"qty NOT IN ('3')", "nyyyyy"},
      {"price BETWEEN 10 AND 40", "ynynnn"},  // BETWEEN takes no blanks
      {"name BETWEEN 'c' AND 'l'", "nnnyyn"},  // text bounds: byte order
      {"name LIKE '%p'", "nnyynn"},
      {"name ILIKE 'P%'", "ynnnnn"},
      {"qty % 2 = 1", "yynnnn"},          // nor does the modulo test
      {"EXTRACT(year FROM price) = 2024", "nnnnnn"},
  };
  // Each form must keep the leaf's answer: the leaf is true on a row exactly
  // when the form is (no record is named 'zz').
  static const char* const forms[] = {"%s", "%s OR name = 'zz'", "name = 'zz' OR %s",
                                      "(%s) AND name != 'zz'", "NOT (NOT %s)",
                                      "NOT (name = 'zz' OR NOT %s)"};
  for (const auto& c : cases) {
    for (const char* form : forms) {
      std::string where = form;
      where.replace(where.find("%s"), 2, c.where);
      FilterFixture f;
      ASSERT_EQ(f.build(where, false), Error::ok) << where;
      std::string got;
      for (const auto& record : records) {
        bool pass = false;
        ASSERT_EQ(f.filter.test(record.data(), record.size(), pass), Error::ok) << where;
        got.push_back(pass ? 'y' : 'n');
      }
      EXPECT_EQ(got, c.expected) << where;
    }
  }
}

// Random trees of up to 32 leaves over a header with a duplicate name, on
// records of every length: the compiled filter answers as the tree's AND,
// OR and NOT over the answers of its leaves, each compiled alone.
TEST(RowFilter, TreesAnswerAsTheirLeavesCombined) {
  static const char* const leaves[] = {
      "a > 2",        "a = 'x'",         "b IS NULL",     "c != 3",         "d LIKE '%1'",
      "c IN ('1', '')", "d BETWEEN 1 AND 3", "b % 2 = 0",   "a <= ' 3 '",     "c NOT IN ('2')",
      "EXTRACT(day FROM d) = 1", "DATEDIFF('day', d, c) > 0", "b >= 1", "d IS NOT NULL",
      "a * 2 > 1", "upper(a) = 'X'"};
  static const char* const values[] = {"", "1", " 3 ", "2", "x", "2024-01-01", "-1", "abc"};
  const std::vector<FieldSlice> header = {"a", "b", "A", "c", "d"};
  ColumnIndexMap map;
  map.assign(header.data(), header.size());
  struct Leaf {
    ParsedQuery query;
    RowFilter filter;
  };
  std::vector<std::unique_ptr<Leaf>> alone;
  for (const char* leaf : leaves) {
    alone.push_back(std::make_unique<Leaf>());
    ASSERT_EQ(parseQuery("SELECT a FROM t WHERE "s + leaf, alone.back()->query), Error::ok) << leaf;
    ASSERT_EQ(alone.back()->filter.init(alone.back()->query, map, false), Error::ok) << leaf;
  }
  // A tree's text and its answer on a record.
  struct Tree {
    std::string text;
    std::function<bool(const std::vector<FieldSlice>&)> holds;
  };
  std::mt19937_64 random(3);
  const std::function<Tree(int)> tree = [&](int depth) -> Tree {
    if (depth == 0 || random() % 4 == 0) {
      const size_t i = random() % std::size(leaves);
      Leaf* leaf = alone[i].get();
      return {leaves[i], [leaf](const std::vector<FieldSlice>& r) {
                bool pass = false;
                EXPECT_EQ(leaf->filter.test(r.data(), r.size(), pass), Error::ok);
                return pass;
              }};
    }
    switch (random() % 3) {
      case 0: {
        Tree l = tree(depth - 1), r = tree(depth - 1);
        return {l.text + " AND " + r.text,
                [l, r](const std::vector<FieldSlice>& x) { return l.holds(x) && r.holds(x); }};
      }
      case 1: {
        Tree l = tree(depth - 1), r = tree(depth - 1);
        return {"(" + l.text + " OR " + r.text + ")",
                [l, r](const std::vector<FieldSlice>& x) { return l.holds(x) || r.holds(x); }};
      }
      default: {
        Tree t = tree(depth - 1);
        return {"NOT (" + t.text + ")",
                [t](const std::vector<FieldSlice>& x) { return !t.holds(x); }};
      }
    }
  };
  for (int n = 0; n < 400; ++n) {
    ParsedQuery query;
    const Tree where = tree(5);
    ASSERT_EQ(parseQuery("SELECT a FROM t WHERE " + where.text, query), Error::ok) << where.text;
    RowFilter filter;
    ASSERT_EQ(filter.init(query, map, false), Error::ok) << where.text;
    for (int r = 0; r < 20; ++r) {
      std::vector<FieldSlice> record(random() % (header.size() + 2));
      for (FieldSlice& field : record) field = values[random() % std::size(values)];
      bool pass = false;
      ASSERT_EQ(filter.test(record.data(), record.size(), pass), Error::ok);
      ASSERT_EQ(pass, where.holds(record)) << where.text << " over " << record.size() << " fields";
    }
  }
}

TEST(RowFilter, StrictModeFailsOnlyWhereASingleNumericComparisonMeetsANonNumber) {
  static const struct {
    const char* where;
    std::vector<FieldSlice> record;
    Error expected;
    bool pass;
  } cases[] = {
      {"price > 10", {"pen", "3", "12"}, Error::ok, true},
      {"price > 10", {"pen", "3", "5"}, Error::ok, false},
      {"price > 10", {"pen", "3", " 12 "}, Error::ok, true},  // a number to a comparison
      {"price > 10", {"mug", "7", "abc"}, Error::StrictModeNonNumericValue, false},
      {"price > 10", {"mug", "7", " 4.5"}, Error::StrictModeNonNumericValue, false},
      {"price > 10", {"cup"}, Error::StrictModeNonNumericValue, false},
      {"price BETWEEN 1 AND 20", {"pen", "3", "12"}, Error::ok, true},
      {"price BETWEEN 1 AND 20", {"pen", "3", "30"}, Error::ok, false},
      {"price BETWEEN 1 AND 20", {"pen", "3", " 12"}, Error::StrictModeNonNumericValue, false},
      {"name = 'mug'", {"mug", "7", "abc"}, Error::ok, true},  // no numeric literal
      {"price IS NULL", {"cup"}, Error::ok, true},
      {"price > 10 OR name = 'mug'", {"mug", "7", "abc"}, Error::ok, true},  // a tree
  };
  for (const auto& c : cases) {
    FilterFixture f;
    ASSERT_EQ(f.build(c.where, true), Error::ok) << c.where;
    bool pass = !c.pass;
    EXPECT_EQ(f.filter.test(c.record.data(), c.record.size(), pass), c.expected) << c.where;
    EXPECT_EQ(pass, c.pass) << c.where;
  }
}

TEST(RowFilter, ConditionColumnsMustBeHeaderNames) {
  for (const char* where : {"nosuch = 1", "qty > 1 AND nosuch IS NULL", "NOT nosuch = 'a'"}) {
    FilterFixture f;
    EXPECT_EQ(f.build(where, false), Error::ColumnNotFound) << where;
  }
  FilterFixture none;
  none.map.assign(none.header.data(), none.header.size());
  ASSERT_EQ(none.filter.init(none.query, none.map, true), Error::ok);
  bool pass = false;
  EXPECT_EQ(none.filter.test(nullptr, 0, pass), Error::ok);
  EXPECT_TRUE(pass);
}

// A field that reads as NaN is a number: strict mode lets it through, and
// of the numeric operators only `!=` accepts it.
TEST(RowFilter, NanFieldsAreNumbersThatOnlyNotEqualAccepts) {
  static const struct {
    const char* where;
    FieldSlice price;
    bool pass;
  } cases[] = {
      {"price != 12", "nan", true},       {"price = 12", "nan", false},
      {"price > 10", "nan", false},       {"price <= 10", "-nan", false},
      {"price BETWEEN 1 AND 99", "nan", false},
      {"price != 'nan'", "12", true},     {"price = 'nan'", "nan", false},
      {"price < 'inf'", "12", true},      {"price >= '-infinity'", "-inf", true},
  };
  for (const auto& c : cases) {
    FilterFixture f;
    ASSERT_EQ(f.build(c.where, true), Error::ok) << c.where;
    const std::vector<FieldSlice> record = {"pen", "3", c.price};
    bool pass = !c.pass;
    EXPECT_EQ(f.filter.test(record.data(), record.size(), pass), Error::ok)
        << c.where << " on " << c.price;
    EXPECT_EQ(pass, c.pass) << c.where << " on " << c.price;
  }
}

}  // namespace
}  // namespace tavix
