// Bounds the address space of the whole process (RLIMIT_AS: every thread,
// the library's query thread and its workers included) to what it has
// mapped now plus a given room, until destroyed. A test that runs a
// statement which once built a text of gigabytes runs it under such a
// bound, so that a return of the fault fails the test at once, with
// OutOfMemory, instead of taking the machine's memory and minutes.
//
// The sanitizers reserve terabytes of address space of their own, so under
// them the bound is not set (`kAddressSpaceLimits` false) and the statement
// runs unbounded. Tests run one at a time, so the process-wide bound
// touches no other test.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace tavix::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceLimits = false;
#else
inline constexpr bool kAddressSpaceLimits = true;
#endif

// The bytes of address space the process has mapped.
inline uint64_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

class AddressSpaceLimit {
 public:
  // `room`: the bytes the process may map beyond what it has mapped now; 0
  // leaves the address space as it is.
  explicit AddressSpaceLimit(uint64_t room) {
    if (!kAddressSpaceLimits || room == 0 || getrlimit(RLIMIT_AS, &saved_) != 0) return;
    const rlimit bounded{static_cast<rlim_t>(mappedBytes() + room), saved_.rlim_max};
    limited_ = setrlimit(RLIMIT_AS, &bounded) == 0;
  }
  ~AddressSpaceLimit() {
    if (limited_) setrlimit(RLIMIT_AS, &saved_);
  }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

  // Whether the bound stands.
  bool active() const { return limited_; }

 private:
  rlimit saved_{};
  bool limited_ = false;
};

}  // namespace tavix::test
