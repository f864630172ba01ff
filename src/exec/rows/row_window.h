// OFFSET and LIMIT: the window of rows an answer shows, counted the same way
// for rows written as they come and for rows written after a sort, and the
// end of the output. Belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "common/text.h"
#include "engine/output/result_writer.h"
#include "sql/parsed_query.h"

namespace tavix {

// Unsorted output is written to the result file after this many rows (on top
// of the writer's own write-out whenever its 1 MiB buffer fills), so a long
// scan shows progress in the file without a write per row.
inline constexpr uint64_t kUnsortedFlushRows = 32768;

// The rows [start, end) of a list in answer order that the window shows.
struct WindowRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The window of OFFSET and LIMIT over the rows of an answer in answer order
// (after DISTINCT and HAVING): the first OFFSET rows are passed over, the
// LIMIT rows after them are shown (every later row without a LIMIT). A
// negative OFFSET counts as none, a negative LIMIT means none. Counters are
// 64-bit, so any LIMIT + OFFSET is exact.
class RowWindow {
 public:
  RowWindow() noexcept = default;
  RowWindow(int64_t limit, int64_t offset) noexcept
      : limit_(limit), skip_(offset > 0 ? static_cast<uint64_t>(offset) : 0) {}
  explicit RowWindow(const ParsedQuery& query) noexcept : RowWindow(query.limit, query.offset) {}

  // Whether no further row is shown: LIMIT 0, or LIMIT rows taken.
  bool full() const noexcept { return limit_ >= 0 && taken_ >= static_cast<uint64_t>(limit_); }

  // Counts the next row in answer order, before full(): returns true when
  // the window shows it, false when OFFSET passes it over.
  bool take() noexcept {
    if (passed_ < skip_) {
      ++passed_;
      return false;
    }
    ++taken_;
    return true;
  }

  // Whether the next row in answer order would be shown.
  bool showsNext() const noexcept { return !full() && passed_ >= skip_; }

  // Whether every row is shown: neither OFFSET nor LIMIT.
  bool whole() const noexcept { return limit_ < 0 && skip_ == 0; }

  // The rows shown so far.
  uint64_t taken() const noexcept { return taken_; }

  // The rows OFFSET passes over.
  uint64_t offset() const noexcept { return skip_; }

  // The leading rows in answer order the window reaches into, LIMIT +
  // OFFSET (so a sort may stop after them); none without a LIMIT.
  std::optional<uint64_t> reach() const noexcept {
    if (limit_ < 0) return std::nullopt;
    return static_cast<uint64_t>(limit_) + skip_;
  }

  // The rows the window shows of `count` rows in answer order:
  // [min(count, OFFSET), min(count, OFFSET + LIMIT)).
  WindowRange over(uint64_t count) const noexcept {
    WindowRange range;
    range.start = std::min(count, skip_);
    range.end = limit_ < 0 ? count : std::min(count, range.start + static_cast<uint64_t>(limit_));
    return range;
  }

 private:
  int64_t limit_ = -1;
  uint64_t skip_ = 0;
  uint64_t passed_ = 0;
  uint64_t taken_ = 0;
};

// Rows written as they come (no ORDER BY), through the window.
struct UnsortedEmission {
  RowWindow window;
  bool flush_periodically = true;  // flush every kUnsortedFlushRows rows written

  UnsortedEmission() = default;
  UnsortedEmission(const ParsedQuery& query, bool periodic_flush) noexcept
      : window(query), flush_periodically(periodic_flush) {}
};

// Offers one kept row: once the window is full (at once with LIMIT 0)
// nothing is written and the scan stops; a row OFFSET passes over is not
// written; otherwise the row is written, and the scan stops once the window
// is full. Sets `stop` when no further record should be read. Returns the
// writer's error.
[[nodiscard]] Error emitUnsortedRow(ResultWriter& writer, UnsortedEmission& emission,
                                    std::span<const FieldSlice> values, bool& stop) noexcept;

// Counts a row written directly (not by emitUnsortedRow) into the window
// and flushes every kUnsortedFlushRows rows. Returns the writer's error.
[[nodiscard]] inline Error countWrittenRow(ResultWriter& writer,
                                           UnsortedEmission& emission) noexcept {
  emission.window.take();
  if (emission.flush_periodically && emission.window.taken() % kUnsortedFlushRows == 0)
    return flushResultWriter(writer);
  return Error::ok;
}

// Writes the closing text ("[]" or "\n]" and "\n" for the JSON array) and
// flushes the writer. Returns the writer's error.
[[nodiscard]] Error finishRowOutput(ResultWriter& writer) noexcept;

}  // namespace tavix
