// The join over a FROM file of 8 MiB and more, probed by worker threads:
// at every thread count it answers exactly as one thread does, wherever the
// cuts between the workers' ranges fall (inside quoted fields holding line
// ends, before a last record without a line end), whatever the header
// record holds, and it fails as one thread fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "exec/join/join.h"
#include "exec/join/parallel_join.h"
#include "platform/platform.h"
#include "sql/statement_parser.h"
#include "support/answer_bound.h"
#include "support/scratch_dir.h"
#include "support/thread_sweep.h"

namespace tavix {
namespace {

using testing::visibleBytes;

const std::vector<uint64_t> kThreadCounts = test::threadSweep({2, 8, 17}, {3, 64, 1024, 5000});

struct Outcome {
  Error error = Error::ok;
  std::string text;
  std::string path;  // the steps of the run's path trace
};

class ParallelJoinTest : public testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    fileWith("dim.csv", "cat,label\na,Alpha\nb,Beta\n,Blank\na,Again\n");
  }

  // Puts `from` into a new FROM file and returns its name.
  std::string fromFile(const std::string& from) {
    const std::string name = "from" + std::to_string(serial_++) + ".csv";
    fileWith(name, from);
    return name;
  }

  // Runs `sql` ({F} the FROM file `from_name`, {D} the dimension table) as
  // a join, in `format`
  // with the answer bound `limit`.
  Outcome runOn(const std::string& from_name, std::string sql, uint64_t threads,
                uint64_t limit = kMaxResultBytes,
                OutputFormat format = OutputFormat::csv) {
    const std::string out_name = "out" + std::to_string(serial_++) + ".txt";
    for (size_t at = sql.find("{F}"); at != std::string::npos; at = sql.find("{F}"))
      sql.replace(at, 3, path(from_name));
    for (size_t at = sql.find("{D}"); at != std::string::npos; at = sql.find("{D}"))
      sql.replace(at, 3, path("dim.csv"));
    ParsedQuery query;
    Outcome o;
    o.error = parseQuery(sql, query);
    if (o.error != Error::ok) return o;
    QueryOptions options;
    options.thread_count = threads;
    PathTrace trace;
    options.trace = &trace;
    options.max_answer_bytes = limit;
    options.output_format = format;
    const platform::File out = createFile(out_name);
    InputFile from;
    openInputFile(query.source, from);
    o.error = runJoinQuery(query, from, ResultFile{out}, options);
    o.path = trace.text();
    o.text = readBack(out_name);
    std::filesystem::remove(path(out_name));
    return o;
  }

  Outcome run(const std::string& from, const std::string& sql, uint64_t threads) {
    const std::string name = fromFile(from);
    Outcome o = runOn(name, sql, threads);
    std::filesystem::remove(path(name));
    return o;
  }

  // Every thread count answers `sql` over `from` as one thread does.
  void expectSameAnswers(const std::string& from, const std::string& sql, const char* what) {
    ASSERT_GE(from.size(), kParallelJoinMinBytes) << what;
    const std::string name = fromFile(from);
    const Outcome one = runOn(name, sql, 1);
    ASSERT_EQ(one.error, Error::ok) << what;
    EXPECT_EQ(one.path, "join.one_thread") << what;
    for (uint64_t threads : kThreadCounts) {
      const Outcome many = runOn(name, sql, threads);
      EXPECT_EQ(many.error, Error::ok) << what << ", threads " << threads;
      EXPECT_EQ(many.path, "join.parallel") << what << ", threads " << threads;
      EXPECT_TRUE(many.text == one.text) << what << ", threads " << threads << ": "
                                         << many.text.size() << " bytes, " << one.text.size()
                                         << " from one thread";
    }
    std::filesystem::remove(path(name));
  }

 private:
  int serial_ = 0;
};

// Rows "id,cat,note" until the body holds `bytes`: cats a, b, c and the
// empty key in turn; every `quoted_every`-th note a quoted field whose line
// ends are followed by text that reads like records ("9,a,fake"), so cuts at
// line ends often fall inside a record; some rows end in CRLF, some hold
// doubled quotes, some lack their key field.
//
// The answer bound (`max_answer_bytes`): an answer of exactly the bound is
// answered and one byte more fails with FileTooBig, having written no more
// than the bound into the result file, at every thread count and wherever
// the cuts fall (a wrong cut may make rows that are no rows of the answer:
// they must not make it fail); a failing record after rows past the bound
// still fails the statement with its own error.
std::string fromRows(const std::string& header, uint64_t bytes, int quoted_every) {
  std::string s = header;
  s.reserve(bytes + 256);
  for (uint64_t i = 1; s.size() < bytes; ++i) {
    s += std::to_string(i);
    if (i % 29 == 0) {  // no key field: probes the empty key
      s += "\n";
      continue;
    }
    s += ",";
    if (i % 4 != 3) s += "abc"[i % 4];
    s += ",";
    if (quoted_every > 0 && i % quoted_every == 0) {
      s += "\"n " + std::to_string(i) + "\n9,a,fake\n\"\"x\"\", \n10,b\"";
    } else if (i % 11 == 0) {
      s += "\"say \"\"hi\"\"\"";
    } else {
      s += "n" + std::to_string(i % 97);
    }
    s += i % 13 == 0 ? "\r\n" : "\n";
  }
  return s;
}

TEST_F(ParallelJoinTest, AnswersAsOneThreadWhereverTheCutsFall) {
  static const struct {
    const char* what;
    int quoted_every;  // 0: no quoted line ends
    const char* sql;
  } cases[] = {
      {"plain rows", 0, "SELECT f.id, d.label, f.note FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat"},
      {"most records hold quoted line ends", 2,
       "SELECT f.id, d.label, f.note FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat"},
      {"some records hold quoted line ends", 7, "SELECT * FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat"},
      {"single-leaf WHERE", 5,
       "SELECT f.note, d.label FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat WHERE f.id > 70000"},
      {"WHERE tree over both tables", 3,
       "SELECT f.id FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat WHERE d.label = 'Beta' OR f.note LIKE "
       "'%fake%'"},
      {"two joins", 4,
       "SELECT f.id, e.label FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat JOIN '{D}' e ON d.cat = "
       "e.cat"},
  };
  for (const auto& c : cases) {
    const std::string from = fromRows("id,cat,note\n", kParallelJoinMinBytes + 4096, c.quoted_every);
    expectSameAnswers(from, c.sql, c.what);
  }
}

// Rows projected through expressions on the workers, each with its own
// values, as on one thread.
TEST_F(ParallelJoinTest, ComputedSelectListAnswersAsOneThread) {
  const std::string from = fromRows("id,cat,note\n", kParallelJoinMinBytes + 100, 3);
  expectSameAnswers(from,
                    "SELECT upper(f.note) AS n, concat(d.label, '/', f.id), CASE WHEN f.id > 5 THEN "
                    "'late' ELSE 'early' END FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat",
                    "computed");
}

// The data starts after the header record as the reader finds it: past a
// byte-order mark, and past a quoted header field holding line ends (whose
// second line reads like a record).
TEST_F(ParallelJoinTest, DataStartsAfterTheWholeHeaderRecord) {
  static const struct {
    const char* what;
    const char* header;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBFid,cat,note\n"},
      {"quoted header field holding line ends", "id,cat,\"note\n1,a,not a record\n\"\n"},
      {"CRLF header", "id,cat,note\r\n"},
  };
  for (const auto& c : cases) {
    const std::string from = fromRows(c.header, kParallelJoinMinBytes + 10, 9);
    const std::string sql = "SELECT f.id, d.label FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat";
    expectSameAnswers(from, sql, c.what);
    const Outcome one = run(from, sql, 1);
    EXPECT_EQ(one.text.substr(0, 9), "id,label\n") << c.what;
    EXPECT_EQ(one.text.find("not a record"), std::string::npos) << c.what;
  }
}

// A last record without a line end, longer than one positioned read, lies
// across the last cuts; an empty range (the whole body in one record but
// for its start) writes nothing.
TEST_F(ParallelJoinTest, LongLastRecordWithoutLineEnd) {
  std::string from = fromRows("id,cat,note\n", 1u << 20, 0);
  from += "0,a,\"" + std::string(kParallelJoinMinBytes, 'x') + "\nend\"\r";
  expectSameAnswers(from, "SELECT f.id, d.label FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat",
                    "long last record");
  const Outcome one = run(from, "SELECT f.note FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat WHERE f.id = 0", 1);
  // Category a has two partners.
  const std::string row = "\"" + std::string(kParallelJoinMinBytes, 'x') + "\nend\"\n";
  EXPECT_TRUE(one.text == "note\n" + row + row)
      << visibleBytes(one.text.substr(0, 16)) << " ... " << visibleBytes(one.text.substr(one.text.size() - 8));
}

// A record of more than 256 fields fails a statement that reads a FROM
// column past the 256th at every thread count, wherever it lies, as it
// fails one thread; a statement that reads only the first 256 columns takes
// its first 256 fields on every path. A worker that cannot create its
// scratch file fails the statement too.
TEST_F(ParallelJoinTest, FailsAsOneThreadFails) {
  const std::string sql = "SELECT f.id, d.label FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat";
  const std::string past = "SELECT f.id, d.label, f.c257 FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat";
  std::string wide = "1,a";
  for (int i = 0; i < 255; ++i) wide += ",x";
  wide += "\n";
  std::string header = "id,cat,note";
  for (int c = 4; c <= 300; ++c) header += ",c" + std::to_string(c);
  const std::string body = fromRows(header + "\n", kParallelJoinMinBytes + 10, 0);
  for (double at : {0.0, 0.3, 0.99}) {
    std::string from = body;
    const size_t line = from.find('\n', header.size() + 2 + static_cast<size_t>(at * (body.size() - 100)));
    from.insert(line + 1, wide);
    const std::string name = fromFile(from);
    for (uint64_t threads : {uint64_t{1}, uint64_t{2}, uint64_t{8}}) {
      EXPECT_EQ(runOn(name, past, threads).error, Error::TooManyColumns) << at << ", threads " << threads;
    }
    expectSameAnswers(from, sql, "257 fields, the first 256 read");
  }
  // 256 fields are within the limit.
  std::string from = body;
  from.insert(from.find('\n', body.size() / 2) + 1, wide.substr(2));
  expectSameAnswers(from, sql, "256 fields");
  expectSameAnswers(from, past, "256 fields, c257 read");

  const char* old = std::getenv("TEMP");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TEMP", path("missing-dir").c_str(), 1);
  const std::string name = fromFile(body);
  const Outcome one = runOn(name, sql, 1);
  const Outcome many = runOn(name, sql, 4);
  if (saved) setenv("TEMP", saved->c_str(), 1); else unsetenv("TEMP");
  EXPECT_EQ(one.error, Error::ok);
  EXPECT_NE(many.error, Error::ok);
}

TEST_F(ParallelJoinTest, AnAnswerOfTheBoundIsAnsweredAndOneByteMoreFails) {
  // Rows written as they are found, in CSV, are probed by workers; the
  // rest are probed on one thread, at any thread count.
  static const struct {
    const char* what;
    int quoted_every;  // 0: no quoted line ends
    const char* sql;
    bool by_workers;
  } cases[] = {
      {"plain rows", 0, "SELECT f.id, d.label FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat", true},
      {"quoted line ends", 2, "SELECT f.id, d.label, f.note FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat", true},
      {"every column", 0, "SELECT * FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat", true},
      {"WHERE", 5, "SELECT f.note FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat WHERE d.label = 'Beta'", true},
      {"ORDER BY", 0, "SELECT f.id, d.label FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat ORDER BY f.note", false},
      {"DISTINCT", 0, "SELECT DISTINCT f.note, d.label FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat", false},
      {"LIMIT", 0, "SELECT f.id FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat LIMIT 2000000000", false},
  };
  for (const auto& c : cases) {
    const std::string name = fromFile(fromRows("id,cat,note\n", kParallelJoinMinBytes + 4096, c.quoted_every));
    for (uint64_t threads : {uint64_t{1}, uint64_t{2}, uint64_t{8}}) {
      for (OutputFormat format : {OutputFormat::csv, OutputFormat::json_lines}) {
        if (c.by_workers ? format != OutputFormat::csv : threads > 1) continue;
        const std::string what = std::string(c.what) + ", threads " + std::to_string(threads) +
                                 ", format " + std::to_string(static_cast<int>(format));
        const char* path = c.by_workers && threads > 1 ? "join.parallel" : "join.one_thread";
        testing::expectBoundAtAnswerSize(
            [&](uint64_t limit) {
              const Outcome o = runOn(name, c.sql, threads, limit, format);
              EXPECT_EQ(o.path, path) << what;
              return testing::BoundedRun{o.error, o.text};
            },
            what);
      }
    }
    std::filesystem::remove(path(name));
  }
}

// Quoted fields hold many lines that read like joined records: a cut at a
// line end inside one makes far more rows than the answer holds, which must
// not make an answer of exactly the bound fail.
TEST_F(ParallelJoinTest, RowsOfAWrongCutDoNotCountTowardsTheBound) {
  std::string fake;
  for (int i = 0; i < 40; ++i) fake += "\n9,a,fake";
  std::string from = "id,cat,note\n";
  for (uint64_t i = 1; from.size() < kParallelJoinMinBytes + 4096; ++i) {
    from += std::to_string(i) + (i % 50 == 0 ? ",b,x\n" : ",c,\"n" + fake + "\"\n");
  }
  const std::string name = fromFile(from);
  const std::string sql = "SELECT f.id, d.label, f.note FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat";
  for (uint64_t threads : {uint64_t{2}, uint64_t{8}}) {
    testing::expectBoundAtAnswerSize(
        [&](uint64_t limit) {
          const Outcome o = runOn(name, sql, threads, limit);
          EXPECT_EQ(o.path, "join.parallel");
          return testing::BoundedRun{o.error, o.text};
        },
        "threads " + std::to_string(threads));
  }
}

// The failing record is one of more than 256 fields in a FROM table whose
// header names 300 columns, under statements that read columns past the
// 256th.
TEST_F(ParallelJoinTest, AFailingRecordAfterTheBoundStillFailsTheStatement) {
  std::string wide = "1,a";
  for (int i = 0; i < 300; ++i) wide += ",x";
  std::string header = "id,cat,note";
  for (int c = 4; c <= 300; ++c) header += ",c" + std::to_string(c);
  const std::string body = fromRows(header + "\n", kParallelJoinMinBytes + 10, 0);
  const std::string good = fromFile(body);
  const std::string bad = fromFile(body + wide + "\n");
  static const struct {
    const char* sql;
    bool by_workers;
  } cases[] = {
      {"SELECT f.id, d.label, f.c300 FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat", true},
      {"SELECT * FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat ORDER BY f.id", false},
      {"SELECT f.id, f.c280 FROM '{F}' f JOIN '{D}' d ON f.cat = d.cat LIMIT 2000000000", false},
  };
  constexpr uint64_t kBound = 4096;
  for (const auto& c : cases) {
    for (uint64_t threads : {uint64_t{1}, uint64_t{2}, uint64_t{8}}) {
      const Outcome past = runOn(good, c.sql, threads, kBound);
      EXPECT_EQ(past.error, Error::FileTooBig) << c.sql << ", threads " << threads;
      EXPECT_EQ(past.path, c.by_workers && threads > 1 ? "join.parallel" : "join.one_thread")
          << c.sql << ", threads " << threads;
      EXPECT_LE(past.text.size(), kBound) << c.sql << ", threads " << threads;
      EXPECT_EQ(runOn(bad, c.sql, threads, kBound).error, Error::TooManyColumns)
          << c.sql << ", threads " << threads;
    }
  }
}

}  // namespace
}  // namespace tavix
