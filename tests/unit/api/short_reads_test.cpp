// A file system that gives fewer bytes than asked for before the end of a
// file, and takes fewer than offered (FUSE with direct I/O, 9p, network
// file systems): with every system read cut to 7 or to 4,093 bytes, and
// every write cut alike, each executor kind gives the same answer along the
// same path as without a cut. A short read is never taken for a file that
// shrank. The cuts are the platform's file faults; the small tables meet
// both, the ones past the large-file and worker thresholds only 4,093
// bytes, which is still below the 4 KiB windows the range cutters read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/traced_query.h"
#include "exec/plan/execution_plan.h"
#include "exec/plan/path_trace.h"
#include "platform/platform.h"
#include "support/quoted_rows_table.h"
#include "support/scratch_dir.h"
#include "tavix.h"

namespace {

namespace fs = std::filesystem;

// Sets the read and write cuts for the lifetime of the object.
class IoCut {
 public:
  explicit IoCut(size_t bytes) {
    tavix::platform::fileFaults().read_cut.store(bytes);
    tavix::platform::fileFaults().write_cut.store(bytes);
  }
  ~IoCut() {
    tavix::platform::fileFaults().read_cut.store(0);
    tavix::platform::fileFaults().write_cut.store(0);
  }
  IoCut(const IoCut&) = delete;
  IoCut& operator=(const IoCut&) = delete;
};

// Points descriptor 0 at a file for the lifetime of the object.
class StdinFrom {
 public:
  explicit StdinFrom(const fs::path& path) : saved_(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10)) {
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    close(fd);
  }
  ~StdinFrom() {
    if (saved_ >= 0) {
      dup2(saved_, STDIN_FILENO);
      close(saved_);
    } else {
      close(STDIN_FILENO);
    }
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

class ShortReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new fs::path(tavix::testing::systemTempDir());
    root_ = new fs::path(*base_ / ("tavix_short_reads_" + std::to_string(getpid())));
    fs::create_directories(*root_ / "t");
    // Each just past the threshold it stands for: streamed, one thread by
    // positioned reads, worker threads.
    put("small.csv", testing::quotedRowsTable(uint64_t{256} << 10));
    put("medium.csv", testing::quotedRowsTable(tavix::kLargeFileMinBytes));
    put("big.csv", testing::quotedRowsTable(tavix::kParallelMinBytes));
    std::string dim = "c,label\n";
    for (int i = 0; i < 10; ++i) dim += "c" + std::to_string(i) + ",L" + std::to_string(i) + "\n";
    put("dim.csv", dim);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
    delete base_;
  }
  void SetUp() override { setenv("TEMP", (*root_ / "t").c_str(), 1); }

  static void put(const std::string& name, const std::string& bytes) {
    std::ofstream((*root_ / name).string(), std::ios::binary | std::ios::trunc) << bytes;
  }

  // The answer (CSV) to `sql`, with {DIR} the tables' folder, and its path.
  static std::string run(std::string sql, std::string& path) {
    for (size_t at; (at = sql.find("{DIR}")) != std::string::npos;)
      sql.replace(at, 5, root_->string());
    char* text = nullptr;
    tavix::PathTrace trace;
    const int rc = tavix::queryTraced(sql.c_str(), &text, tavix::OutputFormat::csv, &trace);
    path = trace.text();
    if (rc == 2) return "<rc 2>";
    std::string out(text);
    tavix_free(text);
    EXPECT_TRUE(fs::is_empty(*root_ / "t")) << sql;
    return out;
  }

  static inline fs::path* base_ = nullptr;
  static inline fs::path* root_ = nullptr;
};

struct ReadCase {
  const char* what;
  const char* sql;
  const char* step;                   // a step of the path the call must take
  bool small;                         // reads only small files: cut to 7 bytes as well
  const char* stdin_table = nullptr;  // the table standard input reads
};

const ReadCase kCases[] = {
    {"streamed small file", "SELECT a, b FROM '{DIR}/small.csv' WHERE c = 'c5'", "scan.streaming",
     true},
    {"streamed, sorted", "SELECT a, n FROM '{DIR}/small.csv' WHERE c = 'c5' ORDER BY n DESC, a",
     "scan.streaming", true},
    {"large file, one thread", "SELECT a FROM '{DIR}/medium.csv' WHERE c = 'c5'", "scan.large_file",
     false},
    {"parallel scan", "SELECT a FROM '{DIR}/big.csv' WHERE c = 'c5'", "scan.parallel", false},
    {"parallel scan, sorted",
     "SELECT a, n FROM '{DIR}/big.csv' WHERE c = 'c5' ORDER BY n DESC, a LIMIT 5", "scan.parallel",
     false},
    {"parallel scan, sorted whole", "SELECT a FROM '{DIR}/big.csv' WHERE n = 3 ORDER BY b, a",
     "scan.parallel", false},
    {"parallel expression scan", "SELECT a, upper(b) FROM '{DIR}/big.csv' WHERE c = 'c5'",
     "scan.parallel_expr", false},
    {"whole-table aggregate, one thread", "SELECT sum(n), max(a), avg(n) FROM '{DIR}/small.csv'",
     "aggregate.one_thread", true},
    {"whole-table aggregate, workers",
     "SELECT sum(n), count(*) FROM '{DIR}/big.csv' WHERE c = 'c5'", "aggregate.parallel", false},
    {"count(*), one thread", "SELECT count(*) FROM '{DIR}/small.csv'", "aggregate.count_one_thread",
     true},
    {"count(*), workers", "SELECT count(*) FROM '{DIR}/big.csv'", "aggregate.count_parallel",
     false},
    {"grouping, one thread",
     "SELECT c, count(*), sum(n) FROM '{DIR}/small.csv' GROUP BY c ORDER BY c", "group.one_thread",
     true},
    {"grouping, workers", "SELECT c, count(*), sum(n) FROM '{DIR}/big.csv' GROUP BY c ORDER BY c",
     "group.parallel", false},
    {"distinct, one thread", "SELECT DISTINCT c FROM '{DIR}/small.csv' ORDER BY c",
     "group.one_thread", true},
    {"distinct, workers", "SELECT DISTINCT b FROM '{DIR}/big.csv' WHERE c = 'c5' ORDER BY b",
     "group.parallel", false},
    {"join, one thread",
     "SELECT b.a, d.label FROM '{DIR}/small.csv' b JOIN '{DIR}/dim.csv' d ON b.c = d.c "
     "WHERE b.n = 5",
     "join.one_thread", true},
    {"join, workers",
     "SELECT b.a, d.label FROM '{DIR}/big.csv' b JOIN '{DIR}/dim.csv' d ON b.c = d.c WHERE b.n = 5",
     "join.parallel", false},
    {"join feeding aggregates",
     "SELECT d.label, count(*), sum(b.n) FROM '{DIR}/big.csv' b JOIN '{DIR}/dim.csv' d "
     "ON b.c = d.c GROUP BY d.label ORDER BY d.label",
     "join.feed", false},
    {"join, sorted",
     "SELECT b.a, d.label FROM '{DIR}/big.csv' b JOIN '{DIR}/dim.csv' d ON b.c = d.c "
     "WHERE b.n = 5 ORDER BY d.label DESC, b.a LIMIT 20",
     "join.one_thread", false},
    {"join, sorted whole",
     "SELECT b.a, d.label FROM '{DIR}/small.csv' b JOIN '{DIR}/dim.csv' d ON b.c = d.c "
     "WHERE b.n < 50 ORDER BY d.label DESC, b.a",
     "join.one_thread", true},
    {"joined table read whole",
     "SELECT d.label, b.a FROM '{DIR}/dim.csv' d JOIN '{DIR}/small.csv' b ON d.c = b.c "
     "WHERE b.n = 5",
     "join.one_thread", true},
    {"standard input, direct", "SELECT a, b FROM stdin WHERE c = 'c5'", "scan.stdin", true,
     "small.csv"},
    {"standard input, spooled", "SELECT c, count(*), sum(n) FROM stdin GROUP BY c ORDER BY c",
     "stdin.spool", true, "small.csv"},
};

TEST_F(ShortReads, EveryExecutorAnswersAsWithWholeReads) {
  const bool threads = tavix::platform::processorCount() >= 2;
  for (const ReadCase& c : kCases) {
    std::string whole_path;
    std::string whole;
    {
      std::unique_ptr<StdinFrom> input;
      if (c.stdin_table != nullptr) input = std::make_unique<StdinFrom>(*root_ / c.stdin_table);
      whole = run(c.sql, whole_path);
    }
    ASSERT_NE(whole.rfind("error:", 0), 0u) << c.what << ": " << whole;
    if (threads || std::string(c.step).find("parallel") == std::string::npos) {
      EXPECT_NE(whole_path.find(c.step), std::string::npos) << c.what << ": " << whole_path;
    }
    std::vector<size_t> cuts = {4093};
    if (c.small) cuts.push_back(7);
    for (const size_t cut : cuts) {
      std::unique_ptr<StdinFrom> input;
      if (c.stdin_table != nullptr) input = std::make_unique<StdinFrom>(*root_ / c.stdin_table);
      const IoCut short_io(cut);
      std::string path;
      const std::string got = run(c.sql, path);
      EXPECT_TRUE(got == whole) << c.what << ", reads cut to " << cut << ": " << got.substr(0, 200);
      EXPECT_EQ(path, whole_path) << c.what << ", reads cut to " << cut;
    }
  }
}

// The platform's positioned read carries on after a short read: it gets the
// whole request below the end and stops at the end; the exact read fails
// only past the end.
TEST_F(ShortReads, APositionedReadStopsOnlyAtTheEndOfTheFile) {
  const std::string bytes = testing::quotedRowsTable(100'000);
  put("r.csv", bytes);
  tavix::platform::OwnedFile file;
  ASSERT_OK(tavix::platform::openForReading((*root_ / "r.csv").string(), file));
  const IoCut short_io(7);
  std::string buffer(bytes.size() + 100, '\0');
  for (const uint64_t at :
       {uint64_t{0}, uint64_t{1}, uint64_t{4093}, uint64_t{bytes.size() - 10}}) {
    size_t got = 0;
    ASSERT_OK(tavix::platform::readAt(file.get(), at, buffer.data(), buffer.size(), got));
    EXPECT_EQ(got, bytes.size() - at) << at;
    EXPECT_EQ(buffer.substr(0, got), bytes.substr(at)) << at;
    ASSERT_OK(tavix::platform::readExactlyAt(file.get(), at, buffer.data(), bytes.size() - at));
    EXPECT_EQ(tavix::platform::readExactlyAt(file.get(), at, buffer.data(), bytes.size() - at + 1),
              tavix::Error::EndOfStream)
        << at;
  }
}

}  // namespace
