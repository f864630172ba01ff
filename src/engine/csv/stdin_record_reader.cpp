#include "engine/csv/stdin_record_reader.h"

#include <algorithm>

#include "engine/csv/csv_records.h"

namespace tavix {

namespace {

// Makes at least one unread byte available; `have` is false once the stream
// has ended. The buffer is refilled from its start only when it is used up.
Error fillBuffer(StdinRecordReader& r, bool& have) noexcept {
  if (r.position < r.filled) {
    have = true;
    return Error::ok;
  }
  if (r.at_eof) {
    have = false;
    return Error::ok;
  }
  size_t got = 0;
  TAVIX_TRY(platform::readSome(r.handle, r.buffer, kStdinBufferSize, got));
  r.position = 0;
  r.filled = got;
  r.at_eof = got == 0;
  have = got > 0;
  return Error::ok;
}

// The first read of the stream. To recognise a byte-order mark it reads on
// until three bytes are in (a pipe may deliver fewer per read) or the stream
// ends.
Error startStream(StdinRecordReader& r) noexcept {
  if (r.skip_byte_order_mark) {
    while (r.filled < kByteOrderMark.size() && !r.at_eof) {
      size_t got = 0;
      TAVIX_TRY(platform::readSome(r.handle, r.buffer + r.filled, kStdinBufferSize - r.filled, got));
      r.filled += got;
      r.at_eof = got == 0;
    }
    r.position = byteOrderMarkLength(r.buffer, static_cast<size_t>(r.filled));
  }
  r.started = true;
  return Error::ok;
}

// Appends `n` bytes to the line in progress, or fails with StreamTooLong
// when the line would grow past the bound and one CR that may still turn out
// to be part of its line end. The line's storage grows at most that far.
Error appendToLine(const StdinRecordReader& r, std::string& line, const char* bytes, size_t n) {
  const size_t room = r.max_record_bytes + 1;
  if (n > room - line.size()) return Error::StreamTooLong;
  if (line.size() + n > line.capacity())
    line.reserve(std::min(std::max(line.capacity() * 2, line.size() + n), room));
  line.append(bytes, n);
  return Error::ok;
}

// Reads the bytes of the next line into `line`, without its line end: up to
// the first LF outside quoted text (the record machine of csv_records.h, so
// the line is the record a file holds in the same place) or the end of the
// stream, less one CR right before that LF or the end. A CR anywhere else
// is data. `ended` is set when the stream held no byte at all for this call;
// `at_lf` tells whether an LF ended the line. A line longer than the bound
// fails with StreamTooLong once that much of it has been read.
Error readLine(StdinRecordReader& r, std::string& line, bool& ended, bool& at_lf) {
  if (!r.started) TAVIX_TRY(startStream(r));
  line.clear();
  ended = false;
  at_lf = false;
  RecordScanState state = RecordScanState::at_field_start;
  bool any_byte = false;
  for (;;) {
    bool have = false;
    TAVIX_TRY(fillBuffer(r, have));
    if (!have) break;
    any_byte = true;
    const size_t start = static_cast<size_t>(r.position);
    const size_t end = static_cast<size_t>(r.filled);
    // The scan resumes in the state the previous buffer left it in.
    const RecordEnd lf = scanToRecordEnd(r.buffer, end, start, state, r.delimiter);
    TAVIX_TRY(appendToLine(r, line, r.buffer + start, lf.position - start));
    if (lf.found) {
      r.position = lf.position + 1;
      at_lf = true;
      break;
    }
    r.position = end;
  }
  ended = !any_byte;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.size() > r.max_record_bytes ? Error::StreamTooLong : Error::ok;
}

}  // namespace

Error readStdinHeader(StdinRecordReader& reader, OwnedFieldList& header) {
  freeFieldList(header);
  std::string line;
  bool ended = false;
  bool at_lf = false;
  // The header is the first line that is not empty (csv_records.h).
  for (bool empty_lines = false;; empty_lines = true) {
    TAVIX_TRY(readLine(reader, line, ended, at_lf));
    // A stream of empty lines alone holds no header row, as a file of them
    // does not; one of no bytes is left to the caller.
    if (ended) return empty_lines ? Error::NoHeader : Error::ok;
    // A stream without any line end holds no header row, as a file does not.
    if (!at_lf) return Error::NoHeader;
    if (!isEmptyLine(line)) break;
  }
  return splitCsvRecordOwned(line, reader.delimiter, header);
}

Error readStdinRecord(StdinRecordReader& reader, StdinRecord& record) {
  record.fields.clear();
  record.scratch.reset(ArenaAllocator::ResetMode::retain_capacity);
  bool ended = false;
  bool at_lf = false;
  // An empty line (nothing, or only a CR, before its LF) holds no record.
  do {
    const Error e = readLine(reader, record.line, ended, at_lf);
    if (e != Error::ok || ended) {
      record.line.clear();
      return e;
    }
  } while (record.line.empty());

  record.fields.resize(kMaxRecordFields);
  const SplitResult split = splitCsvRecord(record.line.data(), record.line.size(),
                                           record.fields.data(), kMaxRecordFields, reader.delimiter);
  if (split.error != Error::ok &&
      !(split.error == Error::TooManyColumns && reader.wide_records == WideRecords::cut)) {
    record.fields.clear();
    return split.error;
  }
  record.fields.resize(split.count);
  if (record.line.find('"') != std::string::npos) {
    const Error e = unescapeDoubledQuotes(record.fields.data(), split.count, record.scratch);
    if (e != Error::ok) {
      record.fields.clear();
      return e;
    }
  }
  return Error::ok;
}

}  // namespace tavix
