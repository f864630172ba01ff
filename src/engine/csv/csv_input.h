// The one opener of a CSV input file, in two steps that every executor and
// the join share.
//
// `InputFile`: the file of one table of a statement, opened for reading and
// measured once per call: the FROM file, which the driver opens before it
// creates anything (so that a table that is no regular file is refused at
// once), a joined table, which the join opens when it reads it, or the
// standard-input spool, borrowed. A failure to open or measure is kept in
// the `InputFile` and met by `openCsvInput`, so each executor still meets it
// where it reads that table, after what it checks before.
//
// `CsvInput`: the header row of an opened file read into memory of its own,
// by positioned reads, and its column map built: the end of the header (the
// first record after it, `header.data_start`) is found here and nowhere
// else, as is the answer for a file without any record (EmptyFile).
//
// The bytes of the body are read later, by positioned reads into buffers
// the readers own, and every reader stops at `size`, the size measured at
// open. A file that another process shrinks while a call reads it can then
// only make a read come up short (the readers fail with EndOfStream), never
// take memory away under the call; one that grows is read up to that size.
//
// The header names and the map refer into `header_bytes` (or into the
// header's own texts), so the object stays where it was opened. Built on one
// thread; afterwards any number of workers may read it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "engine/csv/csv_header.h"
#include "platform/platform.h"

namespace tavix {

// The file of one table, opened and measured once. Move-only; the file
// opened by path is closed when the `InputFile` goes, a borrowed one never.
struct InputFile {
  platform::OwnedFile owned;  // the file opened by `openInputFile`; empty when borrowed
  platform::File handle;      // the file read: `owned`, or the borrowed one
  uint64_t size = 0;          // its size when it was opened
  // Why the file could not be opened or measured (ok when it was): the
  // open's error (FileNotFound, AccessDenied, IsDir, Unseekable, ...) or the
  // size query's. `openCsvInput` returns it.
  Error error = Error::ok;
};

// Opens `path` (relative to the current directory) for reading and measures
// it into `out`, keeping any failure in `out.error`.
void openInputFile(std::string_view path, InputFile& out) noexcept;

// Measures `file`, which stays open and is not owned (the standard-input
// spool), into `out`, keeping a failure in `out.error`.
void borrowInputFile(platform::File file, InputFile& out) noexcept;

// What a file without any record is. A file of 0 bytes is EmptyFile either
// way; the executors differ on a file that holds a byte-order mark and
// nothing after it.
enum class EmptyInput : uint8_t {
  // A byte-order mark alone is a first line without LF: NoHeader (the
  // aggregating executors).
  no_bytes,
  // A byte-order mark alone holds no record either: EmptyFile (the scans
  // and the join's tables, which read their records in sequence).
  no_record,
};

struct CsvInput {
  std::unique_ptr<char[]> header_bytes;  // first, so that it outlives the names below
  platform::File handle;                 // the file, borrowed from its `InputFile`
  uint64_t size = 0;                     // the file's size when it was opened
  CsvHeader header;
  ColumnIndexMap map;
};

// Reads the header row of `file` into `out` by `layout` and builds the
// column map. First the error `file` keeps, if any; then EmptyFile for a
// file without any record (by `empty`); then the header is read, a
// byte-order mark and any empty lines before it passed over (csv_records.h:
// the header is the first line that is not empty), up to and including the
// first LF outside quoted text, and parsed by readCsvHeaderRecord: NoHeader
// for a file of empty lines alone or one that ends, at its size at open,
// before that LF; StreamTooLong for a header without LF within
// kMaxRecordBytes (one CR aside), as soon as that many bytes of it were
// looked at, without reading further and holding only a small buffer while
// it looks; TooManyColumns past 4096 names. EndOfStream when the file holds
// fewer than its size at open, the read errors, OutOfMemory. `file` must
// outlive `out`.
[[nodiscard]] Error openCsvInput(const InputFile& file, CsvLayout layout, EmptyInput empty,
                                 CsvInput& out);

}  // namespace tavix
