#include "exec/rows/row_window.h"

namespace tavix {

Error emitUnsortedRow(ResultWriter& writer, UnsortedEmission& emission,
                      std::span<const FieldSlice> values, bool& stop) noexcept {
  stop = false;
  if (emission.limit == 0) {
    stop = true;
    return Error::ok;
  }
  if (emission.skipped < static_cast<uint64_t>(emission.offset > 0 ? emission.offset : 0)) {
    ++emission.skipped;
    return Error::ok;
  }
  TAVIX_TRY(writeResultRow(writer, values));
  ++emission.written;
  if (emission.limit > 0 && emission.written >= static_cast<uint64_t>(emission.limit)) stop = true;
  if (emission.flush_periodically && emission.written % kUnsortedFlushRows == 0) {
    TAVIX_TRY(flushResultWriter(writer));
  }
  return Error::ok;
}

Error finishRowOutput(ResultWriter& writer) noexcept {
  TAVIX_TRY(finishResultWriter(writer));
  return flushResultWriter(writer);
}

}  // namespace tavix
