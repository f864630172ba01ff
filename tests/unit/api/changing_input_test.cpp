// A file that another process shrinks or grows while a call reads it: the
// call answers over the bytes the file held at the size measured when it was
// opened, or fails with EndOfStream when the file ends before that size, on
// every path that reads a file (streamed, one thread, workers, sorted,
// computed, whole-table and counting aggregates, groups, a join's FROM file
// on one thread and on workers, a join feeding a grouping, a joined table);
// the process never gets a signal. The file is changed at a chosen read
// through the platform's read observer, so each case is the same on every
// run; one test truncates with no hook at all, from another thread, during
// large scans. Also: a header without a line end within the record bound
// fails with StreamTooLong without reading the rest of a huge file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/traced_query.h"
#include "exec/plan/path_trace.h"
#include "platform/platform.h"
#include "tavix.h"
#include "support/quoted_rows_table.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// What the observer does to the watched file at the first read of it at or
// past `from`, of at least `min_len` bytes: a read of a body piece by a
// reader, not a look at the bytes around a range cut (at most 64 KiB) nor
// the header read.
enum class Change { shrink, grow };

struct FileChange {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  uint64_t from = 0;
  size_t min_len = size_t{256} << 10;
  Change change = Change::shrink;
  std::atomic<bool> fired{false};
  std::atomic<uint64_t> farthest{0};  // one past the farthest byte asked for
};

void changeAtRead(tavix::platform::File file, uint64_t offset, size_t len, void* context) {
  auto& c = *static_cast<FileChange*>(context);
  struct stat st;
  if (fstat(file.fd, &st) != 0 || st.st_ino != c.ino || st.st_dev != c.dev) return;
  if (offset != UINT64_MAX) {
    uint64_t seen = c.farthest.load();
    while (offset + len > seen && !c.farthest.compare_exchange_weak(seen, offset + len)) {
    }
  }
  if (offset == UINT64_MAX || offset < c.from || len < c.min_len) return;
  if (c.fired.exchange(true)) return;
  if (c.change == Change::shrink) {
    // Cut to a few records: what a `truncate -s 1000` does.
    ASSERT_EQ(truncate(c.path.c_str(), 1000), 0);
  } else {
    const int fd = open(c.path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string more;
    for (int i = 0; i < 2000; ++i) more += "-1,grown,c5,5\n";
    ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    close(fd);
  }
}

class ChangingInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tiny_ = new std::string(testing::quotedRowsTable(uint64_t{3} << 19));     // counted on one thread
    small_ = new std::string(testing::quotedRowsTable(uint64_t{3} << 20));    // streamed
    medium_ = new std::string(testing::quotedRowsTable(uint64_t{7} << 20));   // one thread
    big_ = new std::string(testing::quotedRowsTable(uint64_t{24} << 20));     // worker threads
    // Before TEMP is set below, which the system's temporary directory
    // would follow.
    base_ = new fs::path(tavix::testing::systemTempDir());
  }
  static void TearDownTestSuite() {
    delete tiny_;
    delete small_;
    delete medium_;
    delete big_;
    delete base_;
  }

  void SetUp() override {
    root_ = *base_ / ("tavix_changing_" + std::to_string(getpid()));
    temp_ = root_ / "t";
    fs::create_directories(temp_);
    setenv("TEMP", temp_.c_str(), 1);
    std::string dim = "c,label\n";
    for (int i = 0; i < 10; ++i) dim += "c" + std::to_string(i) + ",L" + std::to_string(i) + "\n";
    put("dim.csv", dim);
  }
  void TearDown() override {
    tavix::platform::setReadObserver(nullptr, nullptr);
    fs::remove_all(root_);
  }

  std::string put(const std::string& name, const std::string& bytes) {
    const std::string p = (root_ / name).string();
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

  // Writes the three tables afresh under their names.
  void putTables() {
    put("tiny.csv", *tiny_);
    put("small.csv", *small_);
    put("medium.csv", *medium_);
    put("big.csv", *big_);
  }

  // The answer (CSV) to `sql`, with {DIR} the tables' folder, and its path.
  std::string run(std::string sql, std::string* path = nullptr) {
    for (size_t at; (at = sql.find("{DIR}")) != std::string::npos;) sql.replace(at, 5, root_.string());
    char* text = nullptr;
    tavix::PathTrace trace;
    const int rc = tavix::queryTraced(sql.c_str(), &text, tavix::OutputFormat::csv, &trace);
    if (path != nullptr) *path = trace.text();
    if (rc == 2) return "<rc 2>";
    std::string out(text);
    tavix_free(text);
    EXPECT_TRUE(fs::is_empty(temp_)) << sql;
    return out;
  }

  static uint64_t sizeOf(const std::string& name) {
    return name == "tiny.csv"     ? tiny_->size()
           : name == "small.csv"  ? small_->size()
           : name == "medium.csv" ? medium_->size()
                                  : big_->size();
  }

  // Watches `name` for the change at its first read of a body piece at or
  // past `from`.
  void watch(FileChange& c, const std::string& name, uint64_t from, Change change) {
    watchAndChange(c, name, name, from, change);
  }

  // Watches `watched` and changes `changed` at the first read of a piece of
  // `watched` at or past `from`.
  void watchAndChange(FileChange& c, const std::string& watched, const std::string& changed,
                      uint64_t from, Change change) {
    c.path = (root_ / changed).string();
    struct stat st;
    ASSERT_EQ(stat((root_ / watched).c_str(), &st), 0);
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.from = from;
    c.change = change;
    tavix::platform::setReadObserver(changeAtRead, &c);
  }

  static inline std::string* tiny_ = nullptr;
  static inline std::string* small_ = nullptr;
  static inline std::string* medium_ = nullptr;
  static inline std::string* big_ = nullptr;
  static inline fs::path* base_ = nullptr;
  fs::path root_, temp_;
};

struct ChangeCase {
  const char* what;
  const char* sql;
  const char* changed;  // the table that changes during the call
  const char* step;     // a step of the path the call must take
};

const ChangeCase kCases[] = {
    {"streamed small file", "SELECT a FROM '{DIR}/small.csv' WHERE c = 'c5'", "small.csv",
     "scan.streaming"},
    {"one thread", "SELECT a FROM '{DIR}/medium.csv' WHERE c = 'c5'", "medium.csv", "scan.large_file"},
    {"workers", "SELECT a FROM '{DIR}/big.csv' WHERE c = 'c5'", "big.csv", "scan.parallel"},
    {"workers keeping rows", "SELECT DISTINCT b FROM '{DIR}/big.csv' WHERE c = 'c5' OFFSET 0",
     "big.csv", ""},
    {"workers, sorted", "SELECT a, n FROM '{DIR}/big.csv' WHERE c = 'c5' ORDER BY n DESC, a LIMIT 5",
     "big.csv", "scan.parallel"},
    {"workers, sorted whole", "SELECT a FROM '{DIR}/big.csv' WHERE n = 3 ORDER BY b, a", "big.csv",
     "scan.parallel"},
    {"workers, computed", "SELECT a, upper(b) FROM '{DIR}/big.csv' WHERE c = 'c5'", "big.csv",
     "scan.parallel_expr"},
    {"whole-table aggregate", "SELECT sum(n), count(*) FROM '{DIR}/big.csv' WHERE c = 'c5'",
     "big.csv", "aggregate.parallel"},
    {"whole-table aggregate, one thread", "SELECT sum(n), max(a) FROM '{DIR}/medium.csv'",
     "medium.csv", "aggregate.one_thread"},
    {"record count", "SELECT count(*) FROM '{DIR}/big.csv'", "big.csv", "aggregate.count_parallel"},
    {"record count, one thread", "SELECT count(*) FROM '{DIR}/tiny.csv'", "tiny.csv",
     "aggregate.count_one_thread"},
    {"grouping", "SELECT c, count(*), sum(n) FROM '{DIR}/big.csv' GROUP BY c ORDER BY c", "big.csv",
     "group.parallel"},
    {"grouping, one thread", "SELECT c, count(*) FROM '{DIR}/medium.csv' GROUP BY c ORDER BY c",
     "medium.csv", "group.one_thread"},
    {"join FROM file, workers",
     "SELECT b.a, d.label FROM '{DIR}/big.csv' b JOIN '{DIR}/dim.csv' d ON b.c = d.c WHERE b.n = 5",
     "big.csv", "join.parallel"},
    {"join FROM file, one thread",
     "SELECT b.a, d.label FROM '{DIR}/medium.csv' b JOIN '{DIR}/dim.csv' d ON b.c = d.c "
     "WHERE b.n = 5",
     "medium.csv", "join.one_thread"},
    {"join feeding a grouping",
     "SELECT d.label, count(*), sum(b.n) FROM '{DIR}/big.csv' b JOIN '{DIR}/dim.csv' d "
     "ON b.c = d.c GROUP BY d.label ORDER BY d.label",
     "big.csv", "join.feed"},
    {"joined table",
     "SELECT d.label, b.a FROM '{DIR}/dim.csv' d JOIN '{DIR}/medium.csv' b ON d.c = b.c "
     "WHERE b.n = 5",
     "medium.csv", "join.one_thread"},
};


TEST_F(ChangingInput, AFileThatShrinksDuringTheCallFailsWithEndOfStream) {
  const bool threads = tavix::platform::processorCount() >= 2;
  for (const ChangeCase& c : kCases) {
    putTables();
    std::string path;
    const std::string intact = run(c.sql, &path);
    ASSERT_NE(intact.rfind("error:", 0), 0u) << c.what << ": " << intact;
    if (threads || std::string(c.step).find("parallel") == std::string::npos) {
      EXPECT_NE(path.find(c.step), std::string::npos) << c.what << ": " << path;
    }
    FileChange change;
    watch(change, c.changed, sizeOf(c.changed) / 2, Change::shrink);
    EXPECT_EQ(run(c.sql), "error: EndOfStream") << c.what;
    EXPECT_TRUE(change.fired.load()) << c.what;
    tavix::platform::setReadObserver(nullptr, nullptr);
  }
}

TEST_F(ChangingInput, AFileThatGrowsDuringTheCallIsAnsweredOverItsSizeAtOpen) {
  for (const ChangeCase& c : kCases) {
    putTables();
    const std::string intact = run(c.sql);
    FileChange change;
    watch(change, c.changed, sizeOf(c.changed) / 2, Change::grow);
    EXPECT_EQ(run(c.sql), intact) << c.what;
    EXPECT_TRUE(change.fired.load()) << c.what;
    tavix::platform::setReadObserver(nullptr, nullptr);
  }
}

// Fault: the join measured its FROM file once more after it had read the
// joined tables, and its workers read the FROM file up to that size: rows
// appended while a joined table was read were joined on workers (and fed to
// a grouping), not on one thread. Now every path reads the FROM file up to
// its size when it was opened, before any joined table is read.
TEST_F(ChangingInput, AJoinsFromFileThatGrowsWhileAJoinedTableIsReadIsReadUpToItsSizeAtOpen) {
  static const struct {
    const char* sql;
    const char* step;
  } cases[] = {
      {"SELECT b.a, d.label FROM '{DIR}/big.csv' b JOIN '{DIR}/dim.csv' d ON b.c = d.c "
       "WHERE b.n = 5",
       "join.parallel"},
      {"SELECT b.a, d.label FROM '{DIR}/medium.csv' b JOIN '{DIR}/dim.csv' d ON b.c = d.c "
       "WHERE b.n = 5",
       "join.one_thread"},
      {"SELECT d.label, count(*), sum(b.n) FROM '{DIR}/big.csv' b JOIN '{DIR}/dim.csv' d "
       "ON b.c = d.c GROUP BY d.label ORDER BY d.label",
       "join.feed"},
  };
  const bool threads = tavix::platform::processorCount() >= 2;
  for (const auto& c : cases) {
    putTables();
    std::string path;
    const std::string intact = run(c.sql, &path);
    ASSERT_NE(intact.rfind("error:", 0), 0u) << c.sql << ": " << intact;
    if (threads) {
      EXPECT_NE(path.find(c.step), std::string::npos) << c.sql << ": " << path;
    }
    const std::string from =
        std::string(c.sql).find("big.csv") != std::string::npos ? "big.csv" : "medium.csv";
    FileChange change;
    watchAndChange(change, "dim.csv", from, 0, Change::grow);
    change.min_len = 1;  // the joined table's first read
    EXPECT_EQ(run(c.sql), intact) << c.sql;
    EXPECT_TRUE(change.fired.load()) << c.sql;
    tavix::platform::setReadObserver(nullptr, nullptr);
  }
}

// Range cuts and exact recuts read the body too: a file that shrinks while
// they look at it fails the same way.
TEST_F(ChangingInput, AFileThatShrinksWhileItsRangesAreCutFailsWithEndOfStream) {
  if (tavix::platform::processorCount() < 2) GTEST_SKIP() << "one processor: no ranges";
  for (const char* sql : {"SELECT a FROM '{DIR}/big.csv' WHERE c = 'c5'",
                          "SELECT c, count(*) FROM '{DIR}/big.csv' GROUP BY c",
                          "SELECT count(*) FROM '{DIR}/big.csv' b JOIN '{DIR}/dim.csv' d ON b.c = d.c"}) {
    putTables();
    FileChange change;
    watch(change, "big.csv", 1, Change::shrink);
    change.min_len = 1;  // the first read past the header's start
    EXPECT_EQ(run(sql), "error: EndOfStream") << sql;
    EXPECT_TRUE(change.fired.load()) << sql;
    tavix::platform::setReadObserver(nullptr, nullptr);
  }
}

// A header without LF within the record bound is StreamTooLong as soon as
// the bound is passed: a sparse file of 20 GiB (holes cost no disk) is not
// read to its end. Below the bound, a file without any LF has no header.
TEST_F(ChangingInput, AHeaderWithoutLineEndPastTheBoundFailsWithoutReadingTheFile) {
  const std::string huge = (root_ / "huge.csv").string();
  const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "a,b", 3), 3);
  ASSERT_EQ(ftruncate(fd, off_t{20} << 30), 0);
  close(fd);
  put("short.csv", std::string(4 << 20, 'x'));
  for (const char* sql : {"SELECT * FROM '{DIR}/huge.csv'", "SELECT count(*) FROM '{DIR}/huge.csv'",
                          "SELECT a, count(*) FROM '{DIR}/huge.csv' GROUP BY a"}) {
    FileChange reads;
    watch(reads, "huge.csv", UINT64_MAX - 1, Change::shrink);
    EXPECT_EQ(run(sql), "error: StreamTooLong") << sql;
    EXPECT_LE(reads.farthest.load(), uint64_t{257} << 20) << sql;
    tavix::platform::setReadObserver(nullptr, nullptr);
  }
  EXPECT_EQ(run("SELECT count(*) FROM '{DIR}/short.csv'"), "error: NoHeader");
}

// No hook: another thread truncates a large file while scans read it, at a
// few moments. Each call answers over the whole file (it was read first) or
// over the cut file (it was cut first), or fails with EndOfStream; the
// process lives on.
TEST_F(ChangingInput, TruncatingALargeFileDuringScansNeverStopsTheProcess) {
  const std::string table = testing::quotedRowsTable(uint64_t{48} << 20);
  const char* statements[] = {
      "SELECT a FROM '{DIR}/x.csv' WHERE c = 'c5' LIMIT 3",
      "SELECT count(*) FROM '{DIR}/x.csv' WHERE c = 'c5'",
      "SELECT c, count(*) FROM '{DIR}/x.csv' GROUP BY c ORDER BY c",
      "SELECT a FROM '{DIR}/x.csv' WHERE n = 3 ORDER BY b DESC LIMIT 2",
  };
  for (const char* sql : statements) {
    put("x.csv", table);
    const std::string intact = run(sql);
    put("x.csv", table.substr(0, 1000));
    const std::string cut = run(sql);
    for (const int delay_ms : {0, 2, 10, 40}) {
      put("x.csv", table);
      const std::string path = (root_ / "x.csv").string();
      std::thread shrink([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        EXPECT_EQ(truncate(path.c_str(), 1000), 0);
      });
      const std::string got = run(sql);
      shrink.join();
      EXPECT_TRUE(got == intact || got == cut || got == "error: EndOfStream")
          << sql << " after " << delay_ms << " ms: " << got.substr(0, 200);
    }
  }
}

}  // namespace
