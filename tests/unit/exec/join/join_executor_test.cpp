// The join executor under the options the exported functions never set (no
// header row, strict mode, JSON lines, an omitted header, another
// delimiter), and the feed of its rows to an aggregating executor.
#include "exec/join/join.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "engine/output/result_writer.h"
#include "engine/output/text_buffer.h"
#include "exec/join/join_feed.h"

#include "platform/platform.h"
#include "sql/statement_parser.h"
#include "support/option_variants.h"
#include "support/scratch_dir.h"

namespace tavix {
namespace {

class JoinExecutorTest : public testing::ScratchDir {
 protected:
  void put(const std::string& name, const std::string& text) { fileWith(name, text); }

  // `sql` with {DIR} replaced by the fixture directory.
  std::string expand(std::string sql) const {
    for (size_t at = sql.find("{DIR}"); at != std::string::npos; at = sql.find("{DIR}"))
      sql.replace(at, 5, path(""));
    return sql;
  }

  // Runs the join and returns the output text, or "error: " and the
  // error's name.
  std::string run(const std::string& sql, const QueryOptions& options) {
    ParsedQuery query;
    if (parseQuery(expand(sql), query) != Error::ok) return "parse error";
    const std::string out_name = "out" + std::to_string(++runs_) + ".txt";
    const platform::File out = createFile(out_name);
    InputFile from;
    openInputFile(query.source, from);
    const Error e = runJoinQuery(query, from, ResultFile{out}, options);
    if (e != Error::ok) return "error: " + std::string(errorName(e));
    return readBack(out_name);
  }

  // Plans `sql` as a feed of `columns` and returns its header text and
  // its records as CSV lines, or "error: " and the error's name.
  std::string feed(const std::string& sql, const std::vector<FedColumn>& columns) {
    ParsedQuery query;
    if (parseQuery(expand(sql), query) != Error::ok) return "parse error";
    const QueryOptions options;
    InputFile from;
    openInputFile(query.source, from);
    JoinRecordFeed feed;
    Error e = feed.open(query, from, options);
    if (e == Error::ok) e = feed.feedColumns(columns);
    CollectingSink sink;
    if (e == Error::ok) e = feed.feedAll(sink);
    if (e != Error::ok) return "error: " + std::string(errorName(e));
    return std::string(feed.headerText()) + std::string(sink.text.view());
  }

  // Keeps each record as a CSV line.
  struct CollectingSink final : RecordSink {
    Error take(const FieldSlice* fields, size_t count) override {
      TAVIX_TRY(appendCsvRecord(text, std::span(fields, count), ','));
      return appendToTextBuffer(text, "\n");
    }
    TextBuffer text;
  };

  int runs_ = 0;
};

TEST_F(JoinExecutorTest, OptionsShapeTheAnswer) {
  put("a.csv", "1,Ann,x\n2,Bob,abc\n3,Cid,7\n");
  put("b.csv", "1,one\n3,three\n1,uno\n");
  const test::OptionVariants v;
  const std::string join = " FROM '{DIR}a.csv' a JOIN '{DIR}b.csv' b ON a.c1 = b.c1";
  static const struct {
    const char* what;
    const char* select;  // completes the statement with `join`
    const char* tail;
    const QueryOptions test::OptionVariants::*options;
    const char* expected;
  } cases[] = {
      // Both tables' first lines are data, named c1, c2, ... in each table.
      {"headerless star", "SELECT *", "", &test::OptionVariants::headerless,
       "c1,c2,c3,c1,c2\n1,Ann,x,1,one\n1,Ann,x,1,uno\n3,Cid,7,3,three\n"},
      {"generated names repeat in every table", "SELECT c1", "",
       &test::OptionVariants::headerless, "error: AmbiguousColumnReference"},
      {"qualified generated names", "SELECT b.c2, a.c2", "", &test::OptionVariants::headerless,
       "c2,c2\none,Ann\nuno,Ann\nthree,Cid\n"},
      // A field that is no number drops the row, whatever strict says.
      {"strict is not consulted", "SELECT a.c2", " WHERE a.c3 > 5", &test::OptionVariants::strict,
       "c2\nCid\n"},
      {"JSON lines", "SELECT a.c1, b.c2", " LIMIT 2", &test::OptionVariants::lines,
       "{\"c1\":1,\"c2\":\"one\"}\n{\"c1\":1,\"c2\":\"uno\"}\n"},
      {"omitted header", "SELECT b.c2", " ORDER BY b.c2", &test::OptionVariants::bare,
       "one\nthree\nuno\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(std::string(c.select) + join + c.tail, v.*(c.options)), c.expected) << c.what;

  put("s.csv", "id;name\n1;Ann\n2;Bob\n");
  put("t.csv", "id;note\n2;a;b\n1;c\n");
  EXPECT_EQ(run("SELECT s.name, t.note FROM '{DIR}s.csv' s JOIN '{DIR}t.csv' t ON s.id = t.id",
                v.semicolon),
            "name;note\nAnn;c\nBob;a\n");
}

TEST_F(JoinExecutorTest, FedColumnsAreTheGivenOnesAtLeastTwo) {
  put("a.csv", "id,City,pop\n1,Oslo,5\n2,Rome,\n");
  put("b.csv", "id,amount,note\n1,10,x\n1,11,y\n2,12,z\n");
  const std::string sql =
      "SELECT count(*) FROM '{DIR}a.csv' a JOIN '{DIR}b.csv' b ON a.id = b.id WHERE b.amount > 10 "
      "ORDER BY a.pop LIMIT 1";
  static const struct {
    std::vector<FedColumn> columns;
    const char* expected;
  } cases[] = {
      // The given columns in combined order under their names; WHERE
      // applies, the select list, ORDER BY and LIMIT do not.
      {{{4, "amount"}, {1, "city"}}, "city,amount\nOslo,11\nRome,12\n"},
      // Never fewer than two: the first columns not given make up the
      // count, under the empty name, so no record is one empty field.
      {{{2, "pop"}}, ",pop\n1,5\n2,\n"},
      {{}, ",\n1,Oslo\n2,Rome\n"},
      // A name the CSV writer quotes is quoted in the header text too.
      {{{0, "id"}, {3, "b.id"}, {5, "n,o"}}, "id,b.id,\"n,o\"\n1,1,y\n2,2,z\n"},
      // A column given twice is fed once, under its first name.
      {{{0, "a.id"}, {0, "id"}}, "a.id,\n1,Oslo\n2,Rome\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(sql, c.columns), c.expected) << c.expected;

  // More columns than the aggregating executors read cannot be fed.
  std::string wide = "k";
  std::vector<FedColumn> all;
  for (uint64_t i = 0; i < 3; ++i) all.push_back(FedColumn{i, "a" + std::to_string(i)});
  for (int i = 1; i < 300; ++i) {
    wide += ",w" + std::to_string(i);
    all.push_back(FedColumn{static_cast<uint64_t>(3 + i), "w" + std::to_string(i)});
  }
  put("wide.csv", wide + "\n1\n");
  EXPECT_EQ(feed("SELECT * FROM '{DIR}a.csv' a JOIN '{DIR}wide.csv' w ON a.id = w.k", all),
            "error: TooManyColumns");
}

}  // namespace
}  // namespace tavix
