/*
 * Checks how GROUP BY items compile into key specs and how those specs turn a row's fields into
 * key text. compileKeys parses a whole SELECT over the six names of kNames, binds them through a
 * ColumnIndexMap and a FileColumnBinder, runs compileGroupKeys and flattens each spec with
 * describe, so the table tests compare one line of text rather than structs. The computeKeyPart
 * tests build specs by hand with key(), size scratch with keyPartScratchBytes and compare each
 * part with expected text or with what evalKeyPart gives.
 */
#include "exec/group/group_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/expr/column_binding.h"
#include "engine/expr/number_text.h"
#include "sql/statement_parser.h"

namespace tavix {
namespace {

// Header: d, name, price, code, y, "substring(nosuch, 1, 2)".
const FieldSlice kNames[] = {"D", " name ", "price", "code", "y", "substring(nosuch, 1, 2)"};

// A compiled key as one line: kind, column and the fields of its kind.
std::string describe(const GroupKeySpec& k) {
  // Each kind prints only its own fields, and a substr without a length or a round without digits
  // shows '-' in that place: "substr 1 2 -" is column 1, zero-based start 2, no length.
  switch (k.kind) {
    case GroupKeyKind::column: return "column " + std::to_string(k.column);
    case GroupKeyKind::strftime:
      return "strftime " + std::to_string(k.column) + " [" + k.format + "]";
    case GroupKeyKind::substr:
      return "substr " + std::to_string(k.column) + " " + std::to_string(k.start) +
             (k.has_length ? " " + std::to_string(k.length) : std::string(" -"));
    case GroupKeyKind::round:
      return "round " + std::to_string(k.column) +
             (k.has_digits ? " " + std::to_string(k.digits) : std::string(" -"));
    case GroupKeyKind::expression: return "expression";
  }
  // Reached only for a kind the switch does not list; the '?' then fails any comparison.
  return "?";
}

// The keys of "SELECT <items> FROM t.csv GROUP BY <group_by>", each
// described, or the error of the statement or of the keys.
std::string compileKeys(std::string_view group_by, const std::string& items) {
  ParsedQuery q;
  // Items and GROUP BY text share one statement, so a fault in either is reported as "parse ...",
  // apart from key compile faults reported as "error ...".
  const std::string sql = "SELECT " + items + " FROM t.csv GROUP BY " + std::string(group_by);
  if (const Error e = parseQuery(sql, q); e != Error::ok)
    return "parse " + std::string(errorName(e));
  ColumnIndexMap map;
  // Positions follow kNames: D is 0, " name " is 1, price 2, code 3, y 4 and the call-like name 5;
  // the cases show "name" and "d" still bind to 1 and 0.
  map.assign(kNames, std::size(kNames));
  FileColumnBinder binder(map, q.from_alias);
  GroupKeys keys;
  if (const Error e = compileGroupKeys(q, binder, keys); e != Error::ok)
    return "error " + std::string(errorName(e));
  std::string out;
  // Descriptions are joined with "; " in spec order; no specs gives the empty string.
  for (const GroupKeySpec& k : keys.specs) out += (out.empty() ? "" : "; ") + describe(k);
  return out;
}

TEST(CompileGroupKeys, FormsPositionsAndAliases) {
  // Positions 1 to 3 name these three items, so 0 and 4 fail; y is both an alias and a header
  // name, and the case for y shows the column is taken.
  const std::string three = "name, price AS y, strftime('%Y', d) AS yr";
  // star swaps the items for "*", under which neither positions nor aliases exist; a one-based
  // substr start is stored zero-based, so starts 0 and 1 both give 0, while a negative start falls
  // back to an expression key.
  static const struct {
    const char* group_by;
    bool star;
    const char* expected;
  } cases[] = {
      {"name", false, "column 1"},
      {"NAME", false, "column 1"},
      {"2", false, "column 2"},  // position: the expression of item 2, alias removed
      {"+2", false, "column 2"},
      {"3", false, "strftime 0 [%Y]"},
      {"0", false, "error ColumnNotFound"},
      {"4", false, "error ColumnNotFound"},
      {"1", true, "error ColumnNotFound"},  // no positions under SELECT *
      {"y", false, "column 4"},             // a column wins over an alias
      {"yr", false, "strftime 0 [%Y]"},
      {"YR", false, "strftime 0 [%Y]"},
      {"yr", true, "error ColumnNotFound"},
      {"STRFTIME('%Y',D)", false, "strftime 0 [%Y]"},
      {"strftime('', d)", false, "strftime 0 []"},
      {"strftime(d, '%Y')", false, "error InvalidQuery"},
      {"strftime('%Y', nosuch)", false, "error ColumnNotFound"},
      {"strftime('%Y)", false, "parse UnterminatedQuotedValue"},
      {"strftime('%Y', d", false, "parse InvalidQuery"},
      {"strftime('%Y')(a,b", false, "parse InvalidQuery"},
      {"strftime()", false, "error InvalidQuery"},
      {"substr(name, 0, 2)", false, "substr 1 0 2"},
      {"substr(name, 1, 2)", false, "substr 1 0 2"},
      {"SUBSTR( name ,3)", false, "substr 1 2 -"},
      // Every argument is read: a fourth is malformed, not dropped.
      {"substr(name, 2, 3, 9)", false, "error InvalidQuery"},
      {"substr(name, 2) x", false, "parse InvalidQuery"},
      {"strftime('%Y', d) x", false, "parse InvalidQuery"},
      {"strftime(x '%Y', d)", false, "parse InvalidQuery"},
      {"strftime('%Y' x, d)", false, "parse InvalidQuery"},
      {"substr(name, -1)", false, "expression"},
      {"substr(name)", false, "error InvalidQuery"},
      {"substr(name, 1, )", false, "parse InvalidQuery"},
      {"substr(name, x", false, "parse InvalidQuery"},
      {"substr(nosuch, x)", false, "error InvalidQuery"},
      {"substring(name, 1, 2)", false, "expression"},  // the call, though a column bears its text
      {"substring(nosuch, 1, 2)", false, "column 5"},  // a call of no column: the written name
      {"substring(name, 9, 2)", false, "expression"},
      {"round(price)", false, "round 2 -"},
      {" Round( price , 2 ) ", false, "round 2 2"},
      {"round(price, 255)", false, "round 2 255"},
      {"round(price, 256)", false, "error InvalidQuery"},
      {"round(price, -1)", false, "error InvalidQuery"},
      {"round(nosuch, x)", false, "error InvalidQuery"},  // decimals are read first
      {"round(nosuch, 1)", false, "error ColumnNotFound"},
      {"round(price) + 1", false, "expression"},
      {"round(price", false, "parse InvalidQuery"},
      {"nosuch", false, "error ColumnNotFound"},
  };
  for (const auto& c : cases) {
    // The group_by text is streamed so a failing case names itself.
    EXPECT_EQ(compileKeys(c.group_by, c.star ? "*" : three), c.expected) << c.group_by;
  }
}

TEST(CompileGroupKeys, AliasLendsItsExpressionToTheKeyForms) {
  // The alias is compiled as if substr(name, 2) were written: the one-based 2 becomes start 1 with
  // no length.
  EXPECT_EQ(compileKeys("k", "substr(name, 2) AS k"), "substr 1 1 -");
  EXPECT_EQ(compileKeys("k", "round(price, 1) k"), "round 2 1");
  EXPECT_EQ(compileKeys("k", "code AS k"), "column 3");
  // upper is not one of the key forms, so the alias yields a general expression key.
  EXPECT_EQ(compileKeys("k", "upper(name) AS k"), "expression");
  // The first alias that matches decides, even when its expression fails.
  EXPECT_EQ(compileKeys("k", "upper(nosuch) AS k, code AS k"), "error ColumnNotFound");
  EXPECT_EQ(compileKeys("k", "substr(name) AS k"), "error InvalidQuery");
}

TEST(CompileGroupKeys, SeveralItemsInOrderAndTheFirstErrorWins) {
  EXPECT_EQ(compileKeys("code, round(price, 1), name", "code, round(price, 1)"),
            "column 3; round 2 1; column 1");
  // substr(name) is refused before nosuch is looked up, so InvalidQuery is reported, not
  // ColumnNotFound.
  EXPECT_EQ(compileKeys("name, substr(name), nosuch", "name"), "error InvalidQuery");
}

// Builds a spec of one kind over one column with the other fields as constructed; tests then set
// start, length, digits or format.
GroupKeySpec key(GroupKeyKind kind, uint64_t column) {
  GroupKeySpec k;
  k.kind = kind;
  k.column = column;
  return k;
}

TEST(ComputeKeyPart, EveryKindOnOneField) {
  GroupKeySpec column = key(GroupKeyKind::column, 0);
  GroupKeySpec year_month = key(GroupKeyKind::strftime, 0);
  year_month.format = "%Y-%m";
  // The same key as compiled, copying the run of an ISO date.
  GroupKeySpec year_month_run = year_month;
  // Only this copy gets a run; year_month keeps none, so the same format is taken down both paths:
  // without a run "abcd-ef-gh" is cut at fixed byte ranges, with one "2024-3-5" and "03/05/2024"
  // are read as dates and both give "2024-03".
  year_month_run.run = strftimeRunOf(year_month.format);
  GroupKeySpec substr_5_2 = key(GroupKeyKind::substr, 0);
  // start is zero-based here: 4 is the fifth byte, so "abcde" gives "e" and "abc" gives the empty
  // part.
  substr_5_2.start = 4;
  substr_5_2.length = 2;
  substr_5_2.has_length = true;
  GroupKeySpec substr_from_2 = key(GroupKeyKind::substr, 0);
  // No has_length, so the part runs to the end of the field: "abc" from 1 gives "bc".
  substr_from_2.start = 1;
  GroupKeySpec round_2 = key(GroupKeyKind::round, 0);
  round_2.digits = 2;
  round_2.has_digits = true;
  // No digits means rounding to a whole number; -2.5 giving -3 shows halves go away from zero.
  GroupKeySpec round_0 = key(GroupKeyKind::round, 0);
  GroupKeySpec round_9 = key(GroupKeyKind::round, 0);
  // "1.23456789" is expected as "1.234568", so the printed text holds fewer significant digits
  // than nine decimals.
  round_9.digits = 9;
  round_9.has_digits = true;

  static const std::string long_format(40, 'x');
  GroupKeySpec long_strftime = key(GroupKeyKind::strftime, 0);
  // The format is 40 + 17 + 40 = 97 bytes and its output for the test date 99 bytes, all of which
  // must fit in scratch sized by keyPartScratchBytes.
  long_strftime.format = long_format + "%Y-%m-%d %H:%M:%S" + long_format;

  const struct {
    const GroupKeySpec* key;
    std::string_view field;
    std::string expected;
  } cases[] = {
      {&column, " a b ", " a b "},
      {&year_month, "2024-03-05", "2024-03"},
      {&year_month, "abcd-ef-gh", "abcd-ef"},  // not a date: fixed byte ranges
      {&year_month, "", "-"},
      {&year_month_run, "2024-03-05", "2024-03"},
      {&year_month_run, "2024-03-05 07:08:09", "2024-03"},
      {&year_month_run, "2024-03-05T07:08:09", "2024-03"},
      {&year_month_run, "2024-13-45", "2024-13"},
      {&year_month_run, "2024-3-5", "2024-03"},
      {&year_month_run, "03/05/2024", "2024-03"},
      {&year_month_run, "abcd-ef-gh", "abcd-ef"},
      {&year_month_run, "", "-"},
      {&substr_5_2, "abc", ""},
      {&substr_5_2, "abcde", "e"},
      {&substr_5_2, "abcdefgh", "ef"},
      {&substr_from_2, "abc", "bc"},
      {&round_2, " 3.14159 ", "3.14"},
      {&round_2, "abc", "abc"},
      {&round_0, "-2.5", "-3"},
      {&round_0, "2.49", "2"},
      {&round_9, "1.23456789", "1.234568"},
      // A round key prints the whole number, however long.
      {&round_2, "1e40", "10000000000000000000000000000000000000000.00"},
      // A strftime key is written whole, past 61 bytes too.
      {&long_strftime, "2024-03-05 06:07:08",
       long_format + "2024-03-05 06:07:08" + long_format},
  };
  std::vector<char> scratch;
  for (const auto& c : cases) {
    const std::vector<GroupKeySpec> one = {*c.key};
    // At least one byte, so data() points at a buffer even when a key needs no scratch.
    scratch.assign(std::max<size_t>(1, keyPartScratchBytes(one)), '\0');
    const FieldSlice field = c.field;
    EXPECT_EQ(computeKeyPart(*c.key, &field, 1, scratch.data()), c.expected) << c.field;
  }
}

// An arithmetic expression key is computed without an arena: its part is
// the text evalKeyPart gives, on short and empty rows too.
TEST(ComputeKeyPart, ArithmeticExpressionKeysAsEvaluated) {
  ParsedQuery q;
  // Six arithmetic keys (modulo, product, negation, a constant, division by zero, adding a
  // fraction) and upper(code), which is not arithmetic.
  ASSERT_EQ(parseQuery("SELECT count(*) FROM t.csv GROUP BY price % 6, price * code, -code, "
                       "1 + 1, price / 0, code + 0.5, upper(code)",
                       q),
            Error::ok);
  ColumnIndexMap map;
  map.assign(kNames, std::size(kNames));
  FileColumnBinder binder(map, q.from_alias);
  GroupKeys keys;
  ASSERT_EQ(compileGroupKeys(q, binder, keys), Error::ok);
  ASSERT_EQ(keys.specs.size(), 7u);
  for (size_t k = 0; k < 6; ++k) EXPECT_TRUE(keys.specs[k].program->arithmetic()) << k;
  EXPECT_FALSE(keys.specs[6].program->arithmetic());
  EXPECT_TRUE(hasExpressionKeys(keys.specs));
  // Without upper(code) the answer is false: the six arithmetic keys alone do not count as
  // expression keys.
  EXPECT_FALSE(hasExpressionKeys({keys.specs.begin(), keys.specs.end() - 1}));
  std::vector<char> scratch(keyPartScratchBytes(keys.specs));
  // Scratch must hold at least one number written as text.
  ASSERT_GE(scratch.size(), kMaxNumberTextLength);
  // Rows hold integers, a fraction and negative, text, empty fields, a huge double, the int64
  // maximum, a row without column 3 and an empty row.
  static const std::vector<std::vector<FieldSlice>> rows = {
      {"2024-01-01", "a", "17", "3"}, {"2024-01-01", "a", "17.5", "-2"}, {"d", "n", "x", "3"},
      {"d", "n", "", ""},              {"d", "n", "1e308", "10"},         {"d", "n", "9223372036854775807", "2"},
      {"d", "n", "17"},                {}};
  ArenaAllocator arena;
  for (const auto& row : rows) {
    for (size_t k = 0; k < 6; ++k) {
      FieldSlice evaluated;
      // Reset before each evaluation so evalKeyPart starts on an empty arena each time.
      arena.reset();
      ASSERT_EQ(evalKeyPart(keys.specs[k], row.data(), row.size(), arena, evaluated), Error::ok);
      EXPECT_EQ(computeKeyPart(keys.specs[k], row.data(), row.size(), scratch.data()), evaluated)
          << "key " << k << " over " << row.size() << " fields";
    }
  }
  const std::vector<FieldSlice> none;
  // With no fields at all the constant key 1 + 1 still gives "2".
  EXPECT_EQ(computeKeyPart(keys.specs[3], none.data(), 0, scratch.data()), "2");
}

TEST(ComputeKeyPart, MissingFieldIsEmptyForEveryKind) {
  GroupKeySpec strftime_key = key(GroupKeyKind::strftime, 2);
  strftime_key.format = "%Y-%m";
  GroupKeySpec round_key = key(GroupKeyKind::round, 2);
  const GroupKeySpec keys[] = {key(GroupKeyKind::column, 2), strftime_key,
                               key(GroupKeyKind::substr, 2), round_key};
  const FieldSlice fields[] = {"a", "b"};
  char scratch[512];
  // Column 2 lies past both fields, so each kind gives "", while year_month on a present but empty
  // field gives "-".
  for (const GroupKeySpec& k : keys) EXPECT_EQ(computeKeyPart(k, fields, 2, scratch), "");
}

}  // namespace
}  // namespace tavix
