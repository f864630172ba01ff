// CSV record machinery over bytes that lie in memory as one run: where a
// record ends, how a record is cut into fields, how doubled quotes are
// unescaped.
//
// The dialect: records end with LF (callers drop one CR right before it),
// fields are separated by a one-byte delimiter, and a field whose first byte
// is a double quote is quoted: inside it the delimiter and LF are data and two
// quotes in a row stand for one quote. A quote anywhere else is an ordinary
// byte. The delimiter is never a double quote or LF.
//
// Nothing here keeps state or allocates, except `unescapeDoubledQuotes`
// (into the caller's arena). Every routine is reentrant
// and only reads its input, so worker threads may call them at once over the
// same shared bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"

namespace tavix {

// The UTF-8 byte-order mark some writers put before the first byte of a CSV
// input. It is no part of the input's text: every reader passes over it, so
// the first header name is found by its plain text. Recognised by
// `byteOrderMarkLength` alone.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Returns the length of the byte-order mark that the `length` bytes at
// `data`, the start of an input, begin with: 3, or 0 when they do not begin
// with the whole mark.
inline constexpr size_t byteOrderMarkLength(const char* data, size_t length) noexcept {
  const size_t mark = kByteOrderMark.size();
  return length >= mark && std::string_view(data, mark) == kByteOrderMark ? mark : 0;
}

// An empty line: nothing, or one CR, before its LF (`line` is what comes
// before the LF). No empty line is a record, wherever it stands: every
// reader passes over empty lines between records, and the header row is the
// first line that is not empty, so the empty line some exporters write
// before the header (and any number of them, in an LF or a CRLF file) is no
// header of one nameless column. An input of empty lines alone has no
// header row (NoHeader), as an input without any LF has none.
inline constexpr bool isEmptyLine(std::string_view line) noexcept {
  return line.empty() || line == "\r";
}

struct LeadingEmptyLines {
  size_t length;  // bytes of the whole empty lines that start the data
  // Whether the byte at `length` is known to start a line that is not
  // empty: false when the data ends there, or with one CR whose LF may
  // still follow.
  bool decided;
};

// Measures the empty lines (isEmptyLine, with their LFs) at the start of
// the `length` bytes at `data`: the header reader's way past them. A reader
// that gets more bytes after an undecided answer resumes at `length`.
inline constexpr LeadingEmptyLines passLeadingEmptyLines(const char* data, size_t length) noexcept {
  size_t at = 0;
  for (;;) {
    if (at == length) return {at, false};
    if (data[at] == '\n') {
      ++at;
    } else if (data[at] == '\r' && at + 1 == length) {
      return {at, false};
    } else if (data[at] == '\r' && data[at + 1] == '\n') {
      at += 2;
    } else {
      return {at, true};
    }
  }
}

// Field limit of data records, used by every record reader and executor.
inline constexpr size_t kMaxRecordFields = 256;
// Field limit of the header row.
inline constexpr size_t kMaxHeaderFields = 4096;

// What a record reader does with a data record of more than
// kMaxRecordFields fields. The one rule of every executor: a statement that
// reads only columns among the first kMaxRecordFields takes those fields of
// a longer record and ignores the rest (`cut`); a statement that reads a
// column past them fails on such a record with TooManyColumns (`refuse`),
// since the cut would lose that column's value and read it as empty.
enum class WideRecords : uint8_t {
  refuse = 0,
  cut = 1,
};

// The rule for a statement that reads the leading `span` fields of a record
// (one past the highest column it reads).
inline constexpr WideRecords wideRecordsFor(uint64_t span) noexcept {
  return span > kMaxRecordFields ? WideRecords::refuse : WideRecords::cut;
}

// The state of the record machine in front of a byte. Three states suffice:
// right after a quote inside quoted text the machine behaves exactly as at a
// field start (another quote is the second half of an escaped quote and
// re-enters quoting, the delimiter starts a field, LF ends the record, any
// other byte continues the field unquoted), so that moment is `at_field_start`
// as well.
enum class RecordScanState : uint8_t {
  at_field_start = 0,  // outside quotes; a quote here opens quoted text
  in_field = 1,        // outside quotes; a quote here is an ordinary byte
  in_quotes = 2,       // inside quoted text
};
inline constexpr size_t kRecordScanStateCount = 3;

struct RecordEnd {
  size_t position;  // offset of the LF that ends the record; the length when not found
  bool found;
};

// Returns the offset of the LF that ends the record starting at `start`:
// the first LF outside quoted text, with the record's first byte at a field
// start. `found` is false when the data ends first (also when `start` is at
// or past `length`); the rest of the data is then the last record.
RecordEnd findRecordEnd(const char* data, size_t length, size_t start, char delimiter) noexcept;

// Runs the record machine from `pos` in `state` up to the first LF that ends
// a record and returns its offset. When the data ends first, returns
// {length, false} and leaves in `state` the machine's state at `length`, so
// the scan can resume there once more bytes have arrived.
RecordEnd scanToRecordEnd(const char* data, size_t length, size_t pos, RecordScanState& state,
                          char delimiter) noexcept;

// Returns the machine's state at `end` when it is in `state` at `begin`.
// LF is treated as the end of one record and the start of the next, so this
// is the state that a sequential read would have at `end`.
RecordScanState advanceRecordScanState(const char* data, size_t begin, size_t end,
                                       RecordScanState state, char delimiter) noexcept;

struct SplitResult {
  size_t count;  // fields written to the slots
  Error error;   // ok or TooManyColumns
};

// Cuts one record (without its line end) into fields written to
// `slots[0..max_fields)`. The slices point into the record: nothing is
// copied, trimmed or unescaped; a quoted field loses its enclosing quotes and
// keeps doubled quotes as two bytes, and bytes between its closing quote and
// the next delimiter are dropped; an unterminated quoted field runs to the
// end. A record without any quote splits at every delimiter. The empty
// record is one empty field; a trailing delimiter gives a final empty field.
// When the record has more than `max_fields` fields the result is
// TooManyColumns with count `max_fields` and the slots holding the record's
// first `max_fields` fields. Allocates nothing.
SplitResult splitCsvRecord(const char* line, size_t length, FieldSlice* slots, size_t max_fields,
                           char delimiter) noexcept;

// Replaces `field`, when it holds two adjacent quotes, by a copy in `scratch`
// in which, from left to right, every quote directly followed by a quote is
// written once and both are consumed ("" -> ", """ -> "", """" -> ""). Other
// fields stay as they are. Returns OutOfMemory, leaving `field` unchanged,
// when the copy cannot be allocated.
[[nodiscard]] Error unescapeDoubledQuotes(FieldSlice& field, ArenaAllocator& scratch) noexcept;

// Copies `text` to `out` (room for text.size() bytes) with every quote that
// is directly followed by a quote written once and both consumed, left to
// right; returns the number of bytes written.
size_t collapseDoubledQuotes(std::string_view text, char* out) noexcept;

// Applies `unescapeDoubledQuotes` to each of `count` fields; stops at the
// first OutOfMemory and returns it.
[[nodiscard]] Error unescapeDoubledQuotes(FieldSlice* fields, size_t count,
                                          ArenaAllocator& scratch) noexcept;

}  // namespace tavix
