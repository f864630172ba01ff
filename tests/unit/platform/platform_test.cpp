#include "platform/platform.h"
#include "support/scratch_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavix::platform {
namespace {

namespace fs = std::filesystem;

TEST(ErrnoMapping, FollowsTheOperation) {
  static const struct {
    int err;
    IoOp op;
    Error expected;
  } cases[] = {
      {ENOENT, IoOp::open, Error::FileNotFound},
      {EACCES, IoOp::open, Error::AccessDenied},
      {EPERM, IoOp::open, Error::AccessDenied},
      {ENOTDIR, IoOp::open, Error::NotDir},
      {EISDIR, IoOp::open, Error::IsDir},
      {ENAMETOOLONG, IoOp::open, Error::NameTooLong},
      {EEXIST, IoOp::create, Error::PathAlreadyExists},
      {EBADF, IoOp::read, Error::NotOpenForReading},
      {ECONNRESET, IoOp::read, Error::ConnectionResetByPeer},
      {EIO, IoOp::read, Error::Unexpected},
      {EBADF, IoOp::write, Error::NotOpenForWriting},
      {EPIPE, IoOp::write, Error::BrokenPipe},
      {ENOMEM, IoOp::write, Error::SystemResources},
      {ENOBUFS, IoOp::write, Error::SystemResources},
      {ESPIPE, IoOp::seek, Error::Unseekable},
      {EINVAL, IoOp::seek, Error::Unseekable},
      {EIO, IoOp::seek, Error::Unexpected},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorFromErrno(c.err, c.op), c.expected) << c.err << " op " << int(c.op);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tavix::testing::systemTempDir() / ("tavix_platform_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Files, OpenRefusesDirectoriesAndMissingFiles) {
  File f;
  EXPECT_EQ(openForReading(dir_.string(), f), Error::IsDir);
  EXPECT_EQ(openForReading((dir_ / "none.csv").string(), f), Error::FileNotFound);
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_EQ(openForReading((dir_ / "plain" / "x").string(), f), Error::NotDir);
  EXPECT_EQ(openForReading(std::string("a\0b", 3), f), Error::BadPathName);
}

TEST_F(Files, PositionedReadsLeaveThePositionAlone) {
  std::ofstream(dir_ / "data") << "0123456789";
  File f;
  ASSERT_EQ(openForReading((dir_ / "data").string(), f), Error::ok);
  char buf[4];
  size_t got = 0;
  ASSERT_EQ(readAt(f, 6, buf, 4, got), Error::ok);
  EXPECT_EQ(std::string(buf, got), "6789");
  ASSERT_EQ(readSome(f, buf, 2, got), Error::ok);
  EXPECT_EQ(std::string(buf, got), "01");
  uint64_t size = 0;
  ASSERT_EQ(fileSize(f, size), Error::ok);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(writeAll(f, "x", 1), Error::NotOpenForWriting);
  closeFile(f);
}

// The whole source lands at the target's position, whatever the source's
// own position, and the target's position moves past it: into a file (the
// copy inside the system) and into a pipe (by reads and writes).
TEST_F(Files, AppendWholeFileCopiesAfterThePosition) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20) + 17; ++i) big += std::to_string(i) + ",";
  std::ofstream(dir_ / "big") << big;
  std::ofstream(dir_ / "empty");
  File src, empty, dst;
  ASSERT_EQ(openForReading((dir_ / "big").string(), src), Error::ok);
  ASSERT_EQ(openForReading((dir_ / "empty").string(), empty), Error::ok);
  ASSERT_EQ(createExclusive((dir_ / "out").string(), dst), Error::ok);
  char buf[5];
  size_t got = 0;
  ASSERT_EQ(readSome(src, buf, sizeof buf, got), Error::ok);  // moves the source's position
  ASSERT_EQ(writeAll(dst, "head:", 5), Error::ok);
  ASSERT_EQ(appendWholeFile(src, dst), Error::ok);
  ASSERT_EQ(appendWholeFile(empty, dst), Error::ok);
  ASSERT_EQ(appendWholeFile(src, dst), Error::ok);
  ASSERT_EQ(writeAll(dst, ":tail", 5), Error::ok);
  closeFile(dst);
  std::ifstream in(dir_ / "out", std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(out == "head:" + big + big + ":tail") << out.size();

  std::ofstream(dir_ / "small") << "a,b\n1,2\n";
  File small;
  ASSERT_EQ(openForReading((dir_ / "small").string(), small), Error::ok);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(appendWholeFile(small, File{fds[1]}), Error::ok);
  ::close(fds[1]);
  char piped[32];
  const ssize_t n = ::read(fds[0], piped, sizeof piped);
  ::close(fds[0]);
  EXPECT_EQ(std::string(piped, n > 0 ? static_cast<size_t>(n) : 0), "a,b\n1,2\n");
  closeFile(src);
  closeFile(empty);
  closeFile(small);
}

// Reads and writes that the file system cuts short (every system call
// takes at most 7 bytes) still move every byte: a positioned read stops
// only at the end, the sequential and positioned writes and the copies
// carry on.
TEST_F(Files, ShortReadsAndWritesMoveEveryByte) {
  std::string bytes;
  for (int i = 0; bytes.size() < 5000; ++i) bytes += std::to_string(i) + ",";
  std::ofstream(dir_ / "source") << bytes;
  OwnedFile source, copy;
  ASSERT_OK(openForReading((dir_ / "source").string(), source));
  ASSERT_OK(createExclusive((dir_ / "copy").string(), copy));
  fileFaults().read_cut.store(7);
  fileFaults().write_cut.store(7);
  std::string read_back(bytes.size() + 10, '\0');
  size_t got = 0;
  const Error read = readAt(source.get(), 3, read_back.data(), read_back.size(), got);
  const Error exact = readExactlyAt(source.get(), 3, read_back.data(), bytes.size() - 3);
  const Error past_end = readExactlyAt(source.get(), 3, read_back.data(), bytes.size() - 2);
  const Error written = writeAll(copy.get(), bytes.data(), bytes.size());
  const Error appended = appendWholeFile(source.get(), copy.get());
  const Error copied = copyFileRangeAt(source.get(), 10, 4000, copy.get(), 2 * bytes.size());
  fileFaults().read_cut.store(0);
  fileFaults().write_cut.store(0);
  ASSERT_OK(read);
  EXPECT_EQ(got, bytes.size() - 3);
  EXPECT_OK(exact);
  EXPECT_EQ(past_end, Error::EndOfStream);
  EXPECT_OK(written);
  EXPECT_OK(appended);
  EXPECT_OK(copied);
  std::ifstream in(dir_ / "copy", std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(out == bytes + bytes + bytes.substr(10, 4000)) << out.size();
}

// Closes a standard descriptor for the lifetime of the object and gives the
// process's own back afterwards.
class ClosedDescriptor {
 public:
  explicit ClosedDescriptor(int fd) : fd_(fd), saved_(fcntl(fd, F_DUPFD_CLOEXEC, 10)) {
    ::close(fd_);
  }
  ~ClosedDescriptor() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    ::close(saved_);
  }
  ClosedDescriptor(const ClosedDescriptor&) = delete;
  ClosedDescriptor& operator=(const ClosedDescriptor&) = delete;

 private:
  int fd_;
  int saved_;
};

// With descriptors 0, 1 and 2 closed every file made here is at 3 or
// above, the closed ones stay closed, and standard input is missing.
TEST_F(Files, FilesNeverTakeAClosedStandardDescriptor) {
  std::ofstream(dir_ / "data") << "a,b\n";
  std::vector<int> seen;
  setDescriptorObserver(
      [](int fd, void* context) { static_cast<std::vector<int>*>(context)->push_back(fd); }, &seen);
  {
    const ClosedDescriptor no_input(STDIN_FILENO);
    const ClosedDescriptor no_output(STDOUT_FILENO);
    const ClosedDescriptor no_error(STDERR_FILENO);
    OwnedFile opened, created, nameless, input;
    File made;
    bool supported = false;
    EXPECT_OK(openForReading((dir_ / "data").string(), opened));
    EXPECT_OK(createExclusive((dir_ / "new").string(), created));
    EXPECT_OK(createNameless(dir_.string(), made, supported));
    nameless.reset(made);
    EXPECT_EQ(standardInput(input), Error::NoStandardHandleAttached);
    EXPECT_FALSE(input.isOpen());
    writeStandardError("nowhere\n");
    for (const OwnedFile* f : {&opened, &created, &nameless})
      EXPECT_TRUE(!f->isOpen() || f->get().fd >= 3) << f->get().fd;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
  }
  setDescriptorObserver(nullptr, nullptr);
  EXPECT_GE(seen.size(), 2u);
  for (const int fd : seen) EXPECT_GE(fd, 3);
}

// Standard input is handed out as a private duplicate: it reads the
// process's input from where it stands, and closing it leaves descriptor 0
// open.
TEST_F(Files, StandardInputIsAPrivateDuplicate) {
  std::ofstream(dir_ / "input") << "a,b\n1,2\n";
  const int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  const int fd = ::open((dir_ / "input").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
  ::close(fd);
  char head[4];
  ASSERT_EQ(::read(STDIN_FILENO, head, sizeof head), 4);
  {
    OwnedFile input;
    ASSERT_OK(standardInput(input));
    EXPECT_GE(input.get().fd, 3);
    char rest[16];
    size_t got = 0;
    ASSERT_OK(readSome(input.get(), rest, sizeof rest, got));
    EXPECT_EQ(std::string(rest, got), "1,2\n");
  }
  EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
  if (saved >= 0) {
    dup2(saved, STDIN_FILENO);
    ::close(saved);
  } else {
    ::close(STDIN_FILENO);
  }
}

// A released stretch gives its space back where the file system can, reads
// as zeros, and leaves the size, the position and the bytes around it
// alone.
TEST_F(Files, ReleasedRangesGiveTheirSpaceBack) {
  File f;
  ASSERT_EQ(createExclusive((dir_ / "scratch").string(), f), Error::ok);
  const std::string block(1u << 20, 'r');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(writeAll(f, block.data(), block.size()), Error::ok);
  struct stat before {};
  ASSERT_EQ(::fstat(f.fd, &before), 0);
  releaseFileRange(f, 1u << 20, 2u << 20);
  releaseFileRange(f, 0, 0);
  struct stat after {};
  ASSERT_EQ(::fstat(f.fd, &after), 0);
  EXPECT_EQ(after.st_size, 4 << 20);
  uint64_t position = 0;
  ASSERT_EQ(filePosition(f, position), Error::ok);
  EXPECT_EQ(position, 4u << 20);
  if (after.st_blocks < before.st_blocks) {
    // 512-byte blocks: about 2 MiB fewer.
    EXPECT_GE(before.st_blocks - after.st_blocks, (2 << 20) / 512 - 16);
    char byte = 0;
    size_t got = 0;
    ASSERT_EQ(readAt(f, 2u << 20, &byte, 1, got), Error::ok);
    EXPECT_EQ(byte, '\0');
  }
  char edge[2] = {};
  size_t got = 0;
  ASSERT_EQ(readAt(f, (1u << 20) - 1, edge, 1, got), Error::ok);
  ASSERT_EQ(readAt(f, 3u << 20, edge + 1, 1, got), Error::ok);
  EXPECT_EQ(std::string(edge, 2), "rr");
  closeFile(f);
}

TEST(Threads, RunWithTheRequestedStack) {
  struct Ctx {
    std::atomic<int> ran{0};
  } ctx;
  Thread t;
  ASSERT_EQ(startThread(t, kWorkerThreadStack,
                        [](void* p) {
                          // Touch most of a 16 MiB stack.
                          volatile char big[12 << 20];
                          big[0] = 1;
                          big[sizeof big - 1] = 1;
                          static_cast<Ctx*>(p)->ran = big[0] + big[sizeof big - 1];
                        },
                        &ctx),
            Error::ok);
  joinThread(t);
  EXPECT_EQ(ctx.ran.load(), 2);
}

TEST_F(Files, OwnedFileClosesItsDescriptorOnceAndMovesOwnership) {
  std::ofstream(dir_ / "data") << "abc";
  auto isOpenDescriptor = [](File f) { return ::fcntl(f.fd, F_GETFD) != -1; };
  File seen;
  {
    OwnedFile a;
    ASSERT_EQ(openForReading((dir_ / "data").string(), a), Error::ok);
    seen = a.get();
    OwnedFile b(std::move(a));
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(b.get().fd, seen.fd);
    OwnedFile c;
    c = std::move(b);
    EXPECT_TRUE(isOpenDescriptor(c.get()));
    // A failed open leaves the owner empty and closes what it held.
    EXPECT_EQ(openForReading((dir_ / "missing").string(), c), Error::FileNotFound);
    EXPECT_FALSE(c.isOpen());
    EXPECT_FALSE(isOpenDescriptor(seen));
    ASSERT_EQ(openForReading((dir_ / "data").string(), c), Error::ok);
    seen = c.get();
  }
  EXPECT_FALSE(isOpenDescriptor(seen));
}

TEST(Threads, GroupRunsEveryIndexOnceAndJoinsThemAll) {
  for (size_t count : {0, 1, 5, 64}) {
    std::vector<std::atomic<int>> runs(count);
    size_t started = 99;
    ASSERT_EQ(runThreads(count, kWorkerThreadStack,
                         [](void* arg, size_t i) {
                           (*static_cast<std::vector<std::atomic<int>>*>(arg))[i].fetch_add(1);
                         },
                         &runs, started),
              Error::ok);
    EXPECT_EQ(started, count);
    // Every thread has been joined: all counts are final.
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
  }
}

// Counts the threads that have ended after running a group's body (a
// thread-local object's destructor runs when its thread ends).
std::atomic<int> g_ended_threads{0};
struct EndCounter {
  bool armed = false;
  ~EndCounter() {
    if (armed) g_ended_threads.fetch_add(1);
  }
};
thread_local EndCounter t_end_counter;

// One group of a crew: every index meets every other (they run at once), and
// each records the thread it ran on.
struct CrewGroup {
  size_t count = 0;
  std::atomic<size_t> arrived{0};
  std::vector<std::atomic<int>> runs;
  std::vector<std::thread::id> ran_on;
  bool nested = false;  // each index also runs a group of two of its own
  std::atomic<int> nested_runs{0};

  explicit CrewGroup(size_t n) : count(n), runs(n), ran_on(n) {}

  static void body(void* arg, size_t i) {
    CrewGroup& g = *static_cast<CrewGroup*>(arg);
    t_end_counter.armed = true;
    g.runs[i].fetch_add(1);
    g.ran_on[i] = std::this_thread::get_id();
    g.arrived.fetch_add(1);
    while (g.arrived.load() < g.count) std::this_thread::yield();
    if (g.nested) {
      size_t started = 0;
      EXPECT_EQ(runThreads(2, kWorkerThreadStack,
                           [](void* a, size_t) {
                             t_end_counter.armed = true;
                             static_cast<CrewGroup*>(a)->nested_runs.fetch_add(1);
                           },
                           &g, started),
                Error::ok);
    }
  }
};

// Groups run one after the other under a crew scope run every index once, at
// once, index i always on the crew's thread i, which waits between groups
// and ends with the scope; a group a crew thread starts runs on threads of
// its own. Without a scope every group's threads end with the group.
TEST(Threads, CrewRunsEveryGroupOnItsThreadsAndEndsThemWithTheScope) {
  g_ended_threads = 0;
  std::vector<std::thread::id> crew;  // the thread of each index seen so far
  {
    WorkerCrewScope scope;
    for (size_t count : {3, 8, 0, 2, 8, 5}) {
      CrewGroup g(count);
      g.nested = count == 2;
      size_t started = 99;
      ASSERT_EQ(runThreads(count, kWorkerThreadStack, &CrewGroup::body, &g, started), Error::ok);
      EXPECT_EQ(started, count);
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(g.runs[i].load(), 1) << count << " " << i;
        EXPECT_NE(g.ran_on[i], std::this_thread::get_id());
        if (i < crew.size()) {
          EXPECT_EQ(g.ran_on[i], crew[i]) << count << " " << i;
        } else {
          crew.push_back(g.ran_on[i]);
        }
      }
      if (g.nested) {
        EXPECT_EQ(g.nested_runs.load(), 4);
      }
    }
    ASSERT_EQ(crew.size(), 8u);
    // Only the nested groups' threads have ended.
    EXPECT_EQ(g_ended_threads.load(), 4);
  }
  EXPECT_EQ(g_ended_threads.load(), 4 + 8);
  for (size_t i = 0; i < crew.size(); ++i)
    for (size_t j = i + 1; j < crew.size(); ++j) EXPECT_NE(crew[i], crew[j]);

  g_ended_threads = 0;
  CrewGroup g(3);
  size_t started = 0;
  ASSERT_EQ(runThreads(3, kWorkerThreadStack, &CrewGroup::body, &g, started), Error::ok);
  EXPECT_EQ(g_ended_threads.load(), 3);
}

TEST(Threads, MutexLockSerialisesItsScope) {
  struct Shared {
    Mutex mutex;
    uint64_t counter = 0;  // touched only under the lock
  } shared;
  constexpr size_t kThreads = 8;
  constexpr uint64_t kRounds = 20000;
  size_t started = 0;
  ASSERT_EQ(runThreads(kThreads, kWorkerThreadStack,
                       [](void* arg, size_t) {
                         Shared& s = *static_cast<Shared*>(arg);
                         for (uint64_t r = 0; r < kRounds; ++r) {
                           MutexLock lock(s.mutex);
                           ++s.counter;
                         }
                       },
                       &shared, started),
            Error::ok);
  EXPECT_EQ(shared.counter, kThreads * kRounds);
}

TEST(StandardError, LockIsReentrantAndBrokenPipesAreHarmless) {
  lockStandardError();
  lockStandardError();
  unlockStandardError();
  unlockStandardError();

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  close(fds[0]);  // nobody reads: writing raises SIGPIPE / EPIPE
  writeStandardError("Worker thread error: test\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  SUCCEED();  // still alive
}

TEST(Process, ProcessorsClockAndTemp) {
  EXPECT_GE(processorCount(), 1u);
  __int128 a = nowNanoseconds();
  __int128 b = nowNanoseconds();
  EXPECT_GT(a, static_cast<__int128>(1'600'000'000) * 1'000'000'000);
  EXPECT_GE(b, a);
  setenv("TEMP", "", 1);
  std::string value;
  EXPECT_FALSE(readTempDirectory(value));
  setenv("TEMP", "/x", 1);
  EXPECT_TRUE(readTempDirectory(value));
  EXPECT_EQ(value, "/x");
}

}  // namespace
}  // namespace tavix::platform
