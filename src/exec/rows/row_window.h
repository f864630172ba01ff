// OFFSET and LIMIT over rows written as they come, and the end of the
// output. Belongs to one thread at a time.
#pragma once

#include <cstdint>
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

// OFFSET and LIMIT over rows written as they come (no ORDER BY). Counters are
// 64-bit, so any LIMIT + OFFSET is exact.
struct UnsortedEmission {
  int64_t limit = -1;  // -1: none
  int64_t offset = 0;
  uint64_t skipped = 0;
  uint64_t written = 0;
  bool flush_periodically = true;  // flush every kUnsortedFlushRows rows

  UnsortedEmission() = default;
  UnsortedEmission(const ParsedQuery& query, bool periodic_flush) noexcept
      : limit(query.limit), offset(query.offset), flush_periodically(periodic_flush) {}
};

// Offers one kept row: with LIMIT 0 nothing is written and the scan stops;
// rows are skipped while fewer than OFFSET have been; otherwise the row is
// written, and the scan stops once LIMIT rows are written. Sets `stop` when
// no further record should be read. Returns the writer's error.
[[nodiscard]] Error emitUnsortedRow(ResultWriter& writer, UnsortedEmission& emission,
                                    std::span<const FieldSlice> values, bool& stop) noexcept;

// Writes the closing text ("[]" or "\n]" and "\n" for the JSON array) and
// flushes the writer. Returns the writer's error.
[[nodiscard]] Error finishRowOutput(ResultWriter& writer) noexcept;

}  // namespace tavix
