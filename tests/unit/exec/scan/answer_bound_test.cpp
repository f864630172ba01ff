// The answer bound, through `max_answer_bytes`: an answer of exactly the
// bound is answered and one byte over it fails with FileTooBig, on every
// scan executor and output format, sorted or not; a sorted statement whose
// rows pass the bound still fails with the error of a failing record that
// comes after them, as its statement does without a bound; the OFFSET rows
// a sorted answer leaves out do not count. And the same bound on every
// executor the driver chooses, each statement run as a call runs it
// (`writeQueryAnswer`) over the input that takes it to its path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/query_driver.h"
#include "exec/plan/path_trace.h"
#include "exec/scan/scan_executors.h"
#include "sql/statement_parser.h"
#include "support/answer_bound.h"
#include "support/scratch_dir.h"
#include "support/stdin_swap.h"
#include "support/thread_sweep.h"

namespace tavix {
namespace {

using testing::BoundedRun;

using Executor = Error (*)(const ParsedQuery&, const InputFile&, const ResultFile&,
                           const QueryOptions&);

struct Way {
  const char* name;
  Executor executor;
  uint64_t threads;
};

// Every executor that reads a file, the parallel one at several thread
// counts (one thread included: its ranges are one).
std::vector<Way> everyWay() {
  std::vector<Way> ways = {{"streaming", runStreamingQuery, 1}, {"large file", runLargeFileQuery, 1}};
  for (uint64_t t : test::threadSweep({1, 3, 8}, {64}))
    ways.push_back({"parallel", runParallelScanQuery, t});
  return ways;
}

// Rows of a key of seven values, a number and a text, some quoted.
std::string table(int rows) {
  std::string s = "k,v,s\n";
  for (int i = 1; i <= rows; ++i) {
    s += std::to_string(i % 7) + "," + std::to_string((i * 37) % 1000) + ",";
    s += i % 9 == 0 ? "\"t, " + std::to_string(i) + "\"" : "t" + std::to_string(i);
    s += "\n";
  }
  return s;
}

// A record of 257 fields, which every executor refuses.
std::string wideRecord() {
  std::string s = "1,2";
  for (int i = 2; i < 257; ++i) s += ",x";
  return s + "\n";
}

class AnswerBoundTest : public testing::ScratchDir {
 protected:
  BoundedRun run(const Way& way, const std::string& input_name, const std::string& sql,
                 OutputFormat format, uint64_t limit) {
    const std::string out_name = "out" + std::to_string(serial_++) + ".txt";
    platform::File input;
    EXPECT_EQ(platform::openForReading(path(input_name), input), Error::ok);
    platform::FileCloser close_input(input);
    const platform::File output = createFile(out_name);
    ParsedQuery query;
    BoundedRun r;
    r.error = parseQuery(sql, query);
    if (r.error != Error::ok) return r;
    QueryOptions options;
    options.thread_count = way.threads;
    options.output_format = format;
    options.max_answer_bytes = limit;
    InputFile opened;
    borrowInputFile(input, opened);
    r.error = way.executor(query, opened, ResultFile{output}, options);
    r.text = readBack(out_name);
    return r;
  }

 private:
  int serial_ = 0;
};

TEST_F(AnswerBoundTest, AnAnswerOfTheBoundIsAnsweredAndOneByteMoreFails) {
  static const char* statements[] = {
      "SELECT * FROM t ORDER BY v",
      "SELECT k, s FROM t ORDER BY k DESC, v",
      "SELECT * FROM t ORDER BY v OFFSET 40",
      "SELECT DISTINCT k, v FROM t ORDER BY v",
      "SELECT upper(s) AS u, v FROM t ORDER BY v DESC",
      "SELECT s, v FROM t WHERE v > 100",
      "SELECT * FROM t ORDER BY s LIMIT 1500",
  };
  fileWith("t.csv", table(2000));
  for (const char* sql : statements) {
    std::string statement = sql;
    statement.replace(statement.find("FROM t"), 6, "FROM '" + path("t.csv") + "'");
    for (const Way& way : everyWay()) {
      for (OutputFormat format : {OutputFormat::csv, OutputFormat::json_array, OutputFormat::json_lines}) {
        const std::string what = std::string(sql) + " / " + way.name + " threads " +
                                 std::to_string(way.threads) + " format " +
                                 std::to_string(static_cast<int>(format));
        testing::expectBoundAtAnswerSize(
            [&](uint64_t limit) { return run(way, "t.csv", statement, format, limit); }, what);
      }
    }
  }
}

// Rows far past the bound, then a record that fails: the record's error,
// as without a bound; without that record, FileTooBig. The record of 257
// fields fails the statements that read a column past the 256th (the
// header names 300); the others take its first 256 fields and are
// FileTooBig as over the good file.
TEST_F(AnswerBoundTest, AFailingRecordAfterTheBoundStillFailsTheStatement) {
  static const struct {
    const char* sql;
    bool reads_past_field_limit;
  } statements[] = {
      {"SELECT * FROM t ORDER BY v", true},
      {"SELECT * FROM t ORDER BY v OFFSET 3", true},
      {"SELECT DISTINCT v, k, c300 FROM t ORDER BY k", true},
      {"SELECT v FROM t ORDER BY s DESC, k, c257", true},
      {"SELECT DISTINCT v, k FROM t ORDER BY k", false},
      {"SELECT v FROM t ORDER BY s DESC, k", false},
  };
  std::string rows = table(3000);
  std::string names = "k,v,s";
  for (int i = 4; i <= 300; ++i) names += ",c" + std::to_string(i);
  rows.replace(0, rows.find('\n'), names);
  fileWith("good.csv", rows);
  fileWith("bad.csv", rows + wideRecord());
  for (const auto& c : statements) {
    for (const Way& way : everyWay()) {
      for (const char* name : {"good.csv", "bad.csv"}) {
        std::string statement = c.sql;
        statement.replace(statement.find("FROM t"), 6, "FROM '" + path(name) + "'");
        const BoundedRun r = run(way, name, statement, OutputFormat::csv, 512);
        const bool fails = name == std::string("bad.csv") && c.reads_past_field_limit;
        EXPECT_EQ(r.error, fails ? Error::TooManyColumns : Error::FileTooBig)
            << c.sql << " over " << name << " / " << way.name << " threads " << way.threads;
        EXPECT_LE(r.text.size(), 512u) << c.sql;
      }
    }
  }
}

// The rows an OFFSET leaves out of a sorted answer are no part of it: an
// answer that fits the bound is answered however many rows come before it.
TEST_F(AnswerBoundTest, OffsetRowsDoNotCountTowardsTheBound) {
  fileWith("t.csv", table(3000));
  const std::string sql = "SELECT * FROM '" + path("t.csv") + "' ORDER BY v DESC OFFSET 2900";
  for (OutputFormat format : {OutputFormat::csv, OutputFormat::json_array}) {
    const BoundedRun expected = run(everyWay()[0], "t.csv", sql, format, kMaxResultBytes);
    ASSERT_EQ(expected.error, Error::ok);
    for (const Way& way : everyWay()) {
      const BoundedRun r = run(way, "t.csv", sql, format, expected.text.size());
      EXPECT_EQ(r.error, Error::ok) << way.name << " threads " << way.threads;
      EXPECT_EQ(r.text, expected.text) << way.name << " threads " << way.threads;
    }
  }
}

// Every executor, on one thread and on workers, stops at the answer's bound
// and answers in full at it: the scans of a small file, a large one and
// one read by workers (unsorted, sorted, computed, distinct), standard input
// read as it comes and spooled (sorted, aggregated, grouped, distinct), the
// whole-table aggregate and count(*), the grouping (its rows rendered on
// one thread or on workers, or kept in a heap for ORDER BY and LIMIT) and
// DISTINCT, every join (plain, on workers, sorted, distinct, computed) and
// the join feeding a grouping or an aggregate. Each statement asserts the
// path that answered it, so that a change of the plan cannot leave an
// executor untested.
class EveryExecutorBound : public testing::ScratchDir {
 protected:
  // The small table and standard input: 300 rows of a key of seven values,
  // a number and a text, some quoted.
  static std::string smallTable() { return table(300); }

  // Past the parallel threshold (10 MiB): the same columns, v a number
  // below 1000.
  static std::string bigTable() {
    std::string s = "k,v,s\n";
    s.reserve(size_t{11} << 20);
    for (int i = 1; s.size() <= (size_t{10} << 20) + 4096; ++i)
      s += "k" + std::to_string(i % 7) + "," + std::to_string(i % 1000) + ",t" +
           std::to_string(i) + "\n";
    return s;
  }

  void SetUp() override {
    testing::ScratchDir::SetUp();
    fileWith("small.csv", smallTable());
    fileWith("big.csv", bigTable());
    std::string dim = "k,w\n";
    for (int i = 0; i < 7; ++i) dim += "k" + std::to_string(i) + ",w" + std::to_string(i) + "\n";
    fileWith("dim.csv", dim);
  }

  // Runs `sql` ({S}, {B} and {D} stand for the small, big and dimension
  // tables; standard input is the small table) through the driver with
  // `threads` workers allowed and the answer bounded at `limit`; the path
  // trace of the run is left in `trace`.
  BoundedRun run(const std::string& sql, uint64_t threads, OutputFormat format, uint64_t limit,
                 PathTrace& trace) {
    std::string statement = sql;
    for (const auto& [mark, name] : {std::pair<std::string, std::string>{"{S}", "small.csv"},
                                     {"{B}", "big.csv"},
                                     {"{D}", "dim.csv"}}) {
      for (size_t at; (at = statement.find(mark)) != std::string::npos;)
        statement.replace(at, mark.size(), "'" + path(name) + "'");
    }
    const std::string out_name = "out" + std::to_string(serial_++) + ".txt";
    const platform::File output = createFile(out_name);
    QueryOptions options;
    options.thread_count = threads;
    options.output_format = format;
    options.max_answer_bytes = limit;
    options.trace = &trace;
    BoundedRun r;
    {
      test::StdinSwap input;
      EXPECT_TRUE(input.from(path("small.csv")));
      r.error = writeQueryAnswer(statement, options, ResultFile{output});
    }
    r.text = readBack(out_name);
    return r;
  }

 private:
  int serial_ = 0;
};

TEST_F(EveryExecutorBound, EachStopsAtTheBoundAndAnswersWithinIt) {
  static const struct {
    const char* sql;
    uint64_t threads;
    PathStep step;      // a step the run takes
    bool csv_path_only;  // JSON answers on another path (a join on one thread)
  } statements[] = {
      {"SELECT k, v, s FROM {S} WHERE v < 50", 1, PathStep::scan_streaming, false},
      {"SELECT DISTINCT upper(k) AS u, substr(s, 1, 2) AS p FROM {S}", 1, PathStep::scan_streaming,
       false},
      {"SELECT k, v, s FROM {B} WHERE v = 7", 1, PathStep::scan_large_file, false},
      {"SELECT k, v, s FROM {B} WHERE v = 7", 8, PathStep::scan_parallel, false},
      {"SELECT k, v, s FROM {B} WHERE v = 7 ORDER BY s DESC", 8, PathStep::scan_parallel, false},
      {"SELECT DISTINCT upper(k) AS u FROM {B}", 8, PathStep::scan_parallel, false},
      {"SELECT upper(k) AS u, v FROM {B} WHERE v = 7", 8, PathStep::scan_parallel_expr, false},
      {"SELECT k, v FROM stdin WHERE v < 50", 1, PathStep::scan_stdin, false},
      {"SELECT k, v FROM stdin WHERE v < 50 ORDER BY v DESC", 1, PathStep::stdin_spool, false},
      {"SELECT count(*), sum(v), group_concat(k) FROM stdin", 1, PathStep::stdin_spool, false},
      {"SELECT k, count(*), sum(v) FROM stdin GROUP BY k", 1, PathStep::stdin_spool, false},
      {"SELECT DISTINCT k FROM stdin", 1, PathStep::stdin_spool, false},
      {"SELECT count(*), sum(v), min(s), group_concat(k) FROM {S}", 1,
       PathStep::aggregate_one_thread, false},
      {"SELECT count(*), sum(v), max(s), avg(v) FROM {B}", 8, PathStep::aggregate_parallel, false},
      {"SELECT count(*) FROM {S}", 1, PathStep::aggregate_count_one_thread, false},
      {"SELECT count(*) FROM {B}", 8, PathStep::aggregate_count_parallel, false},
      {"SELECT k, count(*), sum(v) FROM {S} GROUP BY k", 1, PathStep::group_one_thread, false},
      {"SELECT k, count(*), sum(v) FROM {B} GROUP BY k", 8, PathStep::group_parallel, false},
      {"SELECT v, count(*) FROM {B} GROUP BY v ORDER BY v DESC LIMIT 40", 8,
       PathStep::group_top_rows, false},
      {"SELECT s, count(*) FROM {B} WHERE v < 40 GROUP BY s", 8, PathStep::group_render_parallel,
       false},
      {"SELECT s, count(*) FROM {B} WHERE v < 40 GROUP BY s HAVING count(*) > 0 ORDER BY s DESC", 8,
       PathStep::group_render_parallel_offer, false},
      {"SELECT DISTINCT k, v FROM {S} WHERE v < 90", 1, PathStep::group_one_thread, false},
      {"SELECT DISTINCT k FROM {B}", 8, PathStep::group_distinct_keys, false},
      {"SELECT a.k, a.v, d.w FROM {S} a JOIN {D} d ON a.k = d.k WHERE a.v < 50", 1,
       PathStep::join_one_thread, false},
      {"SELECT a.k, a.v, d.w FROM {B} a JOIN {D} d ON a.k = d.k WHERE a.v = 7", 8,
       PathStep::join_parallel, true},
      {"SELECT upper(d.w) AS w, a.v FROM {B} a JOIN {D} d ON a.k = d.k WHERE a.v = 7", 8,
       PathStep::join_parallel, true},
      {"SELECT a.s, d.w FROM {B} a JOIN {D} d ON a.k = d.k WHERE a.v = 7 ORDER BY a.s", 8,
       PathStep::join_one_thread, false},
      {"SELECT DISTINCT d.w, a.v FROM {S} a JOIN {D} d ON a.k = d.k WHERE a.v < 90", 1,
       PathStep::join_one_thread, false},
      {"SELECT d.w, count(*), sum(a.v) FROM {S} a JOIN {D} d ON a.k = d.k GROUP BY d.w", 1,
       PathStep::join_feed, false},
      {"SELECT d.w, count(*), sum(a.v) FROM {B} a JOIN {D} d ON a.k = d.k GROUP BY d.w", 8,
       PathStep::group_parallel, false},
      {"SELECT count(*), sum(a.v), group_concat(d.w) FROM {S} a JOIN {D} d ON a.k = d.k", 1,
       PathStep::join_feed, false},
      {"SELECT count(*), sum(a.v), max(d.w) FROM {B} a JOIN {D} d ON a.k = d.k", 8,
       PathStep::aggregate_parallel, false},
  };
  for (const auto& c : statements) {
    for (OutputFormat format : {OutputFormat::csv, OutputFormat::json_array}) {
      const std::string what = std::string(c.sql) + " / threads " + std::to_string(c.threads) +
                               " format " + std::to_string(static_cast<int>(format));
      PathTrace trace;
      testing::expectBoundAtAnswerSize(
          [&](uint64_t limit) {
            BoundedRun r = run(c.sql, c.threads, format, limit, trace);
            if (limit == kMaxResultBytes && (format == OutputFormat::csv || !c.csv_path_only)) {
              EXPECT_TRUE(trace.has(c.step)) << what << ": took " << trace.text();
            }
            return r;
          },
          what);
    }
  }
}

}  // namespace
}  // namespace tavix
