#include "driver/join_aggregate.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/query_driver.h"
#include "engine/output/answer_budget.h"
#include "exec/join/join_feed.h"
#include "sql/statement_parser.h"
#include "support/answer_bound.h"
#include "support/scratch_dir.h"

namespace tavix {
namespace {

// The fed columns of a join of t (FROM), tt and u, whose names id and
// city (ID and City in u) both tables bear.
class FedColumnsTest : public testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    fileWith("t.csv", "id,city,Name,x,a,_x,x_1\n1,Oslo,Ann,1,2,3,4\n");
    fileWith("tt.csv", "k,q\n1,z\n");
    fileWith("u.csv", "ID,City,price,b,c,y,Preis \xe2\x82\xac\n1,Rome,5,6,7,8,9\n");
  }

  // Each fed column of "SELECT <select> FROM t JOIN tt JOIN u <rest>" as
  // "combined index:label ".
  std::string fed(const std::string& select, const std::string& rest = "") {
    const std::string sql = "SELECT " + select + " FROM '" + path("t.csv") + "' t JOIN '" +
                            path("tt.csv") + "' tt ON id = tt.k JOIN '" + path("u.csv") +
                            "' u ON tt.k = u.ID " + rest;
    ParsedQuery query;
    EXPECT_EQ(parseQuery(sql, query), Error::ok) << sql;
    InputFile from;
    openInputFile(query.source, from);
    JoinRecordFeed feed;
    EXPECT_EQ(feed.open(query, from, QueryOptions{}), Error::ok) << sql;
    std::string out;
    for (const FedColumn& column : fedColumnsOf(query, feed.plan()))
      out += std::to_string(column.column) + ":" + column.name + " ";
    return out;
  }
};

TEST_F(FedColumnsTest, EachNamedColumnOnceInStatementOrder) {
  static const struct {
    const char* select;
    const char* rest;
    const char* fed;
  } cases[] = {
      // Columns of a name borne once, qualified or not, labelled by their
      // header names, case kept.
      {"t.Name, sum(price)", "", "2:Name 11:price "},
      {"sum(t.x) + count(u.b), max(x)", "", "3:x 12:b "},
      // A name two tables bear, qualified: each table's own column.
      {"T.City, count(u.city), max(upper(U.id))", "", "1:city 10:City 9:ID "},
      // Unqualified it finds no column: the executor refuses it.
      {"city, count(*)", "", ""},
      // Literals, function names and names of no column feed nothing.
      {"'t.id', count(*)", "", ""},
      {"t.nosuch, count(*)", "", ""},
      // GROUP BY, HAVING and ORDER BY name columns too; WHERE does not.
      {"count(*)", "WHERE t.a > 1 GROUP BY q HAVING max(t._x) > 0 ORDER BY sum(u.c)",
       "8:q 5:_x 13:c "},
      // A name of any bytes, qualified.
      {"sum(u.\"Preis \xe2\x82\xac\")", "", "15:Preis \xe2\x82\xac "},
      {"sum(u.Preis \xe2\x82\xac)", "", "15:Preis \xe2\x82\xac "},
  };
  for (const auto& c : cases) EXPECT_EQ(fed(c.select, c.rest), c.fed) << c.select << " " << c.rest;
}

// Without TEMP a joined statement with aggregates leaves the current
// directory as it was, whether it succeeded or not.
TEST(JoinFeedingAggregates, WithoutTempTheCurrentDirectoryIsLeftClean) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "tavix_join_feed_cwd_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "t.csv") << "id,city\n1,Oslo\n2,Rome\n";
  std::ofstream(dir / "u.csv") << "tid,note\n1,a\n2,b\n1,c\n";
  const fs::path previous = fs::current_path();
  const char* temp = std::getenv("TEMP");
  const std::string saved_temp = temp != nullptr ? temp : "";
  unsetenv("TEMP");
  fs::current_path(dir);

  static const struct {
    const char* sql;
    Error error;
  } cases[] = {
      {"SELECT t.city FROM 't.csv' t JOIN 'u.csv' u ON t.id = u.tid GROUP BY t.city", Error::ok},
      {"SELECT t.nosuch FROM 't.csv' t JOIN 'u.csv' u ON t.id = u.tid GROUP BY t.nosuch",
       Error::ColumnNotFound},
  };
  for (const auto& c : cases) {
    ReturnedText text;
    EXPECT_EQ(runQuery(c.sql, OutputFormat::csv, text), c.error) << c.sql;
    if (text.text != nullptr) freeReturnedText(text.text);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"t.csv", "u.csv"})) << c.sql;
  }

  fs::current_path(previous);
  if (temp != nullptr) setenv("TEMP", saved_temp.c_str(), 1);
  fs::remove_all(dir);
}

// A join feeding a grouping whose every group is a row: rows of one key in
// the FROM table, each joined with every row of that key in the other, make
// a group per pair. The groups' rows are counted against the answer limit as
// the groups are made, on one thread and on workers over the FROM ranges.
class JoinFeedBound : public testing::ScratchDir {
 protected:
  // `from_bytes` of rows "1,<i>" and `joined` rows "1,w<j>".
  void makeTables(uint64_t from_bytes, int joined) {
    std::string from = "k,v\n";
    for (uint64_t i = 1; from.size() < from_bytes; ++i) from += "1," + std::to_string(i) + "\n";
    std::string dim = "k,w\n";
    for (int j = 1; j <= joined; ++j) dim += "1,w" + std::to_string(j) + "\n";
    fileWith("m.csv", from);
    fileWith("d.csv", dim);
  }

  testing::BoundedRun run(const std::string& select, uint64_t threads, uint64_t limit) {
    const std::string sql = select + " FROM '" + path("m.csv") + "' m JOIN '" + path("d.csv") +
                            "' d ON m.k = d.k GROUP BY m.v, d.w";
    ParsedQuery query;
    EXPECT_EQ(parseQuery(sql, query), Error::ok) << sql;
    const std::string out_name = "out" + std::to_string(++runs_) + ".csv";
    const platform::File out = createFile(out_name);
    QueryOptions options;
    options.thread_count = threads;
    options.max_answer_bytes = limit;
    testing::BoundedRun result;
    InputFile from;
    openInputFile(query.source, from);
    result.error = runJoinFeedingAggregates(query, from, ResultFile{out}, options);
    result.text = readBack(out_name);
    return result;
  }

  int runs_ = 0;
};

TEST_F(JoinFeedBound, GroupsOfAManyToManyJoinAnswerUpToTheLimit) {
  static const char* const selects[] = {"SELECT m.v, d.w, count(*)", "SELECT d.w, m.v"};
  const struct {
    const char* what;
    uint64_t from_bytes;
    int joined;
    uint64_t threads;
  } inputs[] = {
      {"one thread", 30'000, 40, 1},
      {"workers", (uint64_t{8} << 20) + 4096, 1, 8},
  };
  for (const auto& input : inputs) {
    makeTables(input.from_bytes, input.joined);
    for (const char* select : selects) {
      testing::expectBoundAtAnswerSize(
          [&](uint64_t limit) { return run(select, input.threads, limit); },
          std::string(input.what) + ": " + select);
    }
  }
}

// 100 joined rows per FROM row: 100 M groups over 9 MiB, far more than an
// answer holds, fail while the first of them are made.
TEST_F(JoinFeedBound, GroupsFarPastTheLimitFailAsTheyAreMade) {
  makeTables(uint64_t{9} << 20, 100);
  for (const uint64_t threads : {uint64_t{1}, uint64_t{8}}) {
    const testing::BoundedRun out = run("SELECT m.v, d.w, count(*)", threads, uint64_t{1} << 20);
    EXPECT_EQ(out.error, Error::FileTooBig) << threads;
    EXPECT_LE(out.text.size(), uint64_t{1} << 20) << threads;
  }
}

}  // namespace
}  // namespace tavix
