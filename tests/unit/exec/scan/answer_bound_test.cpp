// The answer bound on the scan executors, through `max_answer_bytes`: an
// answer of exactly the bound is answered and one byte over it fails with
// FileTooBig, on every executor and output format, sorted or not; a sorted
// statement whose rows pass the bound still fails with the error of a
// failing record that comes after them, as its statement does without a
// bound; the OFFSET rows a sorted answer leaves out do not count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/scan/scan_executors.h"
#include "sql/statement_parser.h"
#include "support/answer_bound.h"
#include "support/scratch_dir.h"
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

}  // namespace
}  // namespace tavix
