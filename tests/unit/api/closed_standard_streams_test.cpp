// A host that runs with descriptor 0 or 2 closed, as a daemon or a service
// does, and calls the library from several threads at once. A system call
// that makes a descriptor returns the lowest number free, so a library file
// could land on the closed one: `FROM stdin` would then read another call's
// input or result file, and a worker's error line would be written into
// another call's answer. Thousands of concurrent calls, plain statements
// over files and statements over standard input, must each give the right
// answer or `error: NoStandardHandleAttached`; no descriptor the library
// makes is below 3 (the platform's descriptor observer sees each), and the
// closed descriptor is still closed afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_dir.h"
#include "tavix.h"

namespace {

namespace fs = std::filesystem;

// The descriptors the library made while a test ran.
struct DescriptorTally {
  std::atomic<uint64_t> made{0};
  std::atomic<uint64_t> below_three{0};
};

void tallyDescriptor(int fd, void* context) {
  auto& tally = *static_cast<DescriptorTally*>(context);
  tally.made.fetch_add(1);
  if (fd < 3) tally.below_three.fetch_add(1);
}

// Closes a standard descriptor for the lifetime of the object and gives the
// process's own back afterwards.
class ClosedDescriptor {
 public:
  explicit ClosedDescriptor(int fd) : fd_(fd), saved_(fcntl(fd, F_DUPFD_CLOEXEC, 10)) {
    close(fd_);
  }
  ~ClosedDescriptor() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
  }
  ClosedDescriptor(const ClosedDescriptor&) = delete;
  ClosedDescriptor& operator=(const ClosedDescriptor&) = delete;

 private:
  int fd_;
  int saved_;
};

struct Call {
  std::string sql;
  std::string expected;
};

class ClosedStandardStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tavix::testing::systemTempDir() / ("tavix_closed_streams_" + std::to_string(getpid()));
    fs::create_directories(root_ / "t");
    setenv("TEMP", (root_ / "t").c_str(), 1);
    std::string items = "id,name,cat,price,qty\n";
    for (int i = 0; i < 300; ++i)
      items += std::to_string(i) + ",item" + std::to_string(i) + ",k" + std::to_string(i % 7) +
               "," + std::to_string(i % 13) + "." + std::to_string(i % 10) + "," +
               (i % 11 == 0 ? "" : std::to_string(i % 17)) + "\n";
    put("items.csv", items);
    std::string kinds = "cat,label\n";
    for (int i = 0; i < 7; ++i)
      kinds += "k" + std::to_string(i) + ",kind " + std::to_string(i) + "\n";
    put("kinds.csv", kinds);
    tavix::platform::setDescriptorObserver(tallyDescriptor, &tally_);
  }
  void TearDown() override {
    tavix::platform::setDescriptorObserver(nullptr, nullptr);
    fs::remove_all(root_);
  }

  void put(const std::string& name, const std::string& bytes) {
    std::ofstream((root_ / name).string(), std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string withDir(std::string sql) const {
    for (size_t at; (at = sql.find("{DIR}")) != std::string::npos;)
      sql.replace(at, 5, root_.string());
    return sql;
  }

  static std::string answer(const std::string& sql) {
    char* text = nullptr;
    const int rc = tavix_query_csv(sql.c_str(), &text);
    if (rc == 2) return "<rc 2>";
    std::string out(text);
    tavix_free(text);
    return out;
  }

  // Statements over files, each with its answer taken now, while the
  // process has all of its standard descriptors.
  std::vector<Call> fileCalls() const {
    std::vector<Call> calls;
    for (const char* sql : {
             "SELECT id, name FROM '{DIR}/items.csv' WHERE price > 5",
             "SELECT name, qty FROM '{DIR}/items.csv' ORDER BY qty DESC, name LIMIT 40",
             "SELECT cat, count(*), sum(price), max(qty) FROM '{DIR}/items.csv' "
             "GROUP BY cat ORDER BY cat",
             "SELECT count(*) FROM '{DIR}/items.csv'",
             "SELECT DISTINCT cat FROM '{DIR}/items.csv'",
             "SELECT i.name, k.label FROM '{DIR}/items.csv' i JOIN '{DIR}/kinds.csv' k "
             "ON i.cat = k.cat WHERE i.qty = 3",
         }) {
      const std::string statement = withDir(sql);
      const std::string expected = answer(statement);
      EXPECT_NE(expected.rfind("error:", 0), 0u) << statement << ": " << expected;
      calls.push_back(Call{statement, expected});
    }
    return calls;
  }

  // Runs `calls` `rounds` times on each of `threads` threads at once, each
  // thread starting at another call, and returns the first wrong answers
  // seen (with their statements), at most 10.
  static std::vector<std::string> runConcurrently(const std::vector<Call>& calls, size_t threads,
                                                  size_t rounds) {
    std::vector<std::vector<std::string>> wrong(threads);
    std::vector<std::thread> running;
    for (size_t t = 0; t < threads; ++t) {
      running.emplace_back([&calls, &wrong, t, rounds] {
        for (size_t r = 0; r < rounds; ++r) {
          const Call& call = calls[(t + r) % calls.size()];
          const std::string got = answer(call.sql);
          if (got != call.expected && wrong[t].size() < 10)
            wrong[t].push_back(call.sql + "\n  answered: " + got.substr(0, 200));
        }
      });
    }
    for (std::thread& thread : running) thread.join();
    std::vector<std::string> all;
    for (const auto& list : wrong)
      for (const std::string& w : list)
        if (all.size() < 10) all.push_back(w);
    return all;
  }

  fs::path root_;
  DescriptorTally tally_;
};

TEST_F(ClosedStandardStreams, WithoutStandardInputEveryCallAnswersAloneAndStdinIsNeverAttached) {
  std::vector<Call> calls = fileCalls();
  for (const char* sql : {"SELECT * FROM stdin LIMIT 2", "SELECT id FROM - WHERE qty > 3",
                          "SELECT count(*) FROM stdin", "SELECT name FROM stdin ORDER BY name",
                          "SELECT cat, count(*) FROM stdin GROUP BY cat"})
    calls.push_back(Call{sql, "error: NoStandardHandleAttached"});
  const ClosedDescriptor no_input(STDIN_FILENO);
  tally_.made.store(0);
  const std::vector<std::string> wrong = runConcurrently(calls, 6, 700);
  for (const std::string& w : wrong) ADD_FAILURE() << w;
  EXPECT_GT(tally_.made.load(), 0u);
  EXPECT_EQ(tally_.below_three.load(), 0u);
  EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1) << "descriptor 0 was opened";
  EXPECT_TRUE(fs::is_empty(root_ / "t"));
}

// Without standard error, the unsorted parallel scan's workers still fail
// (a record past the field limit) and have a line to report: it goes
// nowhere, and never into another call's answer.
TEST_F(ClosedStandardStreams, WithoutStandardErrorAWorkerErrorLineNeverLandsInAnAnswer) {
  std::string wide = "a,n";
  for (int i = 3; i <= 300; ++i) wide += ",x" + std::to_string(i);
  wide += "\n";
  const uint64_t wide_bytes = uint64_t{11} << 20;
  for (uint64_t i = 0; wide.size() < wide_bytes; ++i) {
    wide += std::to_string(i) + "," + std::to_string(i % 5) + "\n";
    if (i == 300'000) {
      wide += "-1,1";
      for (int f = 3; f <= 300; ++f) wide += ",v";
      wide += "\n";
    }
  }
  put("wide.csv", wide);
  std::vector<Call> calls = fileCalls();
  const bool workers = tavix::platform::processorCount() >= 2;
  std::vector<Call> failing = {
      Call{withDir("SELECT a, x300 FROM '{DIR}/wide.csv' WHERE n = 1"), "error: TooManyColumns"}};
  const ClosedDescriptor no_error(STDERR_FILENO);
  tally_.made.store(0);
  std::vector<std::string> wrong_scans;
  std::thread scans([&] {
    if (workers) wrong_scans = runConcurrently(failing, 1, 40);
  });
  const std::vector<std::string> wrong = runConcurrently(calls, 5, 600);
  scans.join();
  for (const std::string& w : wrong) ADD_FAILURE() << w;
  for (const std::string& w : wrong_scans) ADD_FAILURE() << w;
  EXPECT_GT(tally_.made.load(), 0u);
  EXPECT_EQ(tally_.below_three.load(), 0u);
  EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFD), -1) << "descriptor 2 was opened";
  EXPECT_TRUE(fs::is_empty(root_ / "t"));
}

}  // namespace
