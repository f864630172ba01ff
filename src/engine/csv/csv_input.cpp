#include "engine/csv/csv_input.h"

#include <algorithm>
#include <new>

#include "engine/csv/csv_records.h"
#include "engine/csv/record_bound.h"

namespace tavix {

namespace {

// The first read: headers are short, and this holds nearly all of them.
constexpr size_t kFirstHeaderRead = size_t{64} << 10;
// The reads that look for the LF of a longer header, or past a long run of
// empty lines before it.
constexpr size_t kHeaderSearchRead = size_t{512} << 10;
// The most bytes from the header's first byte that may hold a header within
// the bound: the header, a CR and the LF.
constexpr uint64_t kLongestHeader = uint64_t{kMaxRecordBytes} + 2;

// Moves `start` past the empty lines that begin there (the rule of
// passLeadingEmptyLines). `head` holds the file's first `head_length`
// bytes, which most files' empty lines, if any, end within; past them the
// file is read on in pieces, none of them kept. `start` ends at `size`, or
// at a last byte CR, when the file holds nothing after its empty lines.
Error passEmptyLinesBeforeHeader(platform::File file, uint64_t size, const char* head,
                                 size_t head_length, uint64_t& start) {
  LeadingEmptyLines lines = passLeadingEmptyLines(head + start, head_length - start);
  start += lines.length;
  if (lines.decided || head_length == size) return Error::ok;
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kHeaderSearchRead]);
  if (piece == nullptr) return Error::OutOfMemory;
  // Each piece starts where the last one's empty lines ended, so a CR at a
  // piece's end is read again beside the byte after it.
  while (!lines.decided && start + 1 < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - start, kHeaderSearchRead));
    TAVIX_TRY(platform::readExactlyAt(file, start, piece.get(), want));
    lines = passLeadingEmptyLines(piece.get(), want);
    start += lines.length;
  }
  return Error::ok;
}

// Reads the header row of `file`, whose size is `size`, into `bytes` and
// parses it into `out` (the rule of openCsvInput, after the file's own
// error). The read grows with the header: most headers end within the first
// read, which is then the header's memory; a longer one is looked for in
// pieces, none of them kept, and read whole once its length is known.
Error readFileHeader(platform::File file, uint64_t size, CsvLayout layout, EmptyInput empty,
                     std::unique_ptr<char[]>& bytes, CsvHeader& out) {
  out = CsvHeader();
  bytes.reset();
  if (size == 0) return Error::EmptyFile;
  size_t first = static_cast<size_t>(std::min<uint64_t>(size, kFirstHeaderRead));
  bytes.reset(new (std::nothrow) char[first]);
  if (bytes == nullptr) return Error::OutOfMemory;
  TAVIX_TRY(platform::readExactlyAt(file, 0, bytes.get(), first));
  const size_t mark = byteOrderMarkLength(bytes.get(), first);
  if (mark == size) return empty == EmptyInput::no_record ? Error::EmptyFile : Error::NoHeader;
  // The header is the first line that is not empty.
  uint64_t start = mark;
  TAVIX_TRY(passEmptyLinesBeforeHeader(file, size, bytes.get(), first, start));
  // `bytes` holds the file's bytes from `base` on; when the empty lines
  // reach past the first read, from the header's start.
  uint64_t base = 0;
  if (start >= first) {
    base = start;
    first = static_cast<size_t>(std::min<uint64_t>(size - start, kFirstHeaderRead));
    TAVIX_TRY(platform::readExactlyAt(file, base, bytes.get(), first));
  }
  const uint64_t looked_at = start + std::min(size - start, kLongestHeader);
  // The header is a record: it ends at the first LF outside quoted text, so
  // a quoted name may hold line ends.
  RecordScanState state = RecordScanState::at_field_start;
  uint64_t lf = UINT64_MAX;
  const size_t in_first = static_cast<size_t>(std::min<uint64_t>(first, looked_at - base));
  if (const RecordEnd e = scanToRecordEnd(bytes.get(), in_first,
                                          static_cast<size_t>(start - base), state,
                                          layout.delimiter);
      e.found)
    lf = base + e.position;
  if (lf == UINT64_MAX) {
    // Look for the LF in pieces, keeping none of them and the quote state
    // across them.
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kHeaderSearchRead]);
    if (piece == nullptr) return Error::OutOfMemory;
    for (uint64_t at = base + in_first; at < looked_at && lf == UINT64_MAX;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(looked_at - at, kHeaderSearchRead));
      TAVIX_TRY(platform::readExactlyAt(file, at, piece.get(), want));
      if (const RecordEnd e = scanToRecordEnd(piece.get(), want, 0, state, layout.delimiter); e.found)
        lf = at + e.position;
      at += want;
    }
    if (lf == UINT64_MAX) return looked_at == size ? Error::NoHeader : Error::StreamTooLong;
    piece.reset();
    base = start;
    bytes.reset(new (std::nothrow) char[lf + 1 - start]);
    if (bytes == nullptr) return Error::OutOfMemory;
    TAVIX_TRY(platform::readExactlyAt(file, start, bytes.get(), static_cast<size_t>(lf + 1 - start)));
  }
  return readCsvHeaderRecord(
      std::string_view(bytes.get() + (start - base), static_cast<size_t>(lf + 1 - start)), start,
      layout, out);
}

}  // namespace

void openInputFile(std::string_view path, InputFile& out) noexcept {
  out.handle = platform::File{};
  out.size = 0;
  out.error = platform::openForReading(path, out.owned);
  if (out.error != Error::ok) return;
  out.handle = out.owned.get();
  out.error = platform::fileSize(out.handle, out.size);
}

void borrowInputFile(platform::File file, InputFile& out) noexcept {
  out.owned.reset();
  out.handle = file;
  out.size = 0;
  out.error = platform::fileSize(file, out.size);
}

Error openCsvInput(const InputFile& file, CsvLayout layout, EmptyInput empty, CsvInput& out) {
  TAVIX_TRY(file.error);
  out.handle = file.handle;
  out.size = file.size;
  TAVIX_TRY(readFileHeader(file.handle, file.size, layout, empty, out.header_bytes, out.header));
  out.map.assign(out.header);
  return Error::ok;
}

}  // namespace tavix
