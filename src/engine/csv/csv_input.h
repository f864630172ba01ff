// A CSV input file opened for reading by positioned reads: its size measured
// once, its header row read into memory of its own and its column map
// built. The start every executor over a file shares.
//
// The bytes of the body are read later, by
// positioned reads into buffers the readers own, and every reader stops at
// `size`, the size measured here. A file that another process shrinks while
// a call reads it can then only make a read come up short (the readers fail
// with EndOfStream), never take memory away under the call.
//
// The header names and the map refer into `header_bytes`, so the object
// stays where it was opened. Built on one thread; afterwards any number of
// workers may read it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "engine/csv/csv_header.h"
#include "platform/platform.h"

namespace tavix {

struct CsvInput {
  std::unique_ptr<char[]> header_bytes;  // first, so that it outlives the names below
  uint64_t size = 0;                     // the file's size when it was opened
  CsvHeader header;
  ColumnIndexMap map;
};

// Reads the header row of `file`, whose size is `size`, into `bytes`: from
// the start up to and including the first LF (quotes do not matter there),
// and parses it into `out` by `layout` (readCsvHeader). The read grows with
// the header; a header without LF within kMaxRecordBytes (a byte-order mark
// and one CR aside) fails with StreamTooLong as soon as that many bytes
// were looked at, without reading further and holding only a small buffer
// while it looks. A file that ends, at `size`, without any LF before is
// NoHeader, as is an empty one. Returns EndOfStream when the file holds
// fewer than `size` bytes at the read, the read error or OutOfMemory.
[[nodiscard]] Error readFileHeader(platform::File file, uint64_t size, CsvLayout layout,
                                   std::unique_ptr<char[]>& bytes, CsvHeader& out);

// Measures `file`, reads its header (readFileHeader) and builds the column
// map. `file` stays open and is not owned. Returns the size query's error
// and the errors of readFileHeader, or the header's TooManyColumns.
[[nodiscard]] Error openCsvInput(platform::File file, CsvLayout layout, CsvInput& out);

}  // namespace tavix
