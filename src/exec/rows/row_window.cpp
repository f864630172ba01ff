/*
 * Writes unsorted rows through the OFFSET/LIMIT window with periodic flushes and closes the
 * output.
 */
#include "exec/rows/row_window.h"

namespace tavix {

Error emitUnsortedRow(ResultWriter& writer, UnsortedEmission& emission,
                      std::span<const FieldSlice> values, bool& stop) noexcept {
  RowWindow& window = emission.window;
  // Checked before take(), so LIMIT 0 writes nothing; rechecked after writing, so the scan stops
  // right after the last row shown.
  stop = window.full();
  if (stop || !window.take()) return Error::ok;
  TAVIX_TRY(writeResultRow(writer, values));
  stop = window.full();
  if (emission.flush_periodically && window.taken() % kUnsortedFlushRows == 0) {
    TAVIX_TRY(flushResultWriter(writer));
  }
  return Error::ok;
}

Error finishRowOutput(ResultWriter& writer) noexcept {
  TAVIX_TRY(finishResultWriter(writer));
  return flushResultWriter(writer);
}

}  // namespace tavix
