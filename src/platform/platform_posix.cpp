// POSIX implementation of the platform surface (see platform.h).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/platform.h"

namespace tavix::platform {

namespace {

// Paths from the statement are not NUL-terminated; the system calls need a
// terminated copy.
Error terminatedPath(std::string_view path, std::string& out) noexcept {
  if (path.find('\0') != std::string_view::npos) return Error::BadPathName;
  if (path.empty()) return Error::FileNotFound;
  try {
    out.assign(path);
  } catch (...) {
    return Error::OutOfMemory;
  }
  return Error::ok;
}

}  // namespace

Error errorFromErrno(int err, IoOp op) noexcept {
  switch (op) {
    case IoOp::open:
    case IoOp::create:
      switch (err) {
        case ENOENT: return Error::FileNotFound;
        case EACCES:
        case EPERM:
        case ETXTBSY: return Error::AccessDenied;
        case EEXIST: return Error::PathAlreadyExists;
        case EISDIR: return Error::IsDir;
        case ENOTDIR: return Error::NotDir;
        case ENAMETOOLONG: return Error::NameTooLong;
        case ELOOP: return Error::SymLinkLoop;
        case ENXIO:
        case ENODEV: return Error::NoDevice;
        case EMFILE: return Error::ProcessFdQuotaExceeded;
        case ENFILE: return Error::SystemFdQuotaExceeded;
        case ENOSPC: return Error::NoSpaceLeft;
        case EROFS: return Error::ReadOnlyFileSystem;
        case ENOMEM: return Error::SystemResources;
        default: return Error::Unexpected;
      }
    case IoOp::read:
      switch (err) {
        case EACCES:
        case EPERM: return Error::AccessDenied;
        case EBADF: return Error::NotOpenForReading;
        case EISDIR: return Error::IsDir;
        case ECONNRESET: return Error::ConnectionResetByPeer;
        default: return Error::Unexpected;
      }
    case IoOp::write:
      switch (err) {
        case EACCES:
        case EPERM: return Error::AccessDenied;
        case EBADF: return Error::NotOpenForWriting;
        case ENOMEM:
        case ENOBUFS: return Error::SystemResources;
        case ECONNRESET: return Error::ConnectionResetByPeer;
        case EPIPE: return Error::BrokenPipe;
        case ENOSPC: return Error::NoSpaceLeft;
        case EFBIG: return Error::FileTooBig;
        case EDQUOT: return Error::DiskQuota;
        default: return Error::Unexpected;
      }
    case IoOp::seek:
      switch (err) {
        case ESPIPE:
        case EINVAL: return Error::Unseekable;
        default: return Error::Unexpected;
      }
    case IoOp::size: return Error::Unexpected;
  }
  return Error::Unexpected;
}

namespace {

// The lowest descriptor this layer hands out: 0, 1 and 2 are the process's
// standard streams, whether open or not.
constexpr int kFirstOwnDescriptor = 3;

// Between making descriptors and looking at the standard ones. A call that
// makes a descriptor holds it shared from the system call until the
// descriptor is at 3 or above, so several calls make descriptors at once; a
// look at descriptor 0 or 2 holds it exclusive, and so never sees a file
// that landed there for a moment. A waiting exclusive side goes first, so a
// stream of opens cannot keep a look at standard input waiting; no thread
// takes the shared side twice (which that order would deadlock).
pthread_rwlock_t g_descriptor_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

class DescriptorLock {
 public:
  enum class Side { shared, exclusive };
  explicit DescriptorLock(Side side) noexcept {
    if (side == Side::shared)
      pthread_rwlock_rdlock(&g_descriptor_lock);
    else
      pthread_rwlock_wrlock(&g_descriptor_lock);
  }
  ~DescriptorLock() { pthread_rwlock_unlock(&g_descriptor_lock); }
  DescriptorLock(const DescriptorLock&) = delete;
  DescriptorLock& operator=(const DescriptorLock&) = delete;
};

// The tests' descriptor observer and its context (setDescriptorObserver).
struct DescriptorWatch {
  std::atomic<DescriptorObserver> observer{nullptr};
  std::atomic<void*> context{nullptr};
};

DescriptorWatch g_descriptor_watch;

void noteDescriptor(int fd) noexcept {
  const DescriptorObserver observer = g_descriptor_watch.observer.load(std::memory_order_acquire);
  if (observer != nullptr) [[unlikely]]
    observer(fd, g_descriptor_watch.context.load(std::memory_order_acquire));
}

// Moves a descriptor below 3 up to the lowest free one from 3 (close on
// exec), closing the low one. Called under the shared descriptor lock.
// Returns the descriptor, or -1 with errno set when it cannot be moved (the
// low one is closed then too).
int moveAboveStandardStreams(int fd) noexcept {
  if (fd < 0 || fd >= kFirstOwnDescriptor) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwnDescriptor);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// Runs `make`, a system call that returns a new descriptor or -1 with
// errno (retried on EINTR), under the descriptor lock on `side`, and moves
// its descriptor to 3 or above before the lock is let go. Returns the
// descriptor, or -1 with errno set.
template <typename Make>
int makeDescriptor(DescriptorLock::Side side, Make&& make) noexcept {
  int fd;
  int err = 0;
  {
    DescriptorLock lock(side);
    do {
      fd = make();
    } while (fd < 0 && errno == EINTR);
    fd = moveAboveStandardStreams(fd);
    err = errno;
  }
  if (fd < 0) {
    errno = err;
    return fd;
  }
  noteDescriptor(fd);
  return fd;
}

// A descriptor of a file opened or created here: made under the shared
// side, so several calls make theirs at once.
template <typename Make>
int makeDescriptor(Make&& make) noexcept {
  return makeDescriptor(DescriptorLock::Side::shared, make);
}

// A private duplicate of standard descriptor `fd` (0 or 2) at 3 or above,
// taken under the exclusive descriptor lock, so it is the host's descriptor
// and never a file another call made that sat there for a moment. Returns
// -1 with errno set (EBADF: the process has no such descriptor open).
int duplicateStandardDescriptor(int fd) noexcept {
  return makeDescriptor(DescriptorLock::Side::exclusive,
                        [fd] { return fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwnDescriptor); });
}

// The most bytes one system read or write may take: `len`, or the cut a
// test set (FileFaults).
size_t cutRequest(size_t len, const std::atomic<size_t>& cut) noexcept {
  const size_t most = cut.load(std::memory_order_relaxed);
  return most != 0 && most < len ? most : len;
}

// What a path that opened but is no regular file stands for: a directory is
// IsDir; a FIFO, socket or device gives no file to size or seek in.
Error notRegularFile(mode_t mode) noexcept {
  return S_ISDIR(mode) ? Error::IsDir : Error::Unseekable;
}

}  // namespace

Error openForReading(std::string_view path, File& out) noexcept {
  std::string p;
  TAVIX_TRY(terminatedPath(path, p));
  // Without blocking: opening a FIFO that has no writer would otherwise wait
  // for one for ever.
  const int fd =
      makeDescriptor([&] { return ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all; it is no file either.
    struct stat st;
    if (err == ENXIO && ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return Error::Unseekable;
    return errorFromErrno(err, IoOp::open);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return errorFromErrno(err, IoOp::size);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegularFile(st.st_mode);
  }
  // Reads of the regular file that remains block as usual.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return Error::Unexpected;
  }
  out.fd = fd;
  return Error::ok;
}

Error refuseNonRegularPath(std::string_view path) noexcept {
  std::string p;
  // A path that cannot even be written out meets its error when opened.
  if (terminatedPath(path, p) != Error::ok) return Error::ok;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return Error::ok;
  return notRegularFile(st.st_mode);
}

Error createExclusive(std::string_view path, File& out) noexcept {
  std::string p;
  TAVIX_TRY(terminatedPath(path, p));
  const int fd = makeDescriptor(
      [&] { return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd < 0) return errorFromErrno(errno, IoOp::create);
  out.fd = fd;
  return Error::ok;
}

Error createNameless(std::string_view directory, File& out, bool& supported) noexcept {
  supported = true;
  std::string p;
  TAVIX_TRY(terminatedPath(directory, p));
  if (fileFaults().nameless_unsupported.load(std::memory_order_relaxed)) {
    supported = false;
    return Error::ok;
  }
  // O_EXCL: the file can never be given a name later either.
  const int fd = makeDescriptor(
      [&] { return ::open(p.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0) {
    // A file system without such files refuses with EOPNOTSUPP; a kernel
    // without them takes the directory for a file to open (EISDIR) or
    // refuses the flag (EINVAL).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      supported = false;
      return Error::ok;
    }
    return errorFromErrno(errno, IoOp::create);
  }
  out.fd = fd;
  return Error::ok;
}

namespace {

// Runs `open` into an owner: what it held is closed first, and it holds the
// new descriptor only when `open` succeeds.
template <typename Open>
Error openInto(OwnedFile& out, Open&& open) noexcept {
  out.reset();
  File file;
  TAVIX_TRY(open(file));
  out.reset(file);
  return Error::ok;
}

}  // namespace

Error openForReading(std::string_view path, OwnedFile& out) noexcept {
  return openInto(out, [&](File& f) { return openForReading(path, f); });
}

Error createExclusive(std::string_view path, OwnedFile& out) noexcept {
  return openInto(out, [&](File& f) { return createExclusive(path, f); });
}

FileFaults& fileFaults() noexcept {
  static FileFaults faults;
  return faults;
}

Error deleteFile(std::string_view path) noexcept {
  std::string p;
  TAVIX_TRY(terminatedPath(path, p));
  FileFaults& faults = fileFaults();
  if (faults.refused_deletes.load(std::memory_order_relaxed) > 0 &&
      faults.refused_deletes.fetch_sub(1, std::memory_order_relaxed) > 0)
    return errorFromErrno(EPERM, IoOp::open);
  if (::unlink(p.c_str()) != 0) return errorFromErrno(errno, IoOp::open);
  return Error::ok;
}

void closeFile(File& file) noexcept {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
}

Error fileSize(File file, uint64_t& size) noexcept {
  struct stat st;
  if (fstat(file.fd, &st) != 0) return errorFromErrno(errno, IoOp::size);
  size = static_cast<uint64_t>(st.st_size);
  return Error::ok;
}

namespace {

// The tests' read observer and its context (setReadObserver).
struct ReadWatch {
  std::atomic<ReadObserver> observer{nullptr};
  std::atomic<void*> context{nullptr};
};

ReadWatch g_read_watch;

}  // namespace

void setReadObserver(ReadObserver observer, void* context) noexcept {
  g_read_watch.observer.store(nullptr, std::memory_order_release);
  g_read_watch.context.store(context, std::memory_order_release);
  g_read_watch.observer.store(observer, std::memory_order_release);
}

void setDescriptorObserver(DescriptorObserver observer, void* context) noexcept {
  g_descriptor_watch.observer.store(nullptr, std::memory_order_release);
  g_descriptor_watch.context.store(context, std::memory_order_release);
  g_descriptor_watch.observer.store(observer, std::memory_order_release);
}

Error readSome(File file, void* buf, size_t len, size_t& got) noexcept {
  if (const ReadObserver observer = g_read_watch.observer.load(std::memory_order_acquire);
      observer != nullptr) [[unlikely]] {
    const off_t at = ::lseek(file.fd, 0, SEEK_CUR);
    observer(file, at < 0 ? UINT64_MAX : static_cast<uint64_t>(at), len,
             g_read_watch.context.load(std::memory_order_acquire));
  }
  for (;;) {
    ssize_t n = ::read(file.fd, buf, cutRequest(len, fileFaults().read_cut));
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return Error::ok;
    }
    if (errno == EINTR) continue;
    // A reader whose writer went away has simply reached the end.
    if (errno == EPIPE) {
      got = 0;
      return Error::ok;
    }
    return errorFromErrno(errno, IoOp::read);
  }
}

Error readAt(File file, uint64_t offset, void* buf, size_t len, size_t& got) noexcept {
  if (const ReadObserver observer = g_read_watch.observer.load(std::memory_order_acquire);
      observer != nullptr) [[unlikely]]
    observer(file, offset, len, g_read_watch.context.load(std::memory_order_acquire));
  // A read may give fewer bytes than asked for before the end of the file;
  // only a read that gives none finds the end.
  char* to = static_cast<char*>(buf);
  got = 0;
  while (got < len) {
    const ssize_t n = ::pread(file.fd, to + got, cutRequest(len - got, fileFaults().read_cut),
                              static_cast<off_t>(offset + got));
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return errorFromErrno(errno, IoOp::read);
  }
  return Error::ok;
}

Error readExactlyAt(File file, uint64_t offset, void* buf, size_t len) noexcept {
  size_t got = 0;
  TAVIX_TRY(readAt(file, offset, buf, len, got));
  return got == len ? Error::ok : Error::EndOfStream;
}

Error writeAll(File file, const void* data, size_t len) noexcept {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(file.fd, p, cutRequest(len, fileFaults().write_cut));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorFromErrno(errno, IoOp::write);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Error::ok;
}

Error appendWholeFile(File from, File to) noexcept {
  // Page-cache to page-cache inside the kernel: the bytes never pass through
  // a buffer here. Filesystems that cannot copy so (or across devices) say
  // so on the first call, before anything is written.
  loff_t in = 0;
  for (;;) {
    const size_t want = cutRequest(size_t{1} << 30, fileFaults().read_cut);
    const ssize_t n = ::copy_file_range(from.fd, &in, to.fd, nullptr, want, 0);
    if (n > 0) continue;
    if (n == 0) return Error::ok;
    if (errno == EINTR) continue;
    if (in == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      break;
    return errorFromErrno(errno, IoOp::write);
  }
  constexpr size_t kBufferBytes = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferBytes]);
  if (buffer == nullptr) return Error::OutOfMemory;
  for (uint64_t offset = 0;;) {
    size_t got = 0;
    TAVIX_TRY(readAt(from, offset, buffer.get(), kBufferBytes, got));
    if (got == 0) return Error::ok;
    TAVIX_TRY(writeAll(to, buffer.get(), got));
    offset += got;
  }
}

namespace {

Error writeAllAt(File file, uint64_t offset, const char* p, size_t len) noexcept {
  while (len > 0) {
    const ssize_t n =
        ::pwrite(file.fd, p, cutRequest(len, fileFaults().write_cut), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorFromErrno(errno, IoOp::write);
    }
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return Error::ok;
}

}  // namespace

Error copyFileRangeAt(File from, uint64_t from_offset, uint64_t length, File to,
                      uint64_t to_offset) noexcept {
  // Page-cache to page-cache inside the kernel: the bytes never pass through
  // a buffer here. Filesystems that cannot copy so (or across devices) say
  // so on the first call, before anything is written.
  loff_t in = static_cast<loff_t>(from_offset);
  loff_t out = static_cast<loff_t>(to_offset);
  uint64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
    const ssize_t n =
        ::copy_file_range(from.fd, &in, to.fd, &out, cutRequest(want, fileFaults().read_cut), 0);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return Error::EndOfStream;
    if (errno == EINTR) continue;
    if (left == length && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      break;
    return errorFromErrno(errno, IoOp::write);
  }
  if (left == 0) return Error::ok;
  constexpr size_t kBufferBytes = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferBytes]);
  if (buffer == nullptr) return Error::OutOfMemory;
  for (uint64_t done = 0; done < length;) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, kBufferBytes));
    TAVIX_TRY(readAt(from, from_offset + done, buffer.get(), want, got));
    if (got == 0) return Error::EndOfStream;
    TAVIX_TRY(writeAllAt(to, to_offset + done, buffer.get(), got));
    done += got;
  }
  return Error::ok;
}

Error truncateFile(File file, uint64_t size) noexcept {
  for (;;) {
    if (::ftruncate(file.fd, static_cast<off_t>(size)) == 0) return Error::ok;
    if (errno != EINTR) return errorFromErrno(errno, IoOp::write);
  }
}

void releaseFileRange(File file, uint64_t offset, uint64_t length) noexcept {
  if (length == 0) return;
  while (::fallocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                     static_cast<off_t>(offset), static_cast<off_t>(length)) != 0 &&
         errno == EINTR) {
  }
}

Error filePosition(File file, uint64_t& offset) noexcept {
  const off_t at = ::lseek(file.fd, 0, SEEK_CUR);
  if (at < 0) return errorFromErrno(errno, IoOp::seek);
  offset = static_cast<uint64_t>(at);
  return Error::ok;
}

Error seekTo(File file, uint64_t offset) noexcept {
  if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return errorFromErrno(errno, IoOp::seek);
  return Error::ok;
}

Error standardInput(OwnedFile& out) noexcept {
  out.reset();
  const int fd = duplicateStandardDescriptor(STDIN_FILENO);
  if (fd < 0)
    return errno == EBADF ? Error::NoStandardHandleAttached : errorFromErrno(errno, IoOp::open);
  out.reset(File{fd});
  return Error::ok;
}

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* arg;
};

void* threadTrampoline(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  std::free(raw);
  start.body(start.arg);
  return nullptr;
}

}  // namespace

Error startThread(Thread& thread, size_t stack_size, void (*body)(void*), void* arg) noexcept {
  thread.started = false;
  auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) return Error::OutOfMemory;
  start->body = body;
  start->arg = arg;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    std::free(start);
    return Error::SystemResources;
  }
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, threadTrampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::free(start);
    return rc == EAGAIN ? Error::ThreadQuotaExceeded : Error::Unexpected;
  }
  static_assert(sizeof(pthread_t) <= sizeof(thread.handle));
  thread.handle = static_cast<uint64_t>(tid);
  thread.started = true;
  return Error::ok;
}

void joinThread(Thread& thread) noexcept {
  if (!thread.started) return;
  pthread_join(static_cast<pthread_t>(thread.handle), nullptr);
  thread.started = false;
}

namespace {

// One member of a thread group: the group's body and argument, and its index.
struct GroupMember {
  void (*body)(void*, size_t);
  void* arg;
  size_t index;
};

void groupMemberMain(void* raw) {
  const GroupMember& m = *static_cast<GroupMember*>(raw);
  m.body(m.arg, m.index);
}

// The crew of a WorkerCrewScope. Its owner hands it one group at a time:
// the group's body, argument and size under `mutex`, with `generation`
// raised; thread i runs the body for index i when i is below the size, and
// the last one done signals `done`. Threads are started by the owner in
// index order and kept until the scope ends.
struct Crew {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  pthread_cond_t done = PTHREAD_COND_INITIALIZER;
  uint64_t generation = 0;
  void (*body)(void*, size_t) = nullptr;
  void* arg = nullptr;
  size_t count = 0;      // the size of the current group
  size_t remaining = 0;  // threads of the current group not yet done
  bool ending = false;
  size_t size = 0;       // threads started
  size_t capacity = 0;
  Thread* threads = nullptr;
};

struct CrewMember {
  Crew* crew;
  size_t index;
  uint64_t seen;  // the last generation this thread looked at
};

// The crew of the thread that holds a scope; null elsewhere.
thread_local Crew* t_crew = nullptr;

void crewMemberMain(void* raw) {
  CrewMember member = *static_cast<CrewMember*>(raw);
  std::free(raw);
  Crew& c = *member.crew;
  pthread_mutex_lock(&c.mutex);
  for (;;) {
    while (!c.ending && c.generation == member.seen) pthread_cond_wait(&c.wake, &c.mutex);
    if (c.ending) break;
    member.seen = c.generation;
    if (member.index >= c.count) continue;
    void (*body)(void*, size_t) = c.body;
    void* arg = c.arg;
    pthread_mutex_unlock(&c.mutex);
    body(arg, member.index);
    pthread_mutex_lock(&c.mutex);
    if (--c.remaining == 0) pthread_cond_signal(&c.done);
  }
  pthread_mutex_unlock(&c.mutex);
}

// runThreads on the crew. The threads the group needs beyond those already
// started are started first, waiting for the group, and then every thread
// takes it at once: a thread that began its share while the next ones were
// being started would fault in its first pages while each start maps a
// stack, and the two wait on each other for the process's address-space
// lock. When a thread cannot be started, the threads started run the group.
Error runCrewThreads(Crew& c, size_t count, void (*body)(void*, size_t), void* arg,
                     size_t& started) noexcept {
  if (count > c.capacity) {
    const size_t grown = std::max(count, c.capacity * 2);
    auto* threads = static_cast<Thread*>(std::realloc(c.threads, grown * sizeof(Thread)));
    if (threads == nullptr) return Error::OutOfMemory;
    for (size_t i = c.capacity; i < grown; ++i) new (&threads[i]) Thread();
    c.threads = threads;
    c.capacity = grown;
  }
  Error start_error = Error::ok;
  while (c.size < count) {
    auto* member = static_cast<CrewMember*>(std::malloc(sizeof(CrewMember)));
    if (member == nullptr) {
      start_error = Error::OutOfMemory;
      break;
    }
    pthread_mutex_lock(&c.mutex);
    *member = CrewMember{&c, c.size, c.generation};  // waits for the next group
    pthread_mutex_unlock(&c.mutex);
    start_error = startThread(c.threads[c.size], kWorkerThreadStack, crewMemberMain, member);
    if (start_error != Error::ok) {
      std::free(member);
      break;
    }
    ++c.size;
  }
  pthread_mutex_lock(&c.mutex);
  c.body = body;
  c.arg = arg;
  c.count = count;
  c.remaining = std::min(count, c.size);
  ++c.generation;
  pthread_cond_broadcast(&c.wake);
  while (c.remaining > 0) pthread_cond_wait(&c.done, &c.mutex);
  pthread_mutex_unlock(&c.mutex);
  started = std::min(count, c.size);
  return start_error;
}

}  // namespace

WorkerCrewScope::WorkerCrewScope() noexcept : crew_(nullptr) {
  if (t_crew != nullptr) return;
  auto* c = static_cast<Crew*>(std::malloc(sizeof(Crew)));
  if (c == nullptr) return;  // groups then start their own threads
  new (c) Crew();
  crew_ = c;
  t_crew = c;
}

WorkerCrewScope::~WorkerCrewScope() {
  auto* c = static_cast<Crew*>(crew_);
  if (c == nullptr) return;
  t_crew = nullptr;
  pthread_mutex_lock(&c->mutex);
  c->ending = true;
  pthread_cond_broadcast(&c->wake);
  pthread_mutex_unlock(&c->mutex);
  for (size_t i = 0; i < c->size; ++i) joinThread(c->threads[i]);
  pthread_cond_destroy(&c->wake);
  pthread_cond_destroy(&c->done);
  pthread_mutex_destroy(&c->mutex);
  std::free(c->threads);
  c->~Crew();
  std::free(c);
}

Error runThreads(size_t count, size_t stack_size, void (*body)(void*, size_t), void* arg,
                 size_t& started) noexcept {
  started = 0;
  if (count == 0) return Error::ok;
  if (t_crew != nullptr && stack_size <= kWorkerThreadStack)
    return runCrewThreads(*t_crew, count, body, arg, started);
  std::unique_ptr<Thread[]> threads(new (std::nothrow) Thread[count]);
  std::unique_ptr<GroupMember[]> members(new (std::nothrow) GroupMember[count]);
  if (threads == nullptr || members == nullptr) return Error::OutOfMemory;
  Error start_error = Error::ok;
  for (size_t i = 0; i < count; ++i) {
    members[i] = GroupMember{body, arg, i};
    start_error = startThread(threads[i], stack_size, groupMemberMain, &members[i]);
    if (start_error != Error::ok) break;
    started = i + 1;
  }
  for (size_t i = 0; i < started; ++i) joinThread(threads[i]);
  return start_error;
}

static_assert(sizeof(pthread_mutex_t) <= 64);

Mutex::Mutex() noexcept { new (storage_) pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER); }
Mutex::~Mutex() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Mutex::lock() noexcept { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
bool Mutex::tryLock() noexcept {
  return pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(storage_)) == 0;
}
void Mutex::unlock() noexcept {
  pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_));
}

namespace {
pthread_mutex_t g_stderr_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}  // namespace

void lockStandardError() noexcept { pthread_mutex_lock(&g_stderr_mutex); }
void unlockStandardError() noexcept { pthread_mutex_unlock(&g_stderr_mutex); }

void writeStandardError(std::string_view text) noexcept {
  lockStandardError();
  const int fd = duplicateStandardDescriptor(STDERR_FILENO);
  if (fd < 0) {
    unlockStandardError();
    return;
  }
  // Block SIGPIPE on this thread while writing, and swallow one that became
  // pending, so a closed standard error can never end the host process.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const char* p = text.data();
  size_t len = text.size();
  bool broke = false;
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      broke = errno == EPIPE;
      break;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  if (broke) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  ::close(fd);
  unlockStandardError();
}

unsigned processorCount() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // The C library answers this by opening a file of the system's, which may
  // land on a closed standard descriptor for as long as it is open.
  long n;
  {
    DescriptorLock lock(DescriptorLock::Side::shared);
    n = sysconf(_SC_NPROCESSORS_ONLN);
  }
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

__int128 nowNanoseconds() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<__int128>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool readTempDirectory(std::string& out) {
  const char* value = std::getenv("TEMP");
  if (value == nullptr || *value == '\0') return false;
  out.assign(value);
  return true;
}

void sleepMilliseconds(unsigned ms) noexcept {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace tavix::platform
