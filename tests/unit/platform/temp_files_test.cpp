#include "platform/temp_files.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavix {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tavix::testing::systemTempDir() / ("tavix_temp_files_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const char* old = std::getenv("TEMP");
    had_temp_ = old != nullptr;
    if (had_temp_) old_temp_ = old;
    setenv("TEMP", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_temp_) setenv("TEMP", old_temp_.c_str(), 1);
    else unsetenv("TEMP");
    fs::remove_all(dir_);
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}));
  }
  fs::path dir_;
  bool had_temp_ = false;
  std::string old_temp_;
};

TEST(TempPath, NamesCarryTagAndNanoseconds) {
  __int128 ns = static_cast<__int128>(1733000000000000000LL) * 10 + 7;
  EXPECT_EQ(formatTempPath("/t", "stdin_spool", ns), "/t/tavix_stdin_spool_17330000000000000007.tmp");
}

TEST_F(TempDir, NamedScratchFilesKeepTheirNameUntilDeleted) {
  platform::File a, b;
  std::string pa, pb;
  ASSERT_EQ(createNamedTempFile("joinagg", a, pa), Error::ok);
  ASSERT_EQ(createNamedTempFile("joinagg", b, pb), Error::ok);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(fs::path(pa).parent_path(), dir_);
  EXPECT_EQ(fs::path(pa).filename().string().rfind("tavix_joinagg_", 0), 0u);
  EXPECT_EQ(entries(), 2u);
  // A second handle opened by the name reads what the first one wrote.
  ASSERT_EQ(platform::writeAll(a, "abc", 3), Error::ok);
  platform::File again;
  ASSERT_EQ(platform::openForReading(pa, again), Error::ok);
  char buf[4] = {};
  size_t got = 0;
  ASSERT_EQ(platform::readSome(again, buf, 3, got), Error::ok);
  EXPECT_EQ(std::string(buf, got), "abc");
  for (platform::File* f : {&a, &b, &again}) platform::closeFile(*f);
  ASSERT_EQ(platform::deleteFile(pa), Error::ok);
  ASSERT_EQ(platform::deleteFile(pb), Error::ok);
  EXPECT_EQ(entries(), 0u);
}

// The name an open descriptor was created under, as the system shows it
// (" (deleted)" after a name that is gone).
std::string createdName(platform::File f) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(f.fd), ec).string();
}

// The result file and scratch files are made in TEMP, each a file of its
// own with mode 0600, and have no name there: a process that dies during a
// call leaves nothing named behind. They are read and written through
// their handles.
TEST_F(TempDir, ResultAndScratchFilesAreNameless) {
  static const struct {
    const char* what;
    Error (*create)(platform::File&);
  } makers[] = {
      {"result file", createResultFile},
      {"spool", [](platform::File& f) { return createTempFile("stdin_spool", f); }},
  };
  for (const auto& m : makers) {
    platform::File a, b;
    ASSERT_EQ(m.create(a), Error::ok) << m.what;
    ASSERT_EQ(m.create(b), Error::ok) << m.what;
    EXPECT_EQ(entries(), 0u) << m.what;
    const std::string name_a = createdName(a), name_b = createdName(b);
    EXPECT_NE(name_a, name_b) << m.what;
    for (const std::string& name : {name_a, name_b}) {
      EXPECT_EQ(name.rfind(dir_.string() + "/", 0), 0u) << m.what << ": " << name;
      EXPECT_TRUE(name.ends_with(" (deleted)")) << m.what << ": " << name;
    }
    struct stat st {};
    ASSERT_EQ(fstat(a.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << m.what;
    ASSERT_EQ(platform::writeAll(a, "abc", 3), Error::ok);
    ASSERT_EQ(platform::seekTo(a, 0), Error::ok);
    char buf[4] = {};
    size_t got = 0;
    ASSERT_EQ(platform::readSome(a, buf, 3, got), Error::ok);
    EXPECT_EQ(std::string(buf, got), "abc") << m.what;
    platform::closeFile(a);
    platform::closeFile(b);
  }
}

// Where files without a name cannot be made, a scratch file is named and
// its name deleted at once. A name that cannot be deleted fails the call
// with the deletion's error, the file closed: when the name can be deleted
// once the file is closed it is gone; when it cannot be deleted at all the
// call still fails instead of leaving it behind unreported.
TEST_F(TempDir, ANameThatCannotBeDeletedFailsTheCall) {
  platform::FileFaults& faults = platform::fileFaults();
  faults.nameless_unsupported = true;
  static const struct {
    int refused_deletes;
    Error expected;
    size_t names_left;
  } cases[] = {
      {0, Error::ok, 0},
      {1, Error::AccessDenied, 0},
      {2, Error::AccessDenied, 1},  // the name outlives every attempt
  };
  for (const auto& c : cases) {
    faults.refused_deletes = c.refused_deletes;
    for (const std::string_view tag : {"", "join", "stdin_spool"}) {
      platform::File f;
      EXPECT_EQ(createTempFile(tag, f), c.expected) << c.refused_deletes << " " << tag;
      EXPECT_EQ(entries(), c.names_left) << c.refused_deletes << " " << tag;
      if (c.expected == Error::ok) {
        EXPECT_TRUE(createdName(f).ends_with(" (deleted)")) << createdName(f);
        platform::closeFile(f);
      } else {
        EXPECT_EQ(f.fd, -1) << c.refused_deletes << " " << tag;
      }
      faults.refused_deletes = c.refused_deletes;
      for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    }
  }
  faults.refused_deletes = 0;
  faults.nameless_unsupported = false;
}

TEST_F(TempDir, ExclusiveCreateRefusesPlantedLinks) {
  fs::path target = dir_ / "victim";
  fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  platform::File f;
  EXPECT_EQ(platform::createExclusive(link.string(), f), Error::PathAlreadyExists);
  EXPECT_FALSE(fs::exists(target));
}

// Names from a fixed clock value: the first `taken` of them exist already,
// made by someone else, as does the one just past the search's reach.
TEST_F(TempDir, ANameSearchHandsBackOnlyTheFileItCreated) {
  const __int128 first = static_cast<__int128>(1733000000000000000LL);
  const std::string dir = dir_.string();
  auto plant = [&](__int128 ns) {
    std::ofstream(formatTempPath(dir, "", ns)) << "theirs";
  };
  struct Case {
    int taken;
    Error expected;
  };
  for (const Case c : {Case{0, Error::ok}, Case{3, Error::ok}, Case{999, Error::ok},
                       Case{1000, Error::PathAlreadyExists}}) {
    SCOPED_TRACE(c.taken);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (int i = 0; i < c.taken; ++i) plant(first + i);
    plant(first + 1000);
    platform::File f;
    std::string path = "stale";
    ASSERT_EQ(createUniqueFile(dir, "", first, f, path), c.expected);
    if (c.expected == Error::ok) {
      EXPECT_EQ(path, formatTempPath(dir, "", first + c.taken));
      platform::closeFile(f);
      ASSERT_OK(platform::deleteFile(path));
    } else {
      EXPECT_EQ(path, "");
    }
    // Every planted file is still there and still holds its bytes.
    EXPECT_EQ(entries(), static_cast<size_t>(c.taken) + 1);
    for (int i : {0, c.taken - 1, 1000}) {
      if (i < 0) continue;
      std::ifstream in(formatTempPath(dir, "", first + i));
      std::string bytes;
      in >> bytes;
      EXPECT_EQ(bytes, i < c.taken || i == 1000 ? "theirs" : "") << i;
    }
  }
}

TEST_F(TempDir, AFailedCreateNamesNoFile) {
  setenv("TEMP", (dir_ / "missing").c_str(), 1);
  platform::File f;
  EXPECT_EQ(createResultFile(f), Error::FileNotFound);
  std::string path = "stale";
  EXPECT_EQ(createNamedTempFile("joinagg", f, path), Error::FileNotFound);
  EXPECT_EQ(path, "");
}

TEST_F(TempDir, MissingTempDirectoryFailsWithFileNotFound) {
  setenv("TEMP", (dir_ / "missing").c_str(), 1);
  platform::File f;
  EXPECT_EQ(createResultFile(f), Error::FileNotFound);
}

// Result and scratch files alike: none is written to the working directory.
TEST(ResultFile, UnsetOrEmptyTempFallsBackToTmp) {
  const char* old = std::getenv("TEMP");
  std::string saved = old ? old : "";
  for (bool empty : {false, true}) {
    if (empty) setenv("TEMP", "", 1);
    else unsetenv("TEMP");
    platform::File f;
    std::string path;
    ASSERT_EQ(createResultFile(f), Error::ok);
    EXPECT_EQ(createdName(f).rfind("/tmp/", 0), 0u) << createdName(f);
    platform::closeFile(f);
    ASSERT_EQ(createNamedTempFile("joinagg", f, path), Error::ok);
    EXPECT_EQ(path.rfind("/tmp/tavix_joinagg_", 0), 0u) << path;
    platform::closeFile(f);
    ASSERT_EQ(platform::deleteFile(path), Error::ok);
  }
  if (old) setenv("TEMP", saved.c_str(), 1);
}

}  // namespace
}  // namespace tavix
