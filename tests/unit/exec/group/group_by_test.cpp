// The grouping executor under the options the exported functions never set,
// and with a pre-opened input.
#include "exec/group/group_by.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/output/answer_budget.h"
#include "support/answer_bound.h"
#include "support/aggregating_executor_run.h"

namespace tavix {
namespace {

class GroupByTest : public testing::AggregatingExecutorRun {
 protected:
  GroupByTest() : AggregatingExecutorRun(runGroupByQuery) {}
};

TEST_F(GroupByTest, OptionsShapeTheAnswer) {
  QueryOptions plain;
  QueryOptions strict;
  strict.strict = true;
  QueryOptions headerless;
  headerless.no_header_row = true;
  QueryOptions bare;
  bare.omit_header = true;
  QueryOptions lines;
  lines.output_format = OutputFormat::json_lines;
  QueryOptions semicolon;
  semicolon.delimiter = ';';

  const std::string prices = "k,price\na,5\nb, 12 \na,abc\nb\na,20\n";
  static const struct {
    const char* name;
    const QueryOptions* options;
    std::string input;
    const char* sql;
    const char* expected;
  } cases[] = {
      {"plain", &plain, prices, "SELECT k, count(*), sum(price) FROM '{IN}' WHERE price > 10 GROUP BY k",
       "k,count(*),sum(price)\na,1,20\nb,1,12\n"},
      // Strict mode fails on a field that is no number under a single numeric
      // comparison, and the field a short record lacks is the empty text: no
      // number either.
      {"strict", &strict, prices, "SELECT k FROM '{IN}' WHERE price > 10 GROUP BY k",
       "error: StrictModeNonNumericValue"},
      {"strict short", &strict, "k,price\na,5\nb\n", "SELECT k FROM '{IN}' WHERE price > 1 GROUP BY k",
       "error: StrictModeNonNumericValue"},
      {"strict tree", &strict, prices, "SELECT k, count(*) FROM '{IN}' WHERE price > 10 OR k = 'a' GROUP BY k",
       "k,count(*)\na,3\nb,1\n"},
      // Without a header row the first line is a record.
      {"headerless", &headerless, "x,1\ny,2\nx,3\n",
       "SELECT c1, sum(c2) FROM '{IN}' GROUP BY c1", "c1,sum(c2)\nx,4\ny,2\n"},
      {"omitted header", &bare, prices, "SELECT k, count(*) FROM '{IN}' GROUP BY k", "a,3\nb,2\n"},
      {"omitted header, no group", &bare, prices,
       "SELECT k FROM '{IN}' GROUP BY k HAVING count(*) > 5", ""},
      {"json lines", &lines, prices, "SELECT k, count(*) AS n FROM '{IN}' GROUP BY k ORDER BY n",
       "{\"k\":\"b\",\"n\":2}\n{\"k\":\"a\",\"n\":3}\n"},
      {"json lines, no row", &lines, prices, "SELECT k FROM '{IN}' GROUP BY k OFFSET 2", ""},
      {"semicolon", &semicolon, "a;b\n1;x,y\n1;z\n",
       "SELECT a, group_concat(b, ';') FROM '{IN}' GROUP BY a",
       "a;\"group_concat(b, ';')\"\n1;\"x,y;z\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.input, c.sql, *c.options), c.expected) << c.name;
  }
}

TEST_F(GroupByTest, APreopenedInputStaysOpen) {
  const QueryOptions options;
  EXPECT_EQ(run("a\n1\n2\n1\n", "SELECT a, count(*) FROM stdin GROUP BY a", options, true),
            "a,count(*)\n1,2\n2,1\n");
  EXPECT_EQ(run("a\n1\n", "SELECT a FROM stdin GROUP BY b", options, true), "error: ColumnNotFound");
  EXPECT_EQ(run("a\n1\n", "SELECT a FROM stdin GROUP BY a HAVING sum(a) > sum(a)", options, true),
            "error: UnsupportedHavingComparesTwoAggregates");
  EXPECT_EQ(run("", "SELECT a FROM stdin GROUP BY a", options, true), "error: EmptyFile");
}

// `rows` records "k,v,n" of distinct k and v (v = "value" and k), n = k;
// with `bad_tail` a last record whose n is no number.
std::string distinctPairs(uint64_t rows, bool bad_tail) {
  std::string text = "k,v,n\n";
  for (uint64_t i = 0; i < rows; ++i) {
    const std::string k = std::to_string(i);
    text += k + ",value" + k + "," + k + "\n";
  }
  if (bad_tail) text += "1,value1,x\n";
  return text;
}

// When every group is a row of the answer, the rows the groups must write
// are counted as the groups are made: past the answer limit the scan stops
// with FileTooBig at once. The last record fails strict mode, so a scan that
// reads on to it shows that record's error instead: the bound applies only
// where every group reaches the answer, and counts only the key parts the
// row shows.
TEST_F(GroupByTest, GroupRowsPastTheAnswerLimitStopTheScan) {
  const std::string input = distinctPairs(30'000, true);  // rows of about 19 bytes
  static const struct {
    const char* sql;
    uint64_t limit;
    const char* expected;
  } cases[] = {
      {"SELECT k, v, count(*) FROM '{IN}' WHERE n >= 0 GROUP BY k, v", kMaxResultBytes,
       "error: StrictModeNonNumericValue"},
      {"SELECT k, v, count(*) FROM '{IN}' WHERE n >= 0 GROUP BY k, v", 100'000,
       "error: FileTooBig"},
      {"SELECT v FROM '{IN}' WHERE n >= 0 GROUP BY v ORDER BY v DESC", 100'000,
       "error: FileTooBig"},
      {"SELECT upper(v), k FROM '{IN}' WHERE n >= 0 GROUP BY v, k", 100'000,
       "error: FileTooBig"},
      // The keys are not shown: two bytes a row, 60,000 in all.
      {"SELECT count(*) FROM '{IN}' WHERE n >= 0 GROUP BY k, v", 100'000,
       "error: StrictModeNonNumericValue"},
      // Not every group reaches the answer.
      {"SELECT k, v FROM '{IN}' WHERE n >= 0 GROUP BY k, v HAVING count(*) > 0", 100'000,
       "error: StrictModeNonNumericValue"},
      {"SELECT k, v FROM '{IN}' WHERE n >= 0 GROUP BY k, v LIMIT 5", 100'000,
       "error: StrictModeNonNumericValue"},
      {"SELECT k, v FROM '{IN}' WHERE n >= 0 GROUP BY k, v OFFSET 29999", 100'000,
       "error: StrictModeNonNumericValue"},
      {"SELECT DISTINCT count(*) FROM '{IN}' WHERE n >= 0 GROUP BY k, v", 100'000,
       "error: StrictModeNonNumericValue"},
  };
  for (const auto& c : cases) {
    QueryOptions options;
    options.strict = true;
    options.thread_count = 1;
    options.max_answer_bytes = c.limit;
    EXPECT_EQ(run(input, c.sql, options), c.expected) << c.sql << " limit " << c.limit;
  }
  // Standard input, handed over as an open file (the driver's spool).
  QueryOptions options;
  options.strict = true;
  options.max_answer_bytes = 100'000;
  EXPECT_EQ(run(input, "SELECT k, v FROM stdin WHERE n >= 0 GROUP BY k, v", options, true),
            "error: FileTooBig");
  EXPECT_EQ(run(input, "SELECT k, v FROM stdin WHERE n >= 0 GROUP BY k, v LIMIT 1", options, true),
            "error: StrictModeNonNumericValue");
}

// Groups whose rows fit answer byte for byte up to the answer's own size,
// and fail with FileTooBig one byte under it, on one thread and on workers
// (the shards, and the shared set of distinct keys when the keys alone are
// the answer); far past the limit they fail while the groups are made.
TEST_F(GroupByTest, GroupRowsAnswerUpToTheLimit) {
  const std::string input = distinctPairs(620'000, false);  // past 10 MiB: workers
  static const char* const statements[] = {
      "SELECT k, v, count(*) FROM '{IN}' GROUP BY k, v",
      "SELECT k, v FROM '{IN}' GROUP BY k, v",
      "SELECT v, sum(n) AS s FROM '{IN}' GROUP BY v ORDER BY s DESC",
  };
  for (const char* sql : statements) {
    for (const uint64_t threads : {uint64_t{1}, uint64_t{8}}) {
      const std::string what = std::string(sql) + " on " + std::to_string(threads);
      testing::expectBoundAtAnswerSize(
          [&](uint64_t limit) {
            QueryOptions options;
            options.thread_count = threads;
            options.max_answer_bytes = limit;
            const std::string text = run(input, sql, options);
            testing::BoundedRun out;
            if (text.rfind("error: ", 0) == 0) {
              out.error = text == "error: FileTooBig" ? Error::FileTooBig : Error::InvalidQuery;
            } else {
              out.text = text;
            }
            return out;
          },
          what);
      QueryOptions small;
      small.thread_count = threads;
      small.max_answer_bytes = 64 << 10;
      EXPECT_EQ(run(input, sql, small), "error: FileTooBig") << what;
    }
  }
}

}  // namespace
}  // namespace tavix
