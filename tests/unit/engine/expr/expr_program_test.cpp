/*
 * Tests for compiled expression programs: each test wraps an expression in a query, parses it,
 * binds it to a fixed six-column header, compiles it, and evaluates it over short rows of text
 * fields. compile and compileWhere build a Compiled bundle whose scratch holds one Value per
 * program register, and evalWith runs evalProgramText with a chosen allocator and a byte bound.
 * The cases check results for each function kind. They check that an allocator with no memory
 * gives OutOfMemory and that a text longer than the bound gives FileTooBig before any allocation.
 * They also check that evaluation never touches the heap, that the inline operand reader and the
 * arithmetic fast forms agree bit for bit with the general rules, and which text pickExtremeText
 * chooses.
 */
#include "engine/expr/expr_program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/expr/column_binding.h"
#include "engine/expr/number_text.h"
#include "engine/expr/row_predicates.h"
#include "engine/expr/value_compare.h"
#include "engine/output/answer_budget.h"
#include "heap_counter.h"
#include "sql/statement_parser.h"
#include "support/failing_allocator.h"

namespace tavix {
namespace {

using Row = std::vector<std::string_view>;

// When the expression fails to parse or compile, evalWith returns "refused: " plus the error name,
// so `expected` can hold that text, as in the datediff('fortnight', ...) cases.
struct EvalCase {
  const char* expr;
  // A row shorter than the header leaves the missing columns absent; {} for upper(v) gives "" and
  // u in a one-field row reads as missing.
  Row row;  // fields v, w, u (columns 0, 1, 2)
  const char* expected;
};

// One select item compiled over the header v, w, u, name, price, qty.
struct Compiled {
  // compile fills these in declaration order. When the parse fails it returns at once, leaving map
  // unassigned, binder null, program default and scratch empty.
  ParsedQuery query;
  ColumnIndexMap map;
  std::unique_ptr<FileColumnBinder> binder;
  ExprProgram program;
  // Working registers for evaluation, sized from the compiled program's registerCount.
  std::vector<Value> scratch;
  Error error = Error::ok;  // of the parse or the compile
};

// The text becomes the only select item: "upper(v)" is parsed as "SELECT upper(v) FROM t".
std::unique_ptr<Compiled> compile(std::string_view text) {
  // The order sets the column indices: v is 0, w is 1 and u is 2, which is why EvalCase rows bind
  // to v, w, u by position.
  static const FieldSlice names[] = {"v", "w", "u", "name", "price", "qty"};
  auto c = std::make_unique<Compiled>();
  const std::string sql = "SELECT " + std::string(text) + " FROM t";
  c->error = parseQuery(sql, c->query);
  if (c->error != Error::ok) return c;
  c->map.assign(names, std::size(names));
  // The binder resolves column names through map, with the query's FROM alias passed along.
  c->binder = std::make_unique<FileColumnBinder>(c->map, c->query.from_alias);
  // items.at(0) is the single select item; at() throws rather than reading past an empty list.
  c->error = compileExpression(*c->query.tree, c->query.items.at(0).expr, *c->binder, c->program);
  // Scratch is sized even when compileExpression failed; callers read error before using the
  // program.
  c->scratch.resize(c->program.registerCount());
  return c;
}

// The value of `c.expr` on `c.row`, no text longer than `max_bytes` built;
// `error` the evaluation's error.
std::string evalWith(const EvalCase& c, const Allocator& allocator, Error& error,
                     uint64_t max_bytes = kMaxResultBytes) {
  const auto e = compile(c.expr);
  // Reporting the failure as text lets a case table expect a refusal in the same column as a
  // value.
  if (e->error != Error::ok) return "refused: " + std::string(errorName(e->error));
  std::string_view out;
  // The row size is passed separately from the data, so a row shorter than the header is evaluated
  // as is instead of being padded.
  error = evalProgramText(e->program, c.row.data(), c.row.size(), e->scratch.data(), allocator,
                          max_bytes, out);
  // out may view memory held by the allocator or by e, which is destroyed on return, so the text
  // is copied first.
  return std::string(out);
}

// The value of `c.expr` on `c.row`, which must evaluate.
std::string evalWith(const EvalCase& c, const Allocator& allocator) {
  // For cases that must evaluate: an error fails the test, but the text is still returned so the
  // value check reports too.
  Error error = Error::ok;
  std::string out = evalWith(c, allocator, error);
  EXPECT_EQ(error, Error::ok) << c.expr;
  return out;
}

// Every kind on ordinary values, on values that are not numbers or dates, and
// on rows too short for the column.
const std::vector<EvalCase>& valueCases() {
  // Built once and shared by ValuesPerKind and NeverAllocatesFromTheHeap. A numeric function
  // handed a non-number returns its input unchanged, so abs("x") is "x". length counts bytes:
  // "héllo" gives 6 because é takes two UTF-8 bytes. substr is 1-based, so substr("abcdef", 2, 3)
  // is "bcd". mod takes the divisor's sign, so mod(-7, 3) is 2. dateadd of one month from
  // 2024-01-31 gives 2024-03-01.
  static const std::vector<EvalCase> cases = {
      {"upper(v)", {"straße"}, "STRAßE"},
      {"upper(v)", {}, ""},
      {"lower(v)", {"MiXeD 1"}, "mixed 1"},
      {"trim(v)", {" \tx y\r\n"}, "x y"},
      {"reverse(v)", {"héllo"}, "olléh"},
      {"reverse(v)", {"\xC3\x28"}, "\x28\xC3"},
      {"reverse(v)", {"a\xED\xA0\x80"}, "\x80\xA0\xED" "a"},  // a surrogate is not well-formed
      {"reverse(v)", {""}, ""},
      {"length(v)", {"héllo"}, "6"},
      {"length(v)", {""}, ""},
      {"length(u)", {"x"}, ""},
      {"substr(v, 2, 3)", {"abcdef"}, "bcd"},
      {"substr(v, 0)", {"abcdef"}, "abcdef"},
      {"substr(v, -2)", {"abcdef"}, "ef"},
      {"substr(v, -10, 2)", {"abcdef"}, "ab"},
      {"substr(v, 2, -1)", {"abcdef"}, "a"},  // the bytes before the start
      {"substr(v, 5)", {"abc"}, ""},
      {"substr(v, 2147483647, 2147483647)", {"abc"}, ""},
      {"substr(v, -2147483648, 2147483647)", {"abc"}, "abc"},
      {"lpad(v, 3, '0')", {"7"}, "007"},
      {"rpad(v, 5, 'xy')", {"ab"}, "abxyx"},
      {"lpad(v, 3)", {"abcdef"}, "abc"},
      {"lpad(v, 2)", {"héllo"}, "h"},
      {"rpad(v, 1)", {"éa"}, ""},
      {"lpad(v, 0)", {"abc"}, ""},
      {"lpad(v, 3, 'x')", {""}, ""},
      {"lpad(v, 4, '')", {"ab"}, "ab"},
      {"rpad(v, 4)", {"ab"}, "ab  "},
      {"abs(v)", {"-3.50"}, "3.5"},
      {"abs(v)", {"x"}, "x"},
      {"abs(v)", {" 1"}, " 1"},
      {"abs(v)", {"-1e40"}, "10000000000000000000000000000000000000000"},
      {"sign(v)", {"-0"}, "0"},
      {"sign(v)", {"nan"}, "0"},
      {"sign(v)", {"-inf"}, "-1"},
      {"sign(v)", {"0.5"}, "1"},
      {"sign(v)", {"abc"}, "abc"},
      {"ceil(v)", {"2.1"}, "3.0"},
      {"floor(v)", {"-2.1"}, "-3.0"},
      {"ceil(v)", {"1e20"}, "100000000000000000000"},
      {"floor(v)", {"-0.5"}, "-1.0"},
      {"ceil(v)", {"x1"}, "x1"},
      {"mod(v, 3)", {"-7"}, "2"},
      {"mod(v, 3)", {"-6"}, "0"},
      {"mod(v, -3)", {"7"}, "1"},
      {"mod(v, -3)", {"-7"}, "-1"},
      {"mod(v, 2)", {"5.5"}, "1.5"},
      {"mod(v, 3)", {"seven"}, "seven"},
      {"coalesce(v, w, u)", {"", "   ", "x "}, "x "},
      {"coalesce(v, w, 'none')", {"", "\t"}, "none"},
      {"coalesce(v, u)", {""}, ""},
      {"cast(v AS int)", {"3.9"}, "3"},
      {"cast(v AS int)", {"-3.9"}, "-3"},
      {"cast(v AS int)", {"abc"}, "abc"},
      {"cast(v AS float)", {"1e3"}, "1e3"},
      {"cast(v AS varchar)", {" x"}, " x"},
      {"datediff('day', v, w)", {"2024-01-01", "2024-01-02 12:00:00"}, "1.5"},
      {"datediff('DAY', v, w)", {"2024-01-01", "2024-01-02 12:00:00"}, "1.5"},
      {"datediff('hour', v, w)", {"2024-01-02", "2024-01-01"}, "-24"},
      {"datediff('fortnight', v, w)", {"2024-01-01", "2024-01-02"}, "refused: InvalidExpression"},
      {"datediff('day', v, w)", {"soon", "2024-01-02"}, "0"},
      {"datediff('day', v, w)", {"2024-01-02", ""}, "0"},
      {"dateadd('day', 1, v)", {"2024-02-28"}, "2024-02-29 00:00:00"},
      {"dateadd('month', 1, v)", {"2024-01-31"}, "2024-03-01 00:00:00"},
      {"dateadd('year', 1, v)", {"2024-01-01"}, "2024-12-31 00:00:00"},
      {"dateadd('second', -1, v)", {"1970-01-01"}, "1969-12-31 23:59:59"},
      {"dateadd('fortnight', 3, v)", {"2024-01-05T10:30"}, "refused: InvalidExpression"},
      {"dateadd('day', 1, v)", {"soon"}, "soon"},
      {"extract(YEAR FROM v)", {"2024-03-15"}, "2024"},
      {"extract(month FROM v)", {"2024-03-15"}, "3"},
      {"extract(second FROM v)", {"2024-03-15 01:02:03"}, "3"},
      {"extract(week FROM v)", {"2024-03-15"}, "0"},
      {"extract(year FROM v)", {"soon"}, "0"},
      {"strftime('%Y/%m/%d', v)", {"2024-03-05 07:08:09"}, "2024/03/05"},
      {"strftime('%H:%M:%S', v)", {"2024-03-05 07:08:09"}, "07:08:09"},
      {"strftime('%Y-%m', v)", {"2024-13-45"}, "2024-13"},
      {"strftime('', v)", {"2024-03-05"}, ""},
      {"round(v)", {"2.5"}, "3"},
      {"round(v)", {"-2.5"}, "-3"},
      {"round(v)", {"0.49999999999999994"}, "0"},
      {"round(v, 2)", {"2.675"}, "2.68"},  // 2.675 * 100 is 267.5 in doubles
      {"round(v, 2)", {"-2.675"}, "-2.68"},
      {"round(v, 2)", {"0.125"}, "0.13"},  // an exact tie goes away from zero
      {"round(v, 1)", {"-0.25"}, "-0.3"},
      {"round(v, 1)", {"0.05"}, "0.1"},  // stored just above 0.05
      {"round(v, 2)", {"1"}, "1.00"},
      {"round(v, 12)", {"3.14159"}, "3.141590000"},
      {"round(v, 1)", {"x"}, "x"},
      {"round(v, 2)", {"-0.001"}, "-0.00"},
      {"replace(v, 'an', 'AN')", {"banana"}, "bANANa"},
      {"replace(v, 'aa', 'b')", {"aaa"}, "ba"},
      {"replace(v, 'x', '')", {"xx"}, ""},
      {"replace(v, 'q', 'z')", {"banana"}, "banana"},
      {"split_part(v, ',', 3)", {"a,b,,c"}, ""},
      {"split_part(v, ',', 4)", {"a,b,,c"}, "c"},
      {"split_part(v, ',', 5)", {"a,b"}, ""},
      {"split_part(v, '::', 2)", {"a::b"}, "b"},
      {"split_part(v, ',', 1)", {""}, ""},
      {"greatest(v, w)", {"9", "10"}, "10"},
      {"greatest(v, w)", {"9", "10x"}, "9"},
      {"least(v, w)", {"", "a"}, ""},
      {"greatest(v, w)", {"010", "10"}, "010"},
      {"greatest(v, 'zz', 3)", {"abc"}, "zz"},
      {"least(v, w, 2.5)", {"3", "1e1"}, "2.5"},
      {"greatest(v, w)", {"nan", "5"}, "nan"},
      {"greatest(v, w)", {"5", "nan"}, "5"},
      {"concat(v, w, u)", {"", "", ""}, ""},
      {"concat(v, '-', w)", {"a", "b"}, "a-b"},
      {"concat(v, u)", {"a"}, "a"},
      {"CASE WHEN v > 5 THEN 'big' ELSE 'small' END", {"7"}, "big"},
      {"CASE WHEN v > 5 THEN 'big' ELSE 'small' END", {"abc"}, "small"},
      {"CASE WHEN v > 5 THEN 'big' ELSE 'small' END", {"nan"}, "small"},
      {"CASE WHEN v != 5 THEN 'ne' ELSE 'eq' END", {"nan"}, "ne"},
      // A CASE condition reads as a WHERE condition does.
      {"CASE WHEN v = 5 THEN 'five' ELSE 'other' END", {" 5"}, "five"},
      {"CASE WHEN v > 'a' THEN 'gt' ELSE 'else' END", {"b"}, "gt"},
      {"CASE WHEN v = '5' THEN 'eq' ELSE 'else' END", {"5.0"}, "eq"},
      {"CASE WHEN v = '5' THEN 'eq' ELSE 'else' END", {"5x"}, "else"},
      {"CASE WHEN v > 1 THEN 'a' WHEN v > 0 THEN 'b' END", {"0.5"}, "b"},
      {"CASE WHEN v > 1 THEN 'a' WHEN v > 0 THEN 'b' END", {"-1"}, ""},
      {"CASE WHEN v = '' THEN 'blank' ELSE 'set' END", {}, "blank"},
      {"CASE WHEN v <> 'x' THEN w ELSE u END", {"y", "from w"}, "from w"},
      {"CASE WHEN v = 1 THEN 2.50 ELSE w END", {"1"}, "2.5"},
      {"CASE WHEN v = 1 THEN 2.50 ELSE u END", {"2"}, ""},
      {"v IS NULL", {"  "}, "false"},
      {"v IS NULL", {""}, "true"},
      {"u IS NULL", {"a"}, "true"},
      {"u IS NOT NULL", {"a"}, "false"},
      {"v IS NOT NULL", {"a"}, "true"},
      {"upper(reverse(v))", {"abc"}, "CBA"},
      {"length(trim(v))", {" ab "}, "2"},
      {"length(trim(v))", {"   "}, ""},
      {"reverse(lower(upper(v)))", {"Ab"}, "ba"},
  };
  // A reference to the static table, so repeated calls do not rebuild it.
  return cases;
}

// The arena is reset before each case, so each evaluation starts from an empty arena.
TEST(EvalProgram, ValuesPerKind) {
  ArenaAllocator arena;
  for (const EvalCase& c : valueCases()) {
    arena.reset();
    EXPECT_EQ(evalWith(c, arena.allocator()), c.expected)
        << c.expr << " over \"" << (c.row.empty() ? "" : c.row[0]) << "\"";
  }
}

TEST(EvalProgram, ModByZeroIsNaN) {
  ArenaAllocator arena;
  // Either sign of NaN is accepted, so only the NaN result itself is checked.
  const std::string text = evalWith({"mod(v, 0)", {"5"}, ""}, arena.allocator());
  EXPECT_TRUE(text == "nan" || text == "-nan") << text;
}

// A NaN, an infinity or a value beyond int64 used to go through an undefined
// double-to-integer conversion; such values now come back as written.
TEST(EvalProgram, IntegerConversionsOutOfRangeKeepTheValue) {
  // "1e19" is above int64's maximum of 9223372036854775807 and stays as written. "9.2e18" fits, so
  // it prints as integer digits.
  static const struct {
    const char* expr;
    const char* value;
    const char* expected;
  } cases[] = {
      {"cast(v AS int)", "1e19", "1e19"},
      {"cast(v AS int)", "-9.3e18", "-9.3e18"},
      {"cast(v AS int)", "nan", "nan"},
      {"cast(v AS int)", "-inf", "-inf"},
      {"cast(v AS int)", "9.2e18", "9200000000000000000"},
      {"cast(v AS int)", "-9223372036854775808", "-9223372036854775808"},
      {"round(v)", "1e19", "1e19"},
      {"round(v)", "inf", "inf"},
      {"round(v)", "NaN", "NaN"},
      {"round(v)", "-9.2e18", "-9200000000000000000"},
  };
  // One arena, reset per case.
  ArenaAllocator arena;
  for (const auto& c : cases) {
    arena.reset();
    EXPECT_EQ(evalWith({c.expr, {c.value}, ""}, arena.allocator()), c.expected)
        << c.expr << " over " << c.value;
  }
}

// round(x, n) of a value whose x * 10^n overflowed printed "inf"; a value
// already integral at that scale picked up the error of the division back.
// Both now print x itself, or return the value when it cannot be printed in
// the text's 64 bytes.
TEST(EvalProgram, RoundOfHugeValuesPrintsTheValueItself) {
  // round(1, 255) prints "1.000000000", nine decimals, the same count that round(v, 12) gives in
  // the value cases.
  static const struct {
    const char* expr;
    const char* value;
    const char* expected;
  } cases[] = {
      {"round(v, 5)", "1e306", "1e306"},
      {"round(v, 2)", "1e20", "100000000000000000000.00"},
      {"round(v, 9)", "123456789012345678", "123456789012345680.000000000"},
      {"round(v, 255)", "1", "1.000000000"},
      {"round(v, 2)", "inf", "inf"},
      {"round(v, 2)", "-nan", "-nan"},
  };
  ArenaAllocator arena;
  for (const auto& c : cases) {
    arena.reset();
    EXPECT_EQ(evalWith({c.expr, {c.value}, ""}, arena.allocator()), c.expected)
        << c.expr << " over " << c.value;
  }
}

// The format holds "%Y-" twenty times, 60 bytes, and each %Y expands to four digits, so the
// expected text is 100 bytes, longer than the format itself.
TEST(EvalProgram, StrftimeWritesLongFormatsWhole) {
  std::string format;
  for (int i = 0; i < 20; ++i) format += "%Y-";
  const std::string expr = "strftime('" + format + "', v)";
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "2024-";
  ArenaAllocator arena;
  EXPECT_EQ(evalWith({expr.c_str(), {"2024-03-05"}, ""}, arena.allocator()), expected);
}

// When no block can be had, a kind that builds its text fails with
// OutOfMemory instead of passing its input off as the value; views, and
// values that need no block, still answer.
TEST(EvalProgram, AllocationFailureIsOutOfMemory) {
  // test::failingAllocator is used for every case below. The OutOfMemory cases expect an empty
  // text. The rest need no block: rpad("abc", 2) is the prefix "ab", trim(" x ") is the inner "x",
  // lpad("7", 1, '0') is already one byte long, and a replace that finds nothing returns its
  // input.
  static const struct {
    EvalCase c;
    Error error;
  } cases[] = {
      {{"upper(v)", {"abc"}, ""}, Error::OutOfMemory},
      {{"lower(v)", {"ABC"}, ""}, Error::OutOfMemory},
      {{"reverse(v)", {"abc"}, ""}, Error::OutOfMemory},
      {{"length(v)", {"abc"}, ""}, Error::OutOfMemory},
      {{"lpad(v, 3, '0')", {"7"}, ""}, Error::OutOfMemory},
      {{"abs(v)", {"-3"}, ""}, Error::OutOfMemory},
      {{"ceil(v)", {"2.1"}, ""}, Error::OutOfMemory},
      {{"floor(v)", {"2.1"}, ""}, Error::OutOfMemory},
      {{"mod(v, 3)", {"-7"}, ""}, Error::OutOfMemory},
      {{"cast(v AS int)", {"3.9"}, ""}, Error::OutOfMemory},
      {{"datediff('day', v, w)", {"2024-01-01", "2024-01-03"}, ""}, Error::OutOfMemory},
      {{"dateadd('day', 1, v)", {"2024-01-01"}, ""}, Error::OutOfMemory},
      {{"extract(day FROM v)", {"2024-01-09"}, ""}, Error::OutOfMemory},
      {{"strftime('%Y', v)", {"2024-01-09"}, ""}, Error::OutOfMemory},
      {{"round(v)", {"2.5"}, ""}, Error::OutOfMemory},
      {{"round(v, 1)", {"2.25"}, ""}, Error::OutOfMemory},
      {{"replace(v, 'a', 'b')", {"banana"}, ""}, Error::OutOfMemory},
      {{"concat(v, w)", {"a", "b"}, ""}, Error::OutOfMemory},
      {{"CASE WHEN v = 1 THEN 2 ELSE 3 END", {"1"}, ""}, Error::OutOfMemory},
      {{"length(replace(v, 'a', 'bb'))", {"banana"}, ""}, Error::OutOfMemory},
      {{"upper(trim(v))", {" x "}, ""}, Error::OutOfMemory},
      // No block needed.
      {{"length(v)", {""}, ""}, Error::ok},
      {{"rpad(v, 2)", {"abc"}, "ab"}, Error::ok},
      {{"lpad(v, 1, '0')", {"7"}, "7"}, Error::ok},
      {{"replace(v, 'z', 'b')", {"banana"}, "banana"}, Error::ok},
      {{"abs(v)", {"x"}, "x"}, Error::ok},
      {{"CASE WHEN v = 1 THEN 'two' ELSE 3 END", {"1"}, "two"}, Error::ok},
      {{"trim(v)", {" x "}, "x"}, Error::ok},
      {{"substr(v, 2)", {"abc"}, "bc"}, Error::ok},
      {{"coalesce(v, 'f')", {""}, "f"}, Error::ok},
      {{"v IS NULL", {""}, "true"}, Error::ok},
  };
  // got is reset per case, because the three-argument evalWith leaves it untouched when compile
  // refuses.
  for (const auto& [c, error] : cases) {
    Error got = Error::ok;
    const std::string value = evalWith(c, test::failingAllocator(), got);
    EXPECT_EQ(got, error) << c.expr << " with no memory";
    EXPECT_EQ(value, c.expected) << c.expr << " with no memory";
  }
}

// A value longer than any answer is refused with FileTooBig before a block is
// asked for (the allocator here has none to give, so asking would be
// OutOfMemory), and so is the argument of an outer function: under length
// and trim too, which would shrink it, nothing past the bound is built.
TEST(EvalProgram, ValuePastTheAnswerBoundIsNotBuilt) {
  // Replacing each of the 1048576 a's by 300 x's would give 314572800 bytes, which these cases
  // expect to be past the bound.
  const std::string megabyte(1u << 20, 'a');
  const std::string replacement = "replace(v, 'a', '" + std::string(300, 'x') + "')";
  // One byte over kMaxResultBytes, written as decimal text for the SQL.
  static const std::string past = std::to_string(kMaxResultBytes + 1);
  const std::string rpadPast = "rpad(v, " + past + ", 'x')";
  // The pad lengths include 4294967296 (2^32) and 18446744073709551615 (2^64 − 1), values at which
  // 32- or 64-bit length arithmetic wraps. Each case still expects FileTooBig.
  const struct {
    std::string expr;
    std::string value;
  } cases[] = {
      {rpadPast, "b"},
      {"rpad(v, 4294967296, 'x')", "b"},
      {"lpad(v, 19444444444, '0')", "7"},
      {"lpad(v, 18446744073709551615, '0')", "7"},
      {replacement, megabyte},
      {"upper(reverse(" + rpadPast + "))", "b"},
      {"trim(" + rpadPast + ")", "b"},
      {"length(" + replacement + ")", megabyte},
      {"length(lpad(v, 19444444444, '0'))", "7"},
      {"length(rpad(v, 4294967296, 'x'))", "b"},
      {"length(upper(trim(" + rpadPast + ")))", "b"},
  };
  // Since any block request fails here, seeing FileTooBig rather than OutOfMemory shows that the
  // bound was checked before asking. Messages are cut to 60 bytes because of the 300-byte
  // replacement.
  for (const auto& c : cases) {
    Error got = Error::ok;
    const std::string value = evalWith({c.expr.c_str(), {c.value}, ""}, test::failingAllocator(), got);
    EXPECT_EQ(got, Error::FileTooBig) << c.expr.substr(0, 60);
    EXPECT_EQ(value.size(), 0u) << c.expr.substr(0, 60);
  }
}

// The bound is the caller's (the answer's bound of the statement): a text of
// exactly the bound is built, one byte more fails before any block is asked
// for, whether the text is the value or an argument of an outer function.
TEST(EvalProgram, TheCallersBoundHoldsForValuesAndArguments) {
  // built is exact. replace("banana", 'a', 'xyz') gives b+xyz+n+xyz+n+xyz, 1+3+1+3+1+3 = 12 bytes,
  // and trim(lpad("7", 12, ' ')) builds 12 bytes before trimming to "7".
  static const struct {
    const char* expr;
    Row row;
    uint64_t built;         // the longest text the evaluation builds
    const char* expected;   // the value within the bound
  } cases[] = {
      {"rpad(v, 12, 'x')", {"ab"}, 12, "abxxxxxxxxxx"},
      {"lpad(v, 12, '0')", {"7"}, 12, "000000000007"},
      {"replace(v, 'a', 'xyz')", {"banana"}, 12, "bxyznxyznxyz"},
      {"concat(v, w, u)", {"abcd", "efgh", "ijkl"}, 12, "abcdefghijkl"},
      {"upper(rpad(v, 12, 'x'))", {"ab"}, 12, "ABXXXXXXXXXX"},
      {"reverse(concat(v, w))", {"abcdef", "ghijkl"}, 12, "lkjihgfedcba"},
      {"length(rpad(v, 12, 'x'))", {"ab"}, 12, "12"},
      {"length(replace(v, 'a', 'xyz'))", {"banana"}, 12, "12"},
      {"trim(lpad(v, 12, ' '))", {"7"}, 12, "7"},
      {"length(trim(concat(v, w)))", {" abcde", "fghij "}, 12, "10"},
      {"length(upper(lower(rpad(v, 12, 'x'))))", {"ab"}, 12, "12"},
  };
  for (const auto& c : cases) {
    // A fresh arena per case, so the within-bound run has memory to build its text.
    ArenaAllocator arena;
    Error got = Error::ok;
    const std::string value = evalWith({c.expr, c.row, ""}, arena.allocator(), got, c.built);
    EXPECT_EQ(got, Error::ok) << c.expr << " bound " << c.built;
    EXPECT_EQ(value, c.expected) << c.expr << " bound " << c.built;
    // At one byte under, the failing allocator would turn any attempted block into OutOfMemory, so
    // FileTooBig here means no block was requested.
    const std::string past =
        evalWith({c.expr, c.row, ""}, test::failingAllocator(), got, c.built - 1);
    EXPECT_EQ(got, Error::FileTooBig) << c.expr << " bound " << c.built - 1;
    EXPECT_EQ(past, "") << c.expr << " bound " << c.built - 1;
  }
}

// Evaluation takes its texts from the given allocator only, never from the
// heap, whatever the kind.
TEST(EvalProgram, NeverAllocatesFromTheHeap) {
  ArenaAllocator arena;
  for (const EvalCase& c : valueCases()) {
    // Compiling happens before the counter is read, so only evaluation is measured. Refused
    // expressions are skipped.
    const auto e = compile(c.expr);
    if (e->error != Error::ok) continue;
    arena.reset();
    const uint64_t before = test::heapAllocationCount();
    std::string_view result;
    // Called directly instead of through evalWith, so that building a std::string from the result
    // stays outside the measured window.
    const Error error = evalProgramText(e->program, c.row.data(), c.row.size(), e->scratch.data(),
                                        arena.allocator(), kMaxResultBytes, result);
    EXPECT_EQ(error, Error::ok) << c.expr;
    const uint64_t after = test::heapAllocationCount();
    EXPECT_EQ(after, before) << c.expr;
    // The view is compared only after the count is taken.
    EXPECT_EQ(result, c.expected) << c.expr;
  }
}

// The inline reading of short plain operands must give the general rule's
// value, kind and bits, over random texts near the forms it reads inline.
TEST(ReadOperand, InlinePathMatchesTheGeneralRule) {
  // Success must match, and so must kind, integer and the real's bits. bit_cast separates 0.0 from
  // -0.0 and NaN bit patterns, which == would not. The fast reader must also leave text empty.
  const auto same = [](std::string_view text) {
    Value fast, general;
    const bool fast_read = readOperand(text, fast);
    const bool general_read = readOperandGeneral(text, general);
    ASSERT_EQ(fast_read, general_read) << "\"" << text << "\"";
    if (!fast_read) return;
    ASSERT_EQ(fast.kind, general.kind) << "\"" << text << "\"";
    ASSERT_EQ(fast.integer, general.integer) << "\"" << text << "\"";
    ASSERT_EQ(std::bit_cast<uint64_t>(fast.real), std::bit_cast<uint64_t>(general.real))
        << "\"" << text << "\"";
    ASSERT_TRUE(fast.text.empty()) << "\"" << text << "\"";
  };
  // Edge texts: lone signs and dots, blanks around digits, exponents, 9007199254740992 (2^53),
  // int64's limits and one past the maximum, and 16- and 17-digit values.
  static const char* const kTexts[] = {
      "", "0", "-0", "+0", "-", "+", ".", "-.", "5.", "-5.", ".5", "-.5", "0.0", "-0.0", "00012",
      "924.77", "-924.77", "1.2.3", "1..2", "--1", "1-", " 1", "1 ", " 1 ", "1e3", "1E-2", "0x10",
      "1_000", "inf", "nan", "-inf", "9007199254740992.", "9007199254740993.5",
      "900719925474099.3", "9999999999999999", "-9999999999999999", "99999999999999999",
      "9223372036854775807", "-9223372036854775808", "9223372036854775808",
      "0.000000000000001", "123456789012345.6", "1234567890123456.", "12345678901234567.",
      "\t7", "7\n", "3,5", "abc", "1a", "a1"};
  for (const char* text : kTexts) same(text);
  std::mt19937_64 rng(924);
  std::string text;
  // 400000 random texts of 0 to 20 bytes. r below 48 (three in four) gives a digit, r from 48 to
  // 59 picks one of the twelve listed characters, and r from 60 to 63 reads index 12, the
  // literal's terminating NUL byte.
  for (int i = 0; i < 400000; ++i) {
    text.clear();
    const size_t length = rng() % 21;
    for (size_t k = 0; k < length; ++k) {
      const uint64_t r = rng() % 64;
      text += r < 48 ? static_cast<char>('0' + r % 10)
                     : "..--+ \teE_x0"[r - 48 < 12 ? r - 48 : 12];
    }
    same(text);
  }
}

// A condition compiled over the header v, w, u, name, price, qty.
std::unique_ptr<Compiled> compileWhere(std::string_view condition) {
  // Like compile, but the text becomes the WHERE clause of "SELECT v FROM t WHERE ...", and
  // where_node is compiled with compileCondition.
  static const FieldSlice names[] = {"v", "w", "u", "name", "price", "qty"};
  auto c = std::make_unique<Compiled>();
  const std::string sql = "SELECT v FROM t WHERE " + std::string(condition);
  c->error = parseQuery(sql, c->query);
  if (c->error != Error::ok) return c;
  c->map.assign(names, std::size(names));
  c->binder = std::make_unique<FileColumnBinder>(c->map, c->query.from_alias);
  c->error = compileCondition(*c->query.tree, c->query.where_node, *c->binder, c->program);
  c->scratch.resize(c->program.registerCount());
  return c;
}

// A random expression of columns v, w, u and constants joined by arithmetic.
std::string randomArithmetic(std::mt19937_64& rng, int depth) {
  // v and w appear twice, so they are drawn more often. Leaves include text literals, zero and
  // int64's maximum.
  static const char* const kLeaves[] = {"v", "w", "u", "v", "w", "2", "0", "3", "1.5", "0.1",
                                        "'7'", "'x'", "9223372036854775807", "1e3", "-4"};
  // Each level has a one-in-three chance of stopping early, so trees vary below the depth limit.
  // One remaining node in eight becomes a unary minus.
  if (depth == 0 || rng() % 3 == 0) return kLeaves[rng() % std::size(kLeaves)];
  if (rng() % 8 == 0) return "-(" + randomArithmetic(rng, depth - 1) + ")";
  static const char* const kOps[] = {" + ", " - ", " * ", " / ", " % "};
  return "(" + randomArithmetic(rng, depth - 1) + kOps[rng() % 5] + randomArithmetic(rng, depth - 1) +
         ")";
}

// A random operand text: numbers of every form, blanks, texts, empty.
std::string randomOperand(std::mt19937_64& rng) {
  // Fixed texts include 3037000500, whose square is just over int64's maximum, and
  // 4611686018427387904, which is 2^62.
  static const char* const kTexts[] = {
      "12", "-7", "0", "-0", "3.25", "-0.5", "", "abc", " 4 ", "1e2", "9223372036854775807",
      "-9223372036854775808", "4611686018427387904", "3037000500", "0.1", "1e308", "nan", "inf",
      "5.", ".5", "+3", "-.25", "1_000", "0.000001", "123456789.123"};
  switch (rng() % 4) {
    case 0: return std::to_string(static_cast<int64_t>(rng() % 2001) - 1000);
    // The fraction is not zero-padded: 7 and 5 give "7.5", never "7.05".
    case 1: return std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100);
    default: return kTexts[rng() % std::size(kTexts)];
  }
}

// The forms that evalProgram evaluates in a way of their own (arithmetic,
// and a numeric test of arithmetic) must give what the steps one by one
// give: the same kind, number bits and text, the same truth.
TEST(EvalProgram, ArithmeticFormsMatchTheSteps) {
  ArenaAllocator arena;
  // The classifier itself is checked first: concatenation is not arithmetic, and a LIKE test or a
  // comparison with a non-numeric text literal is not an arithmetic test.
  EXPECT_TRUE(compile("price * qty")->program.arithmetic());
  EXPECT_TRUE(compile("-(v + 2) % w")->program.arithmetic());
  EXPECT_FALSE(compile("v || w")->program.arithmetic());
  EXPECT_TRUE(compileWhere("price * qty > 1000")->program.arithmeticTest());
  EXPECT_FALSE(compileWhere("price * qty LIKE '1%'")->program.arithmeticTest());
  EXPECT_FALSE(compileWhere("price * qty > 'abc'")->program.arithmeticTest());
  std::mt19937_64 rng(1000);
  std::vector<Value> steps_scratch;
  int arithmetic = 0;
  int tests = 0;
  // 3000 expressions, each with a condition, each evaluated over 20 random rows.
  for (int i = 0; i < 3000; ++i) {
    const std::string expr = randomArithmetic(rng, 3);
    static const char* const kTests[] = {" > 100", " = 6", " <> 0", " <= -2.5", " >= 0",
                                         " < '5'", " BETWEEN 1 AND 10", " = 'x'"};
    const std::string condition = expr + kTests[rng() % std::size(kTests)];
    const auto e = compile(expr);
    const auto w = compileWhere(condition);
    ASSERT_EQ(e->error, Error::ok) << expr;
    ASSERT_EQ(w->error, Error::ok) << condition;
    arithmetic += e->program.arithmetic();
    tests += w->program.arithmeticTest();
    for (int r = 0; r < 20; ++r) {
      const std::string fields[] = {randomOperand(rng), randomOperand(rng), randomOperand(rng)};
      const Row row = {fields[0], fields[1], fields[2]};
      // count runs from 0 to 3, so only the first count fields are passed and the rest read as
      // missing columns.
      const size_t count = rng() % 4;  // short rows too
      for (const Compiled* c : {e.get(), w.get()}) {
        arena.reset();
        Value fast, steps;
        // The fast path gets the compiled scratch, which needs a const_cast through the const
        // Compiled pointer. The step path gets a freshly cleared scratch on every run, so it never
        // starts from values left behind.
        ASSERT_EQ(evalProgram(c->program, row.data(), count, const_cast<Value*>(c->scratch.data()),
                              arena.allocator(), kMaxResultBytes, fast),
                  Error::ok);
        steps_scratch.assign(c->program.registerCount(), Value{});
        ASSERT_EQ(evalProgramSteps(c->program, row.data(), count, steps_scratch.data(),
                                   arena.allocator(), kMaxResultBytes, steps),
                  Error::ok);
        const std::string what = (c == e.get() ? expr : condition) + " over " + fields[0] + "|" +
                                 fields[1] + "|" + fields[2] + " (" + std::to_string(count) + ")";
        ASSERT_EQ(fast.kind, steps.kind) << what;
        ASSERT_EQ(fast.integer, steps.integer) << what;
        ASSERT_EQ(std::bit_cast<uint64_t>(fast.real), std::bit_cast<uint64_t>(steps.real)) << what;
        ASSERT_EQ(fast.text, steps.text) << what;
        // Only arithmetic programs have the text and number entry points checked below.
        if (!c->program.arithmetic()) continue;
        // Its text and its number as the aggregates take it.
        char buffer[kMaxNumberTextLength];
        std::string_view steps_text;
        ASSERT_EQ(valueText(steps, arena.allocator(), steps_text), Error::ok);
        ASSERT_EQ(evalArithmeticText(c->program, row.data(), count, buffer), steps_text) << what;
        double x = 0;
        double y = 0;
        // Reading a number must succeed exactly when the step value is a number or its text reads
        // as a field number, and then the doubles must match bit for bit.
        const bool number = evalArithmeticNumber(c->program, row.data(), count, x);
        ASSERT_EQ(number, steps.isNumber() || readFieldNumber(steps.text, y)) << what;
        if (steps.isNumber()) y = steps.number();
        if (number) ASSERT_EQ(std::bit_cast<uint64_t>(x), std::bit_cast<uint64_t>(y)) << what;
      }
    }
  }
  // Both forms were met often.
  EXPECT_GT(arithmetic, 2000);
  EXPECT_GT(tests, 1000);
}

// The cases show that "9" against "10" compares as numbers, while "10x" forces a bytewise
// comparison, where "9" is greater. Numeric ties keep the earlier text ("010" beats "10" both
// ways), and a NaN is kept only when it came first, matching a pick that moves on only to a
// strictly better text.
TEST(PickExtremeText, NumericOrBytewise) {
  static const struct {
    std::vector<std::string_view> texts;
    bool greatest;
    size_t expected_index;  // the very text chosen, not just an equal one
  } cases[] = {
      {{"9", "10"}, true, 1},
      {{"9", "10"}, false, 0},
      {{"9", "10x"}, true, 0},
      {{"010", "10"}, true, 0},
      {{"10", "010"}, false, 0},
      {{"1", "nan", "3"}, true, 2},
      {{"nan", "3"}, false, 0},
      {{"\xC3", "z"}, true, 0},  // unsigned bytes
      {{"ab", "a"}, false, 1},   // a proper prefix is smaller
      {{"only"}, true, 0},
  };
  for (const auto& c : cases) {
    // The data pointers are compared, so the test catches a pick of "10" where "010", equal in
    // value, was the one expected.
    const std::string_view got = pickExtremeText(c.texts.data(), c.texts.size(), c.greatest);
    EXPECT_EQ(got.data(), c.texts[c.expected_index].data())
        << c.texts[0] << " .. (" << c.texts.size() << " texts) greatest=" << c.greatest;
  }
}

}  // namespace
}  // namespace tavix
