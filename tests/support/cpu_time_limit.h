// A bound on the work a stretch of a test does, as the CPU time the process
// spends in user mode meanwhile (every thread of it: the library's query
// thread and its workers too), for tests that tell work in proportion to an
// input from work in its square without reading a clock. A limit is set far
// above what the proportional work costs and far below what the square
// would; `kBuildSlowdown` widens it for builds that run user code several
// times slower (sanitizers, no optimisation). Time spent in the kernel (opening
// files, say) is left out: it is no part of such a square, and a loaded
// machine inflates it most.
#pragma once

#include <sys/resource.h>

namespace tavix::test {

// User-mode CPU seconds the process has used so far.
inline double processUserSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVIX_TEST_TSAN 1
#elif __has_feature(address_sanitizer)
#define TAVIX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TAVIX_TEST_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define TAVIX_TEST_ASAN 1
#endif

// At most how many times slower than an optimised build this build runs
// the library's user code.
#if defined(TAVIX_TEST_TSAN)
inline constexpr double kBuildSlowdown = 15;
#elif defined(TAVIX_TEST_ASAN)
inline constexpr double kBuildSlowdown = 4;
#elif !defined(__OPTIMIZE__)
inline constexpr double kBuildSlowdown = 5;
#else
inline constexpr double kBuildSlowdown = 1;
#endif

// The user-mode CPU seconds spent since it was made.
class UserCpuMeter {
 public:
  UserCpuMeter() : start_(processUserSeconds()) {}
  double seconds() const { return processUserSeconds() - start_; }

 private:
  double start_;
};

}  // namespace tavix::test
