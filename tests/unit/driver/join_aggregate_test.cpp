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

// The fed names of a join of t (FROM), tt and u, whose names id and
// city (ID and City in u) both tables bear.
class FedNamesTest : public testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    fileWith("t.csv", "id,city,Name,x,a,_x,x_1\n1,Oslo,Ann,1,2,3,4\n");
    fileWith("tt.csv", "k,q\n1,z\n");
    fileWith("u.csv", "ID,City,price,b,c,y\n1,Rome,5,6,7,8\n");
  }

  // Plans the join of `from` (the FROM reference, alias included) with tt
  // and u, for a feed, into `feed`.
  void plan(const std::string& from, JoinRecordFeed& feed) {
    const std::string sql = "SELECT * FROM " + from + " JOIN '" + path("tt.csv") +
                            "' tt ON id = tt.k JOIN '" + path("u.csv") + "' u ON tt.k = u.ID";
    ASSERT_EQ(parseQuery(sql, query_), Error::ok);
    openInputFile(query_.source, from_);
    ASSERT_EQ(feed.open(query_, from_, options_), Error::ok);
  }

  ParsedQuery query_;
  InputFile from_;
  QueryOptions options_;
};

TEST_F(FedNamesTest, QualifiersGoWhereTheNameIsOneColumns) {
  JoinRecordFeed feed;
  plan("'" + path("t.csv") + "' t", feed);
  const std::string long_name(300, 'c');
  static const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"t.Name", "Name"},  // the identifier keeps its case
      {"sum(t.x)", "sum(x)"},
      {"sum(u.price) AS total", "sum(price) AS total"},
      {"concat(t.a, u.b)", "concat(a, b)"},
      {"tt.q", "q"},  // aliases are tried in turn
      {"T.City", "T.City"},  // city is a name of t and of u: the qualifier stays
      {"t.id", "t.id"},
      {"upper(u.ID)", "upper(u.ID)"},
      {"t.nosuch", "t.nosuch"},  // no column: left for the executor to refuse
      {"t." + long_name, "t." + long_name},
      {"count(*)", "count(*)"},
      {"id", "id"},         // an unqualified name is never rewritten
      {"at.x", "at.x"},     // t is no identifier start here
      {"t.1x", "t.1x"},     // a digit starts no identifier
      {"t._x", "_x"},
      {"t.", "t."},
      {"t.x_1 + u.y", "x_1 + y"},
      {"0.5", "0.5"},
      {"", ""},
      // Literals are copied as written, doubled quotes included.
      {"'t.x'", "'t.x'"},
      {"concat(t.a, 'it''s t.b', u.c)", "concat(a, 'it''s t.b', c)"},
      {"t.a = 'u.id'", "a = 'u.id'"},
  };
  for (const auto& c : cases) {
    FedNames names(feed.plan());
    std::string text = c.text;
    ASSERT_EQ(names.rewrite(text), Error::ok) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

TEST_F(FedNamesTest, FeedsWhatTheTextsName) {
  JoinRecordFeed feed;
  plan("'" + path("t.csv") + "' t", feed);
  static const struct {
    std::vector<std::string> texts;
    const char* fed;  // combined index and name of each fed column
    bool shared_name;    // some text names a shared name unqualified
  } cases[] = {
      // Columns of a name borne once, qualified or not, by their header
      // names, case kept, which the executor finds and labels as a file's.
      {{"t.Name", "price"}, "2:Name 11:price ", false},
      // Columns of a shared name by alias "." header name, however the
      // statement writes them; t.city and u.city are two columns.
      {{"T.City", "u.city", "upper(U.id)"}, "1:t.city 10:u.City 9:u.ID ", false},
      // An unqualified shared name feeds nothing and is noted.
      {{"city", "count(*)"}, "", true},
      {{"sum(t.x) + id"}, "3:x ", true},
      // Qualified, in a literal, a function name, or no column: not noted.
      {{"t.id", "'id'", "q"}, "0:t.id 8:q ", false},
      {{"city(x)"}, "3:x ", false},
      {{"t.nosuch"}, "", false},
  };
  for (const auto& c : cases) {
    FedNames names(feed.plan());
    for (std::string text : c.texts) ASSERT_EQ(names.rewrite(text), Error::ok) << text;
    std::string fed;
    for (const FedColumn& column : names.columns())
      fed += std::to_string(column.column) + ":" + column.name + " ";
    EXPECT_EQ(fed, c.fed) << c.texts.front();
    EXPECT_EQ(names.namesSharedName(), c.shared_name) << c.texts.front();
  }
}

// A table without an alias puts an empty alias into the list; it must not
// swallow a dot that stands at an identifier start.
TEST_F(FedNamesTest, EmptyAliasMatchesNothing) {
  JoinRecordFeed feed;
  plan("'" + path("t.csv") + "'", feed);
  for (const std::string text : {"sum(.x)", ".x", "a + .y", "u.b + .c"}) {
    FedNames names(feed.plan());
    std::string out = text;
    ASSERT_EQ(names.rewrite(out), Error::ok) << text;
    EXPECT_EQ(out, text == "u.b + .c" ? "b + .c" : text) << text;
  }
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
