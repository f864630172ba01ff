/*
 * Decides how many threads and ranges a parallel read uses and cuts the input body into those
 * ranges for `ChunkPlan`. `init` cuts one range per thread at line ends; `initShared` first does
 * that, then splits each thread's range into blocks of about body/`sharedRangeCount` bytes;
 * `cutExactly` recuts the current range count on true record boundaries. Also writes a worker's
 * error line to standard error.
 */
#include "exec/parallel/chunk_workers.h"

#include <algorithm>
#include <cstring>

namespace tavix {

uint64_t threadsAllowed(uint64_t thread_count_option) noexcept {
  return thread_count_option != 0 ? thread_count_option : platform::processorCount();
}

size_t sharedRangeCount(size_t threads, uint64_t body_bytes) noexcept {
  if (threads <= 1) return threads;
  // Example: 4 threads over 100 MiB give 25 ranges, inside [16, 64]; over a 10-byte body the clamp
  // gives 16, cut to 10 by the byte count.
  const uint64_t wanted = std::clamp<uint64_t>(body_bytes / kSharedRangeBytes,
                                               threads * kFewestRangesPerThread,
                                               threads * kMostRangesPerThread);
  return static_cast<size_t>(std::max<uint64_t>(std::min(wanted, body_bytes), threads));
}

Error ChunkPlan::init(platform::File file, uint64_t size, uint64_t data_start, size_t workers,
                      char delimiter) noexcept {
  file_ = file;
  size_ = size;
  data_start_ = std::min(data_start, size);
  delimiter_ = delimiter;
  // The plan never asks for more ranges than the body has bytes; a caller
  // that does gets one range per byte rather than empty ranges.
  const uint64_t body = size - data_start_;
  // A worker count of 0 still gets one range, as does an empty body.
  thread_count_ = range_count_ =
      static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(workers, 1), std::max<uint64_t>(body, 1)));
  exact_ = false;
  return cutRangesAtLineEnds(file_, size_, data_start_, range_count_, ranges_);
}

Error ChunkPlan::initShared(platform::File file, uint64_t size, uint64_t data_start,
                            size_t workers, char delimiter) noexcept {
  TAVIX_TRY(init(file, size, data_start, workers, delimiter));
  if (thread_count_ <= 1) return Error::ok;
  const uint64_t body = size - data_start_;
  const uint64_t block = std::max<uint64_t>(body / sharedRangeCount(thread_count_, body), 1);
  std::vector<ScanRange> per_thread;
  try {
    // Copied so the per-thread ranges being split are not the vector being refilled.
    per_thread = ranges_;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  TAVIX_TRY(subdivideRangesAtLineEnds(file, per_thread, block, ranges_));
  range_count_ = ranges_.size();
  return Error::ok;
}

Error ChunkPlan::cutExactly() noexcept {
  // Keeps the range count of the last cut, so shared ranges stay shared.
  TAVIX_TRY(splitIntoScanRanges(file_, size_, data_start_, range_count_, delimiter_, ranges_));
  exact_ = true;
  return Error::ok;
}

void reportWorkerError(Error error) noexcept {
  // Assembled in a small fixed buffer so the line goes out in one write; the
  // longest error name is far below its size.
  char line[128];
  static constexpr std::string_view kPrefix = "Worker thread error: error.";
  const std::string_view name = errorName(error);
  size_t n = 0;
  std::memcpy(line, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  // Truncates the name so the line end always fits.
  const size_t name_len = std::min(name.size(), sizeof line - n - 1);
  std::memcpy(line + n, name.data(), name_len);
  n += name_len;
  line[n++] = '\n';
  platform::writeStandardError(std::string_view(line, n));
}

}  // namespace tavix
