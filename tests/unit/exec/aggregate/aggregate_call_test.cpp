/*
 * Checks how one aggregate call is read out of select-item text: which texts parseAggregateCall
 * takes as a single whole call, with what kind, column, separator and label, and which it turns
 * down. The last test walks kAggregateNames in its own spelling and in upper case, and checks that
 * findAggregateName, isAggregateExpr, selectHasScalarExprs, parseAggregateCall and
 * parseConditionalAggregate agree on every name. The helper shown lets an expected absent optional
 * be written as a plain C string.
 */
#include "exec/aggregate/aggregate_call.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "common/text.h"
#include "exec/aggregate/conditional_aggregate.h"
#include "sql/parsed_query.h"
#include "sql/select_classify.h"

namespace tavix {
namespace {

// "-" stands for an absent column or separator.
std::string shown(const std::optional<std::string>& text) { return text ? *text : "-"; }

// Each row gives the input and the expected kind, column, separator and label. "-" means the
// optional is absent and "" means present but empty, as the count() and group_concat(name,) rows
// show. The label is the input with its outer whitespace trimmed and its inner spacing kept. A '*'
// argument leaves the column absent for every kind.
TEST(ParseAggregateCall, Recognised) {
  static const struct {
    const char* text;
    AggregateKind kind;
    const char* column;
    const char* separator;
    const char* label;
  } cases[] = {
      {"COUNT(*)", AggregateKind::count, "-", "-", "COUNT(*)"},
      {"  count( * ) ", AggregateKind::count, "-", "-", "count( * )"},
      {"count()", AggregateKind::count, "", "-", "count()"},
      {"Count(Distinct Price)", AggregateKind::count_distinct, "Price", "-", "Count(Distinct Price)"},
      {"count(DISTINCT  a b )", AggregateKind::count_distinct, "a b", "-", "count(DISTINCT  a b )"},
      {"count(distinct)", AggregateKind::count, "distinct", "-", "count(distinct)"},
      {"count(distinct\tx)", AggregateKind::count_distinct, "x", "-", "count(distinct\tx)"},
      {"count(Distinct\n  a)", AggregateKind::count_distinct, "a", "-", "count(Distinct\n  a)"},
      {"count(distinctx)", AggregateKind::count, "distinctx", "-", "count(distinctx)"},
      {"count(distinct *)", AggregateKind::count_distinct, "-", "-", "count(distinct *)"},
      {"sum (x)", AggregateKind::sum, "x", "-", "sum (x)"},
      {"sum(distinct x)", AggregateKind::sum, "distinct x", "-", "sum(distinct x)"},
      {"sum(*)", AggregateKind::sum, "-", "-", "sum(*)"},
      {"AVG(q)", AggregateKind::avg, "q", "-", "AVG(q)"},
      {"min(a)", AggregateKind::min, "a", "-", "min(a)"},
      {"MAX(a)", AggregateKind::max, "a", "-", "MAX(a)"},
      {"median(a)", AggregateKind::median, "a", "-", "median(a)"},
      {"variance(x)", AggregateKind::var_samp, "x", "-", "variance(x)"},
      {"var(x)", AggregateKind::var_samp, "x", "-", "var(x)"},
      {"var_samp(x)", AggregateKind::var_samp, "x", "-", "var_samp(x)"},
      {"VAR_POP(x)", AggregateKind::var_pop, "x", "-", "VAR_POP(x)"},
      {"stddev_pop(x)", AggregateKind::stddev_pop, "x", "-", "stddev_pop(x)"},
      {"stddev_samp(x)", AggregateKind::stddev_samp, "x", "-", "stddev_samp(x)"},
      {"stddev(x)", AggregateKind::stddev_samp, "x", "-", "stddev(x)"},
      {"std(x)", AggregateKind::stddev_samp, "x", "-", "std(x)"},
      // Parentheses inside the argument are not matched.
      {"sum(a) / sum(b)", AggregateKind::sum, "a) / sum(b", "-", "sum(a) / sum(b)"},
      {"group_concat(name)", AggregateKind::group_concat, "name", ",", "group_concat(name)"},
      {"string_agg(name, ' | ')", AggregateKind::group_concat, "name", " | ",
       "string_agg(name, ' | ')"},
      {"group_concat(name,)", AggregateKind::group_concat, "name", "", "group_concat(name,)"},
      {"group_concat(name, '')", AggregateKind::group_concat, "name", "", "group_concat(name, '')"},
      {"group_concat(name, \"-\")", AggregateKind::group_concat, "name", "\"-\"",
       "group_concat(name, \"-\")"},
      {"group_concat(name, '|')", AggregateKind::group_concat, "name", "|",
       "group_concat(name, '|')"},
      {"group_concat(name, 'it''s')", AggregateKind::group_concat, "name", "it''s",
       "group_concat(name, 'it''s')"},
      {"group_concat(,x)", AggregateKind::group_concat, "", "x", "group_concat(,x)"},
      {"group_concat(*)", AggregateKind::group_concat, "-", ",", "group_concat(*)"},
  };
  // ASSERT ends the test at the first text not taken as a call, because its other fields would
  // then mean nothing; the streamed text names the failing case.
  for (const auto& c : cases) {
    const AggregateCall call = parseAggregateCall(c.text);
    ASSERT_TRUE(call.present) << c.text;
    EXPECT_EQ(call.kind, c.kind) << c.text;
    EXPECT_EQ(shown(call.column), c.column) << c.text;
    EXPECT_EQ(shown(call.separator), c.separator) << c.text;
    EXPECT_EQ(call.text, c.label) << c.text;
  }
}

// These texts are not one whole call: something stands around or after the call, the parentheses
// are missing or unbalanced, the name is unknown, or a separator is not one value.
TEST(ParseAggregateCall, NotACall) {
  static const char* const cases[] = {
      "sum(x) + 1", "round(sum(x), 2)", "(x)", "price", "", "sum", "sum(", "sum)", ")sum(",
      "summ(x)", "count_distinct(x)", "CASE WHEN sum(x) > 1 THEN 1 ELSE 0 END",
      // A separator is one value: an unclosed quote, or more after it, is
      // no separator (the words used to be joined in with it).
      "group_concat(name, ')", "group_concat('a,b', x)", "group_concat(name, '|' junk)",
      "group_concat(name, 'a', 'b')", "string_agg(name, a b)",
  };
  // A rejected text leaves the whole result empty, not only present false: there is no column and
  // no label.
  for (const char* text : cases) {
    const AggregateCall call = parseAggregateCall(text);
    EXPECT_FALSE(call.present) << text;
    EXPECT_FALSE(call.column.has_value()) << text;
    EXPECT_TRUE(call.text.empty()) << text;
  }
}

// The one table of aggregate names is read alike by the select-list
// classification (sql) and the aggregate compiler (exec): each name, in any
// case, makes an aggregate item that no executor takes for a computed one,
// compiles to the table's kind, and takes a CASE exactly when the table says.
TEST(AggregateNames, EveryNameIsReadAlikeByTheClassifierAndTheCompiler) {
  // A two-column map, a then b, so that both column names in the CASE below resolve.
  const FieldSlice names[] = {FieldSlice("a"), FieldSlice("b")};
  ColumnIndexMap map;
  map.assign(names, 2);
  // Each entry is tried in its own spelling and upper-cased. toupper is given an unsigned char,
  // because a negative char value is undefined for it.
  for (const AggregateName& a : kAggregateNames) {
    std::string upper(a.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(a.name), upper}) {
      const std::string call = name + "(a)";
      // The lookup must return the table entry itself, compared by address, for either case.
      EXPECT_EQ(findAggregateName(name), &a) << name;
      EXPECT_TRUE(isAggregateExpr(call + " AS x")) << call;
      ParsedQuery query;
      query.select_items = {call};
      EXPECT_FALSE(selectHasScalarExprs(query)) << call;
      const AggregateCall parsed = parseAggregateCall(call);
      EXPECT_TRUE(parsed.present) << call;
      EXPECT_EQ(parsed.kind, a.kind) << call;

      ConditionalAggregate conditional;
      // Parsing a CASE argument succeeds for every name. present then says whether the name takes
      // a CASE, and the kind is compared only when it does.
      ASSERT_EQ(parseConditionalAggregate(name + "(CASE WHEN a > 1 THEN b ELSE 0 END)", map,
                                          conditional),
                Error::ok)
          << name;
      EXPECT_EQ(conditional.present, a.takes_case) << name;
      if (conditional.present) {
        EXPECT_EQ(conditional.kind, a.kind) << name;
      }
    }
  }
  // The lookup matches exact names only: the spelled-out kind and a name with a leading space both
  // miss.
  EXPECT_EQ(findAggregateName("count_distinct"), nullptr);
  EXPECT_EQ(findAggregateName(" sum"), nullptr);
}

}  // namespace
}  // namespace tavix
