/*
 * Compiles whole SELECT statements against kHeader through test::CompiledAggregates and checks the
 * resulting AggregateSelectList. It covers item kinds and labels, the spec of each aggregate, the
 * sharing of equal aggregates and argument programs, error codes, and the hidden aggregates that
 * HAVING and ORDER BY add. runWholeTable drives the full path for one group: it builds a layout
 * and an arena block, evaluates computed arguments per row before accumulateGroupRow, renders each
 * aggregate into its slot, and then lets renderResultRow and resultRowPasses compute the output
 * values and the HAVING verdict from those slots.
 */
#include "exec/aggregate/aggregate_select.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "exec/aggregate/accumulators.h"
#include "sql/aggregate_names.h"
#include "sql/select_classify.h"
#include "support/compiled_aggregates.h"

namespace tavix {
namespace {

// The expected column indices follow this order: price is 3, x is 6 and showcase is 7. SUM(Price)
// resolves to 3 rather than to 5, whose trimmed name is "Price", so the lookup ignores case and
// the lower index wins here.
const std::vector<std::string> kHeader = {"a", "b", "qty", "price", "status", " Price ", "x",
                                          "showcase"};

// The expected second select item and specs[1]. column is checked only when has_column is set, and
// digits come from a ROUND(..., n) wrapper.
struct Expected {
  const char* label;
  OutputItemKind kind;
  const char* spec_label;  // the one aggregate's label; "" for none
  AggregateKind spec_kind;
  bool has_column;
  uint64_t column;
  bool computed;  // the argument is a program
  bool has_case;
  uint8_t digits;
  bool has_digits;
};

// One select item beside `count(*)` (so that a plain column is allowed): what
// it shows, its label, and the aggregate it makes.
TEST(CompileAggregateSelectList, ItemsLabelsAndSpecs) {
  using K = AggregateKind;
  using O = OutputItemKind;
  // The leading count(*) is specs[0], so the item under test is items[1], labels[1] and, when it
  // makes an aggregate, specs[1]. A label is the alias, written with or without AS, and otherwise
  // the item text. spec_label keeps any ROUND wrapper. sum(showcase) is read as a plain column
  // even though the name contains "case".
  static const struct {
    const char* item;
    Expected e;
  } cases[] = {
      {"SUM(Price)", {"SUM(Price)", O::aggregate_value, "SUM(Price)", K::sum, true, 3, false, false, 0, false}},
      {"sum(price) AS total", {"total", O::aggregate_value, "sum(price)", K::sum, true, 3, false, false, 0, false}},
      {"sum(price) total", {"total", O::aggregate_value, "sum(price)", K::sum, true, 3, false, false, 0, false}},
      {"ROUND(AVG(price), 2)",
       {"ROUND(AVG(price), 2)", O::aggregate_value, "ROUND(AVG(price), 2)", K::avg, true, 3, false, false, 2, true}},
      {"ROUND(SUM(CASE WHEN qty > 0 THEN price ELSE 0 END), 1)",
       {"ROUND(SUM(CASE WHEN qty > 0 THEN price ELSE 0 END), 1)", O::aggregate_value,
        "ROUND(SUM(CASE WHEN qty > 0 THEN price ELSE 0 END), 1)", K::sum, false, 0, false, true, 1, true}},
      {"MIN(CASE WHEN a > 1 THEN b ELSE 0 END)",
       {"MIN(CASE WHEN a > 1 THEN b ELSE 0 END)", O::aggregate_value,
        "MIN(CASE WHEN a > 1 THEN b ELSE 0 END)", K::min, false, 0, false, true, 0, false}},
      // A CASE that no plain form holds is computed per record.
      {"sum(CASE WHEN qty > 0 THEN price * 2 END)",
       {"sum(CASE WHEN qty > 0 THEN price * 2 END)", O::aggregate_value,
        "sum(CASE WHEN qty > 0 THEN price * 2 END)", K::sum, false, 0, true, false, 0, false}},
      {"sum(price * qty)", {"sum(price * qty)", O::aggregate_value, "sum(price * qty)", K::sum, false, 0, true, false, 0, false}},
      {"count(DISTINCT upper(b))",
       {"count(DISTINCT upper(b))", O::aggregate_value, "count(DISTINCT upper(b))", K::count_distinct, false, 0, true, false, 0, false}},
      {"count(1)", {"count(1)", O::aggregate_value, "count(1)", K::count, false, 0, true, false, 0, false}},
      {"sum(showcase)", {"sum(showcase)", O::aggregate_value, "sum(showcase)", K::sum, true, 7, false, false, 0, false}},
      // An expression over aggregates is computed over the result row.
      {"CASE WHEN SUM(x) > 10 THEN 'big' ELSE 'small' END AS size",
       {"size", O::expression, "SUM(x)", K::sum, true, 6, false, false, 0, false}},
      {"max(x) - min(x)", {"max(x) - min(x)", O::expression, "max(x)", K::max, true, 6, false, false, 0, false}},
      // Plain columns are labelled by the trimmed header and read empty.
      {"PRICE", {"price", O::expression, "", K::count, false, 0, false, false, 0, false}},
      {"b AS bee", {"bee", O::expression, "", K::count, false, 0, false, false, 0, false}},
      {"'total'", {"'total'", O::expression, "", K::count, false, 0, false, false, 0, false}},
  };
  for (const auto& c : cases) {
    const std::string sql = std::string("SELECT count(*), ") + c.item + " FROM t.csv";
    test::CompiledAggregates compiled;
    ASSERT_EQ(compiled.compile(sql, kHeader), Error::ok) << c.item;
    const AggregateSelectList& list = compiled.list;
    ASSERT_EQ(list.items.size(), 2u) << c.item;
    ASSERT_EQ(list.labels.size(), 2u) << c.item;
    const Expected& e = c.e;
    EXPECT_EQ(list.labels[1], e.label) << c.item;
    EXPECT_EQ(list.items[1].kind, e.kind) << c.item;
    // A plain column or literal adds no aggregate, so only count(*)'s spec exists and the spec
    // fields are skipped.
    if (*e.spec_label == '\0') {
      EXPECT_EQ(list.specs.size(), 1u) << c.item;
      continue;
    }
    // For an expression over aggregates, specs[1] is the first aggregate it calls, for example
    // max(x) in max(x) - min(x).
    ASSERT_GE(list.specs.size(), 2u) << c.item;
    const AggregateSpec& spec = list.specs[1];
    EXPECT_EQ(spec.label, e.spec_label) << c.item;
    EXPECT_EQ(spec.kind, e.spec_kind) << c.item;
    EXPECT_EQ(spec.has_column, e.has_column) << c.item;
    if (e.has_column) EXPECT_EQ(spec.column, e.column) << c.item;
    // A non-null input marks an argument compiled to a program, such as price * qty or count(1),
    // instead of one column or a plain CASE. Such specs have has_column false.
    EXPECT_EQ(spec.input != nullptr, e.computed) << c.item;
    EXPECT_EQ(spec.has_case, e.has_case) << c.item;
    EXPECT_EQ(spec.precision.digits, e.digits) << c.item;
    EXPECT_EQ(spec.precision.has_digits, e.has_digits) << c.item;
  }
}

// Equal aggregates are accumulated once and shown where they stand; equal
// computed arguments are one program, evaluated once per record.
TEST(CompileAggregateSelectList, EqualAggregatesAndArgumentsAreShared) {
  // Of the seven items, sum(x) and SUM( x ) share one spec. sum(x * 2) and max(x*2) are written
  // with different spacing yet share one input program, and count(*) is added for the last
  // expression. That leaves five specs in order of first use.
  test::CompiledAggregates compiled;
  ASSERT_EQ(compiled.compile("SELECT sum(x), a, SUM( x ), string_agg(b, '; '), sum(x * 2), "
                             "max(x*2), sum(x) / count(*) FROM t.csv GROUP BY a",
                             kHeader),
            Error::ok);
  const AggregateSelectList& list = compiled.list;
  ASSERT_EQ(list.items.size(), 7u);
  EXPECT_EQ(list.items[0].kind, OutputItemKind::aggregate_value);
  EXPECT_EQ(list.items[1].kind, OutputItemKind::group_key);
  EXPECT_EQ(list.items[2].kind, OutputItemKind::aggregate_value);
  EXPECT_EQ(list.items[0].index, list.items[2].index);
  EXPECT_EQ(list.items[6].kind, OutputItemKind::expression);
  // sum(x), string_agg, sum(x * 2), max(x*2), count(*)
  ASSERT_EQ(list.specs.size(), 5u);
  EXPECT_EQ(list.specs[1].separator, "; ");
  // Even sum(x), which joins nothing, holds the default ",". string_agg's quoted separator is
  // stored without its quotes.
  EXPECT_EQ(list.specs[0].separator, ",");
  EXPECT_EQ(list.inputs.size(), 1u);
  EXPECT_EQ(list.specs[2].input, list.specs[3].input);
  // Labels keep each item exactly as written, with its spacing and case.
  EXPECT_EQ((std::vector<std::string>{"sum(x)", "a", "SUM( x )", "string_agg(b, '; ')",
                                      "sum(x * 2)", "max(x*2)", "sum(x) / count(*)"}),
            list.labels);
}

// Each statement fails to compile with the error shown. The failures are: an unknown column in the
// select list, in a computed argument or in HAVING; HAVING comparing two aggregates; and an ORDER
// BY position of 0 or past the select list. GROUP BY 3 lies past a two-item list.
TEST(CompileAggregateSelectList, Errors) {
  static const struct {
    const char* sql;
    Error error;
  } cases[] = {
      {"SELECT count(*), nosuch FROM t.csv", Error::ColumnNotFound},
      {"SELECT sum(nosuch * 2) FROM t.csv", Error::ColumnNotFound},
      {"SELECT count(*) FROM t.csv HAVING count(nosuch) > 1", Error::ColumnNotFound},
      {"SELECT count(*) FROM t.csv HAVING nope > 1", Error::ColumnNotFound},
      {"SELECT sum(x) FROM t.csv HAVING sum(a) > sum(x)",
       Error::UnsupportedHavingComparesTwoAggregates},
      {"SELECT sum(x) FROM t.csv ORDER BY nosuch", Error::OrderByColumnNotFound},
      {"SELECT sum(x) FROM t.csv ORDER BY 2", Error::OrderByColumnNotFound},
      {"SELECT a, sum(x) FROM t.csv GROUP BY a ORDER BY 0", Error::OrderByColumnNotFound},
      {"SELECT a, sum(x) FROM t.csv GROUP BY 3", Error::ColumnNotFound},
  };
  for (const auto& c : cases) {
    test::CompiledAggregates compiled;
    EXPECT_EQ(compiled.compile(c.sql, kHeader), c.error) << c.sql;
  }
}

// A header column whose trimmed name is empty is found by an empty name in
// double quotes.
TEST(CompileAggregateSelectList, EmptyHeaderNameIsAColumn) {
  // The second header column is a single space, which trims to empty, and count("") resolves to
  // index 1.
  test::CompiledAggregates compiled;
  ASSERT_EQ(compiled.compile("SELECT count(\"\") FROM t.csv", {"a", " "}), Error::ok);
  ASSERT_EQ(compiled.list.specs.size(), 1u);
  EXPECT_TRUE(compiled.list.specs[0].has_column);
  EXPECT_EQ(compiled.list.specs[0].column, 1u);
}

// HAVING and ORDER BY accumulate the aggregates the select list does not
// show, after its own, each once; an aggregate the select list shows is
// read from its output.
TEST(CompileAggregateHaving, HiddenAggregatesFollowTheSelectList) {
  using V = std::vector<std::string>;
  // specs lists every spec label in order: the select list's own aggregates first, then each new
  // one from HAVING or ORDER BY. An alias such as n, or an aggregate already shown, adds nothing.
  // ROUND(avg(x), 1) and avg(x) are distinct, but round(AVG(x), 1) matches the shown item whatever
  // its case.
  static const struct {
    const char* sql;
    V specs;
  } cases[] = {
      {"SELECT count(*) FROM t.csv HAVING count(*) > 1", {"count(*)"}},
      {"SELECT sum(x) FROM t.csv HAVING count(*) > 1 AND count(*) < 5", {"sum(x)", "count(*)"}},
      {"SELECT count(*) AS n FROM t.csv HAVING n >= 2", {"count(*)"}},
      // The rounded aggregate is a value of its own.
      {"SELECT ROUND(avg(x), 1) FROM t.csv HAVING avg(x) > 2", {"ROUND(avg(x), 1)", "avg(x)"}},
      {"SELECT ROUND(avg(x), 1) FROM t.csv HAVING round(AVG(x), 1) > 2", {"ROUND(avg(x), 1)"}},
      {"SELECT sum(x) FROM t.csv HAVING NOT max(x) IS NULL OR min(a) = 1",
       {"sum(x)", "max(x)", "min(a)"}},
      {"SELECT sum(x) FROM t.csv HAVING max(x) - min(x) > 1", {"sum(x)", "max(x)", "min(x)"}},
      {"SELECT sum(x) FROM t.csv ORDER BY avg(x) DESC", {"sum(x)", "avg(x)"}},
      {"SELECT sum(x) FROM t.csv HAVING avg(x) > 1 ORDER BY avg(x)", {"sum(x)", "avg(x)"}},
  };
  for (const auto& c : cases) {
    test::CompiledAggregates compiled;
    ASSERT_EQ(compiled.compile(c.sql, kHeader), Error::ok) << c.sql;
    V labels;
    for (const AggregateSpec& s : compiled.list.specs) labels.push_back(s.label);
    EXPECT_EQ(labels, c.specs) << c.sql;
  }
}

// Accumulates `rows` (fields over kHeader's first columns) into one block
// and renders the one result row of a whole-table aggregate: its output
// values, and whether it passes HAVING.
struct WholeTable {
  // values holds each output item's rendered text in select order. passes is the HAVING verdict,
  // and it comes out true for a statement with no HAVING.
  std::vector<std::string> values;
  bool passes = false;
};

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a
// value; a failed step is reported and the run goes on.
WholeTable runWholeTable(const char* sql, const std::vector<std::vector<FieldSlice>>& rows) {
  test::CompiledAggregates compiled;
  EXPECT_EQ(compiled.compile(sql, kHeader), Error::ok) << sql;
  const AggregateSelectList& list = compiled.list;
  AccumulatorLayout layout;
  EXPECT_EQ(makeAccumulatorLayout(list.specs, layout), Error::ok);
  ArenaAllocator arena;
  GroupAccumulators* block = nullptr;
  EXPECT_EQ(newGroupAccumulators(arena, layout, block), Error::ok);
  // eval runs the compiled argument programs on each row, and its result pointer goes to
  // accumulateGroupRow. The pointer stays null when no spec has a program.
  AggregateInputs inputs(list.specs);
  for (const std::vector<FieldSlice>& row : rows) {
    const Value* computed = nullptr;
    if (inputs.any()) EXPECT_EQ(inputs.eval(row.data(), row.size(), computed), Error::ok);
    EXPECT_EQ(accumulateGroupRow(list.specs, *block, row.data(), row.size(), arena, {}, computed),
              Error::ok);
  }
  // There is one slot for each aggregate and each output item. aggregateSlot and outputSlot map
  // indices to slots, and every aggregate is rendered into its slot before renderResultRow reads
  // them.
  std::vector<FieldSlice> slots(list.slotCount());
  for (size_t a = 0; a < list.specs.size(); ++a) {
    std::string_view text;
    EXPECT_EQ(renderAggregateValue(arena.allocator(), list.specs[a], *block, std::nullopt, text),
              Error::ok);
    slots[list.aggregateSlot(a)] = text;
  }
  EXPECT_EQ(renderResultRow(list, slots.data(), arena), Error::ok);
  WholeTable out;
  for (size_t i = 0; i < list.items.size(); ++i)
    out.values.emplace_back(slots[list.outputSlot(i)]);
  EXPECT_EQ(resultRowPasses(list, slots.data(), arena, out.passes), Error::ok);
  return out;
}

// qty * price is numeric only in row 1 (2 * 1.5 = 3): row 2 has price "x" and row 3 an empty qty,
// so sum and count each see one value. sum(a) / count(*) is 6 / 3 = 2, and max(a) - min(a) is 3 -
// 1 = 2. avg(price) averages 1.5 and 2 to give 1.75, which rounds to 1.8. With n = 3, n * 2 > 6 is
// false.
TEST(RenderResultRow, ComputedArgumentsAndExpressionsOverAggregates) {
  const std::vector<std::vector<FieldSlice>> rows = {
      {"1", "pen", "2", "1.5"}, {"2", "ink", "3", "x"}, {"3", "pad", "", "2"}};
  using V = std::vector<std::string>;
  static const struct {
    const char* sql;
    V values;
    bool passes;
  } cases[] = {
      {"SELECT sum(qty * price), count(qty * price), sum(a) / count(*) FROM t.csv",
       {"3", "1", "2"}, true},
      {"SELECT max(a) - min(a), round(avg(price), 1), 'all' AS k FROM t.csv",
       {"2", "1.8", "all"}, true},
      {"SELECT count(DISTINCT upper(b)), group_concat(b || '!') FROM t.csv",
       {"3", "pen!,ink!,pad!"}, true},
      {"SELECT count(*) FROM t.csv HAVING sum(a) / count(*) = 2", {"3"}, true},
      {"SELECT count(*) AS n FROM t.csv HAVING n * 2 > 6", {"3"}, false},
  };
  for (const auto& c : cases) {
    const WholeTable got = runWholeTable(c.sql, rows);
    EXPECT_EQ(got.values, c.values) << c.sql;
    EXPECT_EQ(got.passes, c.passes) << c.sql;
  }
}

// The one table of aggregate names is read alike by the select-list
// classification (sql) and the aggregate compiler (exec): each name, in any
// case, makes an aggregate that compiles to the table's kind.
TEST(AggregateNames, EveryNameIsReadAlikeByTheClassifierAndTheCompiler) {
  // Goes through the full compiler: each name, in its own spelling and in upper case, compiles to
  // exactly one spec of the table's kind, and callsAggregate finds the aggregate in the parsed
  // item.
  for (const AggregateName& a : kAggregateNames) {
    std::string upper(a.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(a.name), upper}) {
      EXPECT_EQ(findAggregateName(name), &a) << name;
      const std::string sql = "SELECT " + name + "(a) AS v FROM t.csv";
      test::CompiledAggregates compiled;
      ASSERT_EQ(compiled.compile(sql, kHeader), Error::ok) << sql;
      EXPECT_TRUE(callsAggregate(*compiled.query.tree, compiled.query.items[0].expr)) << sql;
      ASSERT_EQ(compiled.list.specs.size(), 1u) << sql;
      EXPECT_EQ(compiled.list.specs[0].kind, a.kind) << sql;
    }
  }
  EXPECT_EQ(findAggregateName("count_distinct"), nullptr);
  EXPECT_EQ(findAggregateName(" sum"), nullptr);
}

}  // namespace
}  // namespace tavix
