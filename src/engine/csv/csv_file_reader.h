// `CsvFileReader`: reads the CSV records of a file's body one after another
// through a buffer of 2 MiB, for the executors that stream a small file
// front to back and for the join's tables: from the first record after the
// header row (which the opener, csv_input.h, has read) up to the size the
// file had when it was opened.
//
// Records end at the first LF outside quoted text (the rule of
// findRecordEnd); one CR before that LF is dropped and a CR anywhere else is
// data; a last line without LF is still a record (one final CR dropped, as
// before an LF); an empty line (nothing, or only a CR, before its LF) is no
// data record. A record longer than the buffer is returned whole: the
// buffer grows to hold it, up to `max_record_bytes` (record_bound.h); a
// longer record fails every read with StreamTooLong once that much of it is
// in. Fields live in the reader's buffer and arena until the next call.
//
// Calling order: initCsvFileReader, set `delimiter`, readNextCsvRecord (or
// readNextCsvRecordLine) until the input has ended, deinitCsvFileReader (the
// destructor also releases everything). The reader never closes the file.
// One thread at a time uses a reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_records.h"
#include "engine/csv/record_bound.h"
#include "platform/platform.h"

namespace tavix {

// The fields of one record; `items` null and `count` 0 mean that the input
// has ended.
struct FieldList {
  const FieldSlice* items = nullptr;
  size_t count = 0;
  bool ended() const { return items == nullptr; }
};

// A record whose field texts belong to the caller (the header row of
// standard input). `items` views `storage`; no items means that the input
// has ended.
struct OwnedFieldList {
  std::unique_ptr<char[]> storage;
  std::vector<FieldSlice> items;
  size_t count() const { return items.size(); }
  bool ended() const { return items.empty(); }
};

// Initial buffer size; also the amount read per refill.
inline constexpr size_t kCsvReaderBufferSize = size_t{2} << 20;

struct CsvFileReader {
  CsvFileReader() = default;
  ~CsvFileReader();
  CsvFileReader(const CsvFileReader&) = delete;
  CsvFileReader& operator=(const CsvFileReader&) = delete;

  // Set by the caller after initCsvFileReader (the options' delimiter).
  char delimiter = ',';
  // The longest record (and header row) read; tests set a smaller bound.
  size_t max_record_bytes = kMaxRecordBytes;
  // Set by the caller: what a data record of more than kMaxRecordFields
  // fields gives (csv_records.h).
  WideRecords wide_records = WideRecords::refuse;

  // The state below belongs to the reader functions; callers only read it.
  platform::File file;
  Allocator allocator = cAllocator();
  char* buffer = nullptr;
  size_t capacity = 0;  // grows beyond kCsvReaderBufferSize only for longer records
  size_t filled = 0;    // bytes of valid data in `buffer`
  size_t consumed = 0;  // bytes of `buffer` already returned as records
  bool at_eof = false;  // the file has no more bytes to give
  // Bytes still to read up to the file's size at open: a file that grows
  // meanwhile is read up to that size, one that ends before it (it shrank)
  // fails the read with EndOfStream.
  uint64_t unread = 0;
  std::array<FieldSlice, kMaxRecordFields> fields{};
  ArenaAllocator arena;  // unescaped fields of the current data record
  uint64_t wide_records_cut = 0;  // data records cut to their first kMaxRecordFields fields
};

// Prepares `reader` to read `file` from offset `start` (the first record
// after the header row) up to offset `size` (the file's size at open).
// Returns Unseekable when the file position cannot be set (a pipe),
// OutOfMemory when the buffer cannot be allocated.
[[nodiscard]] Error initCsvFileReader(CsvFileReader& reader, platform::File file, uint64_t start,
                                      uint64_t size) noexcept;

// Reads the next data record into `out`: at most 256 fields, each doubled
// quote turned into one quote (copies in the reader's arena); valid until
// the next call. At the end of the input `out` has ended. A record of more
// than 256 fields is TooManyColumns (the reader has moved past it, and `out`
// holds its first 256 fields), or with `wide_records` = cut those fields
// alone, counted in `wide_records_cut`. Returns StreamTooLong for a record
// past the bound, OutOfMemory, or a read error.
[[nodiscard]] Error readNextCsvRecord(CsvFileReader& reader, FieldList& out) noexcept;

// Reads the next record's bytes as `readNextCsvRecord` finds them (without
// its LF and one CR before it; an empty line is an empty record) into
// `line`, unsplit and with doubled quotes untouched, for callers that cut
// only the fields they need. Valid until the next call. Sets `ended` at the
// end of the input. Returns StreamTooLong, OutOfMemory or a read error.
[[nodiscard]] Error readNextCsvRecordLine(CsvFileReader& reader, FieldSlice& line,
                                         bool& ended) noexcept;

// Splits one record (without its line end) into owned texts, at most
// kMaxHeaderFields of them (the header limit of readCsvHeader): quoted
// fields without their quotes and with each doubled quote turned into one,
// unquoted fields copied unchanged, the names readCsvHeader gives. The split
// of a header row read from a stream. Returns TooManyColumns past the limit
// or OutOfMemory, leaving `out` empty.
[[nodiscard]] Error splitCsvRecordOwned(FieldSlice record, char delimiter,
                                        OwnedFieldList& out) noexcept;

// Releases the texts of an owned record; the list becomes empty.
void freeFieldList(OwnedFieldList& list) noexcept;

// Releases the buffer and the arena; the reader can be initialised again.
void deinitCsvFileReader(CsvFileReader& reader) noexcept;

}  // namespace tavix
