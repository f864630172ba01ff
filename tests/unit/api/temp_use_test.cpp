// What a call writes into TEMP and leaves there, as a host program sees it:
// an answer far past the 256 MiB bound fails with FileTooBig having written
// about the bound, not the answer; a call whose process is killed leaves no
// file named in TEMP.
#include "tavix.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/traced_query.h"
#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The largest answer a call returns.
constexpr uint64_t kAnswerBound = uint64_t{256} << 20;

// The bytes this process has handed to the system to write so far
// (/proc/self/io "wchar", every thread's, the copies between files too).
uint64_t bytesWritten() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

class TempUse : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tavix::testing::systemTempDir() / ("tavix_temp_use_test_" + std::to_string(getpid()));
    temp_ = root_ / "temp";
    fs::create_directories(temp_);
    setenv("TEMP", temp_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string put(const std::string& name, const std::string& bytes) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // The entries of TEMP whose name starts with "tavix_".
  std::vector<std::string> namedLeftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("tavix_", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // How many files of TEMP process `pid` holds open, named or not (the
  // system shows a file without a name as TEMP/#<number> (deleted)).
  size_t tempFilesHeld(pid_t pid) const {
    std::error_code ec;
    const std::string wanted = temp_.string() + "/";
    size_t held = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (!ec && target.rfind(wanted, 0) == 0) ++held;
    }
    return held;
  }

  // Runs `sql` in a child process whose standard input is `input` and kills
  // it (SIGKILL) once it holds `files` files of TEMP, a few milliseconds
  // after the last of them was made; false when the call ended first.
  bool killWhileHolding(const std::string& sql, int input, size_t files) {
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(input, 0);
      char* out = nullptr;
      tavix_query_csv(sql.c_str(), &out);
      _exit(3);
    }
    bool killed = false;
    for (int i = 0; i < 60000 && !killed; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return false;
      if (tempFilesHeld(pid) >= files) {
        usleep(5000);
        kill(pid, SIGKILL);
        killed = true;
      } else {
        usleep(500);
      }
    }
    if (!killed) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return killed;
  }

  fs::path root_;
  fs::path temp_;
};

// Whether the library counts two processors or more for this process, and
// so starts worker threads.
bool severalProcessors() { return tavix::platform::processorCount() >= 2; }

// 9 MiB of rows all of one key, each joined with the 100 rows of that key:
// 1.3 GB of joined rows, on workers and on one thread (a LIMIT keeps the
// rows on one thread).
TEST_F(TempUse, AManyToManyJoinFailsAtTheBoundAndWritesLittle) {
  std::string many = "k,v\n";
  for (uint64_t i = 1; many.size() < (uint64_t{9} << 20); ++i) many += "1," + std::to_string(i) + "\n";
  std::string dim = "k,w\n";
  for (int i = 1; i <= 100; ++i) dim += "1,w" + std::to_string(i) + "\n";
  const std::string m = put("mm.csv", many);
  const std::string d = put("mm_dim.csv", dim);
  const std::string join = "SELECT m.v, d.w FROM '" + m + "' m JOIN '" + d + "' d ON m.k = d.k";
  const struct {
    std::string sql;
    const char* path;
  } cases[] = {
      {join, severalProcessors() ? "join.parallel" : "join.one_thread"},
      {join + " LIMIT 2000000000", "join.one_thread"},
  };
  for (const auto& [sql, path] : cases) {
    const uint64_t before = bytesWritten();
    char* out = nullptr;
    tavix::PathTrace trace;
    ASSERT_EQ(tavix::queryTraced(sql.c_str(), &out, tavix::OutputFormat::csv, &trace), 1) << sql;
    EXPECT_STREQ(out, "error: FileTooBig") << sql;
    EXPECT_EQ(trace.text(), path) << sql;
    tavix_free(out);
    // The workers' files and the result file together: about twice the
    // bound at most.
    EXPECT_LE(bytesWritten() - before, 2 * kAnswerBound + (uint64_t{64} << 20)) << sql;
    EXPECT_TRUE(fs::is_empty(temp_)) << sql;
  }
}

// Killed while its workers probe a join, or while it copies standard input
// to its spool: nothing named is left in TEMP.
TEST_F(TempUse, AKilledCallLeavesNothingNamedInTemp) {
  std::string from = "k,v\n";
  for (uint64_t i = 1; from.size() < (uint64_t{16} << 20); ++i) from += "a," + std::to_string(i) + "\n";
  const std::string f = put("from.csv", from);
  const std::string d = put("dim.csv", "k,w\na,w1\na,w2\na,w3\na,w4\n");
  const int null_input = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_input, 0);
  if (severalProcessors()) {
    const std::string sql = "SELECT f.v, d.w FROM '" + f + "' f JOIN '" + d + "' d ON f.k = d.k";
    // The result file and a worker's file.
    EXPECT_TRUE(killWhileHolding(sql, null_input, 2));
    EXPECT_EQ(namedLeftovers(), std::vector<std::string>()) << "join";
  }
  close(null_input);

  // Standard input that never ends: the call waits in its spool copy.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const std::string rows = "a,b\n3,x\n1,y\n";
  ASSERT_EQ(write(pipe_ends[1], rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
  // The result file and the spool.
  EXPECT_TRUE(killWhileHolding("SELECT a FROM stdin ORDER BY a", pipe_ends[0], 2));
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_EQ(namedLeftovers(), std::vector<std::string>()) << "standard input";
}

// Where TEMP cannot hold files without a name, the call names its files
// and deletes the names at once; a name that cannot be deleted fails the
// call with the deletion's error and leaves nothing named behind, never an
// answer beside a leftover file.
TEST_F(TempUse, ANameThatCannotBeDeletedFailsTheCall) {
  const std::string t = put("t.csv", "a,b\n3,x\n1,y\n");
  const std::string sql = "SELECT a FROM '" + t + "' ORDER BY a";
  tavix::platform::FileFaults& faults = tavix::platform::fileFaults();
  faults.nameless_unsupported = true;
  static const struct {
    int refused_deletes;
    int code;
    const char* answer;
  } cases[] = {
      {0, 0, "a\n1\n3\n"},
      {1, 1, "error: AccessDenied"},
  };
  for (const auto& c : cases) {
    faults.refused_deletes = c.refused_deletes;
    char* out = nullptr;
    EXPECT_EQ(tavix_query_csv(sql.c_str(), &out), c.code) << c.refused_deletes;
    EXPECT_STREQ(out, c.answer) << c.refused_deletes;
    tavix_free(out);
    EXPECT_EQ(namedLeftovers(), std::vector<std::string>()) << c.refused_deletes;
  }
  faults.refused_deletes = 0;
  faults.nameless_unsupported = false;
}

}  // namespace
