// Statements far longer than anyone types, through the exported functions:
// parsing and planning must take time in proportion to the statement. Each
// case here took minutes (or did not finish) while a step read the rest of
// the statement, or every name known so far, once per join, per leaf or per
// ORDER BY key; now each answers in seconds at most, far inside the test's
// time limit. Nothing reads a clock: the limit is the check, and for the
// joins on the FROM table a bound on the user CPU time of each statement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/traced_query.h"
#include "platform/platform.h"
#include "tavix.h"
#include "support/cpu_time_limit.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kJoins = 100000;

class LongStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tavix::testing::systemTempDir() / ("tavix_long_statements_" + std::to_string(getpid()));
    fs::create_directories(root_ / "temp");
    setenv("TEMP", (root_ / "temp").c_str(), 1);
    // Tables are named relative to the directory, so that 100,000 of them
    // stay a few bytes each.
    previous_ = fs::current_path();
    fs::current_path(root_);
    std::ofstream("t.csv") << "k,v\n1,a\n2,b\n";
    std::ofstream("f.csv") << "k,name,n\n1,x,10\n2,y,20\n3,z,30\n";
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(root_);
  }

  // `head`, then `count` joins of t.csv chained on k from the table aliased
  // t0, then `tail`. The last join's ON names `last_key` on its right side.
  static std::string chain(const std::string& head, int count, const std::string& tail,
                           const std::string& last_key = "k") {
    std::string sql = head;
    for (int i = 1; i <= count; ++i) {
      const std::string left = "t" + std::to_string(i - 1);
      const std::string right = "t" + std::to_string(i);
      sql += (i % 2 ? " JOIN 't.csv' " : " INNER JOIN 't.csv' ") + right + " ON " + left + ".k = " +
             right + "." + (i == count ? last_key : "k");
    }
    return sql + tail;
  }

  // `head`, then `count` joins of t.csv aliased j1, j2, ..., each on the key
  // of the FROM table aliased a, the ON written either way round, then
  // `tail`.
  static std::string star(const std::string& head, int count, const std::string& tail) {
    std::string sql = head;
    for (int i = 1; i <= count; ++i) {
      const std::string j = "j" + std::to_string(i);
      sql += (i % 2 ? " JOIN 't.csv' " : " INNER JOIN 't.csv' ") + j + " ON " +
             (i % 3 ? "a.k = " + j + ".k" : j + ".k = a.k");
    }
    return sql + tail;
  }

  // The CSV answer of `sql`; the path it took in `path` when asked.
  static std::string csv(const std::string& sql, std::string* path = nullptr) {
    char* out = nullptr;
    tavix::PathTrace trace;
    const int rc = tavix::queryTraced(sql.c_str(), &out, tavix::OutputFormat::csv, &trace);
    if (path != nullptr) *path = trace.text();
    if (rc == 2) return "<rc 2>";
    std::string text = out;
    tavix_free(out);
    return text;
  }

  bool tempIsEmpty() const { return fs::is_empty(root_ / "temp"); }

  fs::path root_;
  fs::path previous_;
};

// Besides the chain, the statements name every table: a WHERE leaf, a
// computed select item, a HAVING leaf for each. Those texts were searched
// for every table's alias at every name.
TEST_F(LongStatements, HundredThousandJoinsAnswerInEveryJoinForm) {
  std::string leaves;
  std::string items;
  std::string having;
  std::string labels;
  std::string high_row;
  std::string low_row;
  for (int i = 0; i <= kJoins; ++i) {
    const std::string t = "t" + std::to_string(i);
    leaves += (i ? " AND " : "") + t + ".k > 0";
    items += (i ? ", upper(" : "upper(") + t + ".v)";
    having += (i ? " AND " : "") + std::string("count(*) > -") + std::to_string(i);
    labels += i ? ",upper(v)" : "upper(v)";
    high_row += i ? ",B" : "B";
    low_row += i ? ",A" : "A";
  }
  const std::string computed = labels + "\n" + high_row + "\n" + low_row + "\n";
  static const struct {
    const char* what;
    std::string sql;
    std::string expected;
  } cases[] = {
      {"a computed item per table",
       chain("SELECT " + items + " FROM 't.csv' t0", kJoins, " ORDER BY t0.v DESC"), computed},
      {"a WHERE leaf per table", chain("SELECT t0.v FROM 't.csv' t0", kJoins, " WHERE " + leaves),
       "v\na\nb\n"},
      {"whole-table aggregates", chain("SELECT count(*), sum(n) FROM 'f.csv' t0", kJoins, ""),
       "count(*),sum(n)\n2,30\n"},
      {"groups with a HAVING leaf per table",
       chain("SELECT name, count(*) FROM 'f.csv' t0", kJoins,
             " GROUP BY name HAVING " + having + " ORDER BY name DESC"),
       "name,count(*)\ny,1\nx,1\n"},
      {"the last ON names no column",
       chain("SELECT t0.v FROM 't.csv' t0", kJoins, "", "missing"), "error: JoinColumnNotFound"},
      {"a faulty clause after the joins", chain("SELECT t0.v FROM 't.csv' t0", kJoins, " LIMIT x"),
       "error: InvalidCharacter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv(c.sql), c.expected) << c.what;
    EXPECT_TRUE(tempIsEmpty()) << c.what;
  }
}

// Fault: 200,000 joins each on the FROM table's key took 50 s where they
// had taken 3: settling which records are read whole looked for the table
// of every column read by a walk over the tables. The bound on the user CPU
// time of each statement is far above what work in proportion to the
// statement costs (a second or two) and far below what its square costs,
// so the test fails if any step on the way (parse, aliases, plan, probe,
// the feed's names) goes square again; the time spent opening 200,000
// tables in the kernel does not count.
TEST_F(LongStatements, TwoHundredThousandJoinsOnTheFromTableCostWorkInProportion) {
  constexpr int kStarJoins = 200000;
  constexpr double kUserCpuLimit = 10;  // seconds, optimised build
  static const struct {
    const char* head;
    const char* tail;
    const char* expected;
  } cases[] = {
      {"SELECT count(*) FROM 'f.csv' a", "", "count(*)\n2\n"},
      {"SELECT a.name, j200000.v FROM 'f.csv' a", " WHERE a.n > 0 ORDER BY a.name DESC",
       "name,v\ny,b\nx,a\n"},
  };
  for (const auto& c : cases) {
    const std::string sql = star(c.head, kStarJoins, c.tail);
    const tavix::test::UserCpuMeter cpu;
    EXPECT_EQ(csv(sql), c.expected) << c.head;
    EXPECT_LT(cpu.seconds(), kUserCpuLimit * tavix::test::kBuildSlowdown) << c.head;
    EXPECT_TRUE(tempIsEmpty()) << c.head;
  }
}

// The worker threads of a join over a FROM file of 8 MiB and more (a plain
// join, and one feeding GROUP BY) extend each row through all 100,000
// joins. They used to do it by one level of recursion per join, which
// overflowed a worker's stack (and, under the sanitizers, the call's own).
// The FROM rows are padding whose key joins nothing, and two rows that
// join.
TEST_F(LongStatements, HundredThousandJoinsOnWorkerThreads) {
  {
    std::ofstream big("big.csv");
    big << "k,w\n1,first\n";
    const std::string padding = "0,padding row that joins nothing\n";
    for (size_t bytes = 0; bytes < (size_t{9} << 20); bytes += padding.size()) big << padding;
    big << "2,last\n";
  }
  static const struct {
    const char* head;
    const char* tail;
    const char* expected;
    const char* path;  // when the library counts two CPUs or more
  } cases[] = {
      {"SELECT t0.w FROM 'big.csv' t0", "", "w\nfirst\nlast\n", "join.parallel"},
      {"SELECT w, count(*) FROM 'big.csv' t0", " GROUP BY w ORDER BY w",
       "w,count(*)\nfirst,1\nlast,1\n", "join.feed group.parallel"},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(csv(chain(c.head, kJoins, c.tail), &path), c.expected) << c.head;
    if (tavix::platform::processorCount() >= 2) {
      EXPECT_EQ(path, c.path) << c.head;
    }
    EXPECT_TRUE(tempIsEmpty()) << c.head;
  }
}

// 100,000 ORDER BY keys, each naming one of 100,000 aliased items, over the
// scan and over groups: every key used to be compared with every label.
TEST_F(LongStatements, HundredThousandOrderByKeysOverAsManyItems) {
  constexpr int kItems = 100000;
  std::string items;
  std::string keys;
  std::string labels;
  std::string row1;
  std::string row2;
  for (int i = 0; i < kItems; ++i) {
    const std::string sep = i ? ", " : "";
    items += sep + "k AS x" + std::to_string(i);
    keys += sep + "x" + std::to_string(kItems - 1 - i) + (i % 2 ? " DESC" : "");
    labels += (i ? "," : "") + std::string("x") + std::to_string(i);
    row1 += i ? ",1" : "1";
    row2 += i ? ",2" : "2";
  }
  EXPECT_EQ(csv("SELECT " + items + " FROM 't.csv' ORDER BY " + keys),
            labels + "\n" + row1 + "\n" + row2 + "\n");
  EXPECT_EQ(csv("SELECT " + items + ", count(*) FROM 't.csv' GROUP BY k ORDER BY " + keys),
            labels + ",count(*)\n" + row1 + ",1\n" + row2 + ",1\n");
  EXPECT_TRUE(tempIsEmpty());
}

}  // namespace
