/*
 * Renders query result rows as CSV records or JSON objects and writes them into a result file
 * through a fixed-size buffer, charging each file write to an answer budget first. The small
 * renderers (escaping, keys, objects, CSV values and records) are templates over a sink, so the
 * same code writes into the writer's buffer, into a growable TextBuffer, or into memory sized in
 * advance. The public functions dispatch on the writer's kind tag, wrap JSON rows in the style's
 * framing, and track whether a row has been written so that finishing can pick the empty or the
 * ending text. TextBuffer appends go through appendAllOrNothing, which restores the old length on
 * failure.
 */
#include "engine/output/result_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tavix {

namespace {

// What a byte becomes inside a JSON string: 0 passes unchanged, 'u' is a
// "\u00XX" escape, any other value is the letter of a two-byte escape.
constexpr auto kJsonEscape = [] {
  struct Table {
    char at[256] = {};
  } t;
  for (int c = 0; c < 32; ++c) t.at[c] = 'u';
  t.at[static_cast<uint8_t>('\t')] = 't';
  t.at[static_cast<uint8_t>('\n')] = 'n';
  t.at[static_cast<uint8_t>('\r')] = 'r';
  t.at[static_cast<uint8_t>('"')] = '"';
  t.at[static_cast<uint8_t>('\\')] = '\\';
  return t;
}();

// The cast to uint8_t keeps bytes above 127, which are negative where char is signed, from
// indexing before the table.
char escapeOf(char c) noexcept { return kJsonEscape.at[static_cast<uint8_t>(c)]; }

// Bytes of `text` once JSON-escaped.
size_t escapedJsonLength(std::string_view text) noexcept {
  size_t n = text.size();
  for (char c : text) {
    const char e = escapeOf(c);
    if (e != 0) n += e == 'u' ? 5 : 1;
  }
  return n;
}

// Sinks the renderers write through: the writer's buffer, a TextBuffer, or
// memory already sized for the text.
template <class Variant>
struct WriterSink {
  Variant& writer;
  // Defined further down, after writeBuffered, to which it forwards.
  Error put(const char* p, size_t n) noexcept;
  Error put(char c) noexcept { return put(&c, 1); }
};

struct TextSink {
  TextBuffer& buffer;
  Error put(const char* p, size_t n) noexcept { return appendToTextBuffer(buffer, {p, n}); }
  Error put(char c) noexcept { return put(&c, 1); }
};

struct MemorySink {
  char* cursor;
  Error put(const char* p, size_t n) noexcept {
    // The caller sizes the memory for the whole text beforehand, as makeColumnKeys and makeJsonKey
    // do with escapedJsonLength. An empty run skips memcpy, since its pointer may be null.
    if (n > 0) std::memcpy(cursor, p, n);
    cursor += n;
    return Error::ok;
  }
  Error put(char c) noexcept {
    *cursor++ = c;
    return Error::ok;
  }
};

// Copies each run of unchanged bytes in one piece and the escapes between.
template <class Sink>
Error putJsonEscaped(Sink& sink, std::string_view text) noexcept {
  // `run` marks the start of the pending unchanged bytes. Each escape puts the run before it, then
  // the escape, and the run restarts after the escaped byte. Example: ab"c puts "ab", then
  // backslash-quote, then "c" at the end.
  const char* run = text.data();
  const char* end = run + text.size();
  for (const char* p = run; p < end; ++p) {
    const char e = escapeOf(*p);
    if (e == 0) continue;
    // Adjacent escapes give zero-length runs here.
    TAVIX_TRY(sink.put(run, static_cast<size_t>(p - run)));
    if (e == 'u') {
      char esc[6];
      formatUnicodeEscape(esc, static_cast<uint8_t>(*p));
      TAVIX_TRY(sink.put(esc, sizeof esc));
    } else {
      const char esc[2] = {'\\', e};
      TAVIX_TRY(sink.put(esc, sizeof esc));
    }
    run = p + 1;
  }
  // The final run, which is the whole text when nothing was escaped, or a zero-length put for an
  // empty text.
  return sink.put(run, static_cast<size_t>(end - run));
}

template <class Sink>
Error putJsonString(Sink& sink, std::string_view text) noexcept {
  TAVIX_TRY(sink.put('"'));
  TAVIX_TRY(putJsonEscaped(sink, text));
  return sink.put('"');
}

template <class Sink>
Error putJsonKey(Sink& sink, std::string_view name) noexcept {
  TAVIX_TRY(putJsonString(sink, name));
  return sink.put(':');
}

// "{", the members in key order, "}".
template <class Sink>
Error putJsonObject(Sink& sink, std::span<const FieldSlice> keys, std::span<const FieldSlice> values,
                    JsonValues form) noexcept {
  TAVIX_TRY(sink.put('{'));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) TAVIX_TRY(sink.put(','));
    // Keys are already rendered member keys (quoted, escaped, with the colon), so they are copied
    // verbatim.
    TAVIX_TRY(sink.put(keys[i].data(), keys[i].size()));
    // The loop runs over the keys, so values beyond the keys are never read, and a key without a
    // value gets "".
    if (i >= values.size()) {
      TAVIX_TRY(sink.put("\"\"", 2));
    } else if (form == JsonValues::typed && isJsonNumber(values[i])) {
      TAVIX_TRY(sink.put(values[i].data(), values[i].size()));
    } else {
      TAVIX_TRY(putJsonString(sink, values[i]));
    }
  }
  return sink.put('}');
}

// A quoted value doubles each quote: the runs between quotes are copied with
// the quote that ends them, then that quote once more.
template <class Sink>
Error putCsvValue(Sink& sink, std::string_view value, char delimiter, CsvQuoting rule) noexcept {
  // A value that needs no quotes is copied whole.
  if (!csvNeedsQuotes(value, delimiter, rule)) return sink.put(value.data(), value.size());
  TAVIX_TRY(sink.put('"'));
  size_t from = 0;
  // Example: a"b puts the opening quote, then a" (from 0, length 2), then one more quote, then b
  // and the closing quote, giving "a""b".
  for (size_t q = value.find('"'); q != std::string_view::npos; q = value.find('"', q + 1)) {
    TAVIX_TRY(sink.put(value.data() + from, q + 1 - from));
    TAVIX_TRY(sink.put('"'));
    from = q + 1;
  }
  TAVIX_TRY(sink.put(value.data() + from, value.size() - from));
  return sink.put('"');
}

template <class Sink>
Error putCsvRecord(Sink& sink, std::span<const FieldSlice> values, char delimiter,
                   CsvQuoting rule) noexcept {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) TAVIX_TRY(sink.put(delimiter));
    TAVIX_TRY(putCsvValue(sink, values[i], delimiter, rule));
  }
  return Error::ok;
}

// One row alone in `form`: a CSV record without line end, or a JSON object.
template <class Sink>
Error putRenderedRow(Sink& sink, const RowForm& form, std::span<const FieldSlice> values) noexcept {
  // Rows rendered ahead use delimiter_only, whereas writeCsvRow quotes under comma_too. Under a
  // delimiter other than a comma, a value containing a comma is therefore quoted in the writer's
  // own rows but not in rows rendered ahead.
  if (form.format == OutputFormat::csv)
    return putCsvRecord(sink, values, form.delimiter, CsvQuoting::delimiter_only);
  return putJsonObject(sink, form.json_keys, values, form.json_values);
}

// Runs `render` into the buffer; on failure the buffer gets its old length
// back, so a failed append leaves no partial text behind.
template <class Render>
Error appendAllOrNothing(TextBuffer& buffer, Render render) noexcept {
  // Only the length is put back: whatever a failed render appended lies beyond len and is no
  // longer part of the text.
  const uint64_t old_len = buffer.len;
  TextSink sink{buffer};
  const Error e = render(sink);
  if (e != Error::ok) buffer.len = old_len;
  return e;
}

// Writes `n` bytes at `p` into the writer's file once its budget takes
// them; FileTooBig, nothing written, when it does not.
template <class Variant>
Error writeToFile(Variant& w, const char* p, size_t n) noexcept {
  // Charging comes before writing, so a refused write puts nothing into the file.
  if (!w.budget->charge(n)) return Error::FileTooBig;
  return platform::writeAll(w.handle, p, n);
}

// The out-of-line part of buffered writing: fills the buffer, writes it whole
// whenever it is full and bytes remain, and leaves a buffer that fills
// exactly full (the file is written only when more bytes arrive).
template <class Variant>
Error writeBufferedSlow(Variant& w, const char* p, size_t n) noexcept {
  for (;;) {
    // `take` is the buffer's free room, capped at what remains of the input.
    const size_t take = std::min(n, kResultBufferSize - static_cast<size_t>(w.buffered));
    std::memcpy(w.buffer + w.buffered, p, take);
    w.buffered += take;
    p += take;
    n -= take;
    // Returns as soon as the input is used up, even with the buffer exactly full; that write is
    // deferred to the next put or to a flush.
    if (n == 0) return Error::ok;
    // Only a full buffer is written here. On an error it returns with the buffer still full and
    // the rest of the input dropped.
    TAVIX_TRY(writeToFile(w, w.buffer, kResultBufferSize));
    w.buffered = 0;
  }
}

template <class Variant>
inline Error writeBuffered(Variant& w, const char* p, size_t n) noexcept {
  // Fits into the free room, exactly filling it included. The subtraction cannot wrap because
  // `buffered` never exceeds kResultBufferSize. Example: with 1048570 bytes buffered, 6 bytes fit
  // exactly; a later 1-byte put takes the slow path, which copies 0 bytes, writes the full buffer,
  // then buffers the byte.
  if (n <= kResultBufferSize - w.buffered) [[likely]] {
    if (n > 0) std::memcpy(w.buffer + w.buffered, p, n);
    w.buffered += n;
    return Error::ok;
  }
  return writeBufferedSlow(w, p, n);
}

template <class Variant>
Error WriterSink<Variant>::put(const char* p, size_t n) noexcept {
  return writeBuffered(writer, p, n);
}

template <class Variant>
Error flushVariant(Variant& w) noexcept {
  // An empty buffer causes no write and no budget charge.
  if (w.buffered == 0) return Error::ok;
  // On failure it returns before the reset, so the bytes stay buffered.
  TAVIX_TRY(writeToFile(w, w.buffer, static_cast<size_t>(w.buffered)));
  w.buffered = 0;
  return Error::ok;
}

RowFraming framingOf(const JsonResultWriter& w) noexcept {
  return rowFraming(w.style == JsonStyle::array ? OutputFormat::json_array : OutputFormat::json_lines);
}

Error putText(JsonResultWriter& w, std::string_view text) noexcept {
  return writeBuffered(w, text.data(), text.size());
}

// The frame before a row: the first opening before the answer's first row,
// the opening before every later one.
Error putRowOpening(JsonResultWriter& w) noexcept {
  const RowFraming f = framingOf(w);
  // The answer's first row gets first_opening, and every later row gets opening.
  const Error e = putText(w, w.no_row_yet ? f.first_opening : f.opening);
  // Cleared even when the put fails, so finishResultWriter then writes the ending rather than the
  // empty text.
  w.no_row_yet = false;
  return e;
}

Error putRowClosing(JsonResultWriter& w) noexcept { return putText(w, framingOf(w).closing); }

// Writes a long text after what is buffered, without copying it through
// the buffer; a short one is buffered.
template <class Variant>
Error writeBlock(Variant& w, std::string_view text) noexcept {
  // A text that does not fit is written in one call after the buffered bytes are flushed, which
  // keeps file order. Example: with 900 KiB buffered, a 200 KiB text flushes the 900 KiB and then
  // writes the 200 KiB directly, leaving the buffer empty.
  if (text.size() <= kResultBufferSize - w.buffered) return writeBuffered(w, text.data(), text.size());
  TAVIX_TRY(flushVariant(w));
  return writeToFile(w, text.data(), text.size());
}

void releaseKeys(JsonResultWriter& w) noexcept {
  // The block is freed with the size recorded when it was allocated. The fields are then zeroed so
  // a second call does nothing.
  if (w.keys != nullptr) pageAllocator().free(w.keys, w.key_block_size);
  w.keys = nullptr;
  w.key_count = 0;
  w.key_block_size = 0;
}

// Renders every key into one page-allocator block: the slice array first,
// then the key texts back to back.
Error makeColumnKeys(JsonResultWriter& w, std::span<const FieldSlice> names) noexcept {
  size_t text_bytes = 0;
  // The 3 extra bytes are the two quotes and the colon. Example: the name ab takes 2+3 = 5 bytes,
  // "ab" followed by a colon.
  for (FieldSlice name : names) text_bytes += escapedJsonLength(name) + 3;
  const size_t slices_bytes = names.size() * sizeof(FieldSlice);
  const size_t total = slices_bytes + text_bytes;
  // The block is aligned for FieldSlice because the slice array comes first; the texts start at
  // slices_bytes, right after it.
  void* block = pageAllocator().alloc(total, alignof(FieldSlice));
  if (block == nullptr) return Error::OutOfMemory;
  FieldSlice* keys = static_cast<FieldSlice*>(block);
  MemorySink sink{static_cast<char*>(block) + slices_bytes};
  for (size_t i = 0; i < names.size(); ++i) {
    char* start = sink.cursor;
    TAVIX_IGNORE_ERROR(putJsonKey(sink, names[i]));  // memory is pre-sized; cannot fail
    ::new (&keys[i]) FieldSlice(start, static_cast<size_t>(sink.cursor - start));
  }
  // The writer's fields are set only after every key is made. If allocation fails, the writer is
  // left without keys, since setResultColumns released them beforehand.
  w.keys = keys;
  w.key_count = names.size();
  w.key_block_size = total;
  return Error::ok;
}

}  // namespace

// The union's CSV member is constructed explicitly, and its budget points at own_budget, so a
// writer has a budget even before initResultWriter.
ResultWriter::ResultWriter() noexcept : kind(ResultWriterKind::csv) {
  ::new (&csv) CsvResultWriter;
  csv.budget = &own_budget;
}

ResultWriter::~ResultWriter() { deinitResultWriter(*this); }

void initResultWriter(ResultWriter& writer, platform::File output, OutputFormat format_code,
                      char delimiter) noexcept {
  // Releases keys from an earlier JSON use before placement new replaces the union member.
  deinitResultWriter(writer);
  writer.own_budget.reset(kMaxResultBytes);
  // Only the low two bits select the variant; 1 gives the array style, and both 2 and 3 give
  // lines.
  const uint8_t format = static_cast<uint8_t>(format_code) & 3;
  if (format == 0) {
    writer.kind = ResultWriterKind::csv;
    CsvResultWriter* w = ::new (&writer.csv) CsvResultWriter;
    w->handle = output;
    w->budget = &writer.own_budget;
    w->delimiter = delimiter;
  } else {
    writer.kind = ResultWriterKind::json;
    JsonResultWriter* w = ::new (&writer.json) JsonResultWriter;
    w->handle = output;
    w->budget = &writer.own_budget;
    w->style = format == 1 ? JsonStyle::array : JsonStyle::lines;
  }
}

void limitResultWriter(ResultWriter& writer, uint64_t max_bytes) noexcept {
  // Besides resetting the bound, this points the variant back at own_budget, undoing an earlier
  // shareAnswerBudget.
  writer.own_budget.reset(max_bytes);
  shareAnswerBudget(writer, writer.own_budget);
}

void shareAnswerBudget(ResultWriter& writer, AnswerBudget& budget) noexcept {
  if (writer.kind == ResultWriterKind::csv)
    writer.csv.budget = &budget;
  else
    writer.json.budget = &budget;
}

Error setResultColumns(ResultWriter& writer, std::span<const FieldSlice> names,
                       bool omit_header) noexcept {
  if (writer.kind == ResultWriterKind::csv) {
    if (omit_header) return Error::ok;
    // The header goes through the same path as data rows, so names are quoted the same way.
    return writeCsvRow(writer.csv, names);
  }
  JsonResultWriter& w = writer.json;
  releaseKeys(w);
  // Only the pointer is kept, which is why the names must outlive the rows.
  w.column_names = names.data();
  w.column_count = names.size();
  // With no names there are no keys, and each row renders as "{}".
  if (names.empty()) return Error::ok;
  return makeColumnKeys(w, names);
}

Error writeResultRow(ResultWriter& writer, std::span<const FieldSlice> values) noexcept {
  if (writer.kind == ResultWriterKind::csv) return writeCsvRow(writer.csv, values);
  JsonResultWriter& w = writer.json;
  TAVIX_TRY(putRowOpening(w));
  WriterSink<JsonResultWriter> sink{w};
  // Values are matched to keys by position and always use the typed form.
  TAVIX_TRY(putJsonObject(sink, {w.keys, static_cast<size_t>(w.key_count)}, values, JsonValues::typed));
  return putRowClosing(w);
}

Error emitRenderedRow(ResultWriter& writer, std::string_view row) noexcept {
  if (writer.kind == ResultWriterKind::csv) {
    // The row carries no line end; the CSV framing's closing supplies it.
    TAVIX_TRY(writeCsvBuffered(writer.csv, row));
    return writeCsvBuffered(writer.csv, rowFraming(OutputFormat::csv).closing);
  }
  JsonResultWriter& w = writer.json;
  TAVIX_TRY(putRowOpening(w));
  TAVIX_TRY(writeJsonBuffered(w, row));
  return putRowClosing(w);
}

Error emitRenderedText(ResultWriter& writer, std::string_view text) noexcept {
  // An empty text writes nothing and, for JSON, neither puts an opening nor clears no_row_yet, so
  // an answer whose texts are all empty still finishes with the empty text.
  if (text.empty()) return Error::ok;
  if (writer.kind == ResultWriterKind::csv) return writeBlock(writer.csv, text);
  JsonResultWriter& w = writer.json;
  // One opening goes before the whole text. appendRowToText leaves its first row unopened and puts
  // the openings of the later rows inside the text.
  TAVIX_TRY(putRowOpening(w));
  return writeBlock(w, text);
}

Error finishResultWriter(ResultWriter& writer) noexcept {
  if (writer.kind == ResultWriterKind::csv) return Error::ok;
  JsonResultWriter& w = writer.json;
  const RowFraming f = framingOf(w);
  // This only buffers the closing text; a flushResultWriter call must follow for it to reach the
  // file.
  return putText(w, w.no_row_yet ? f.empty : f.ending);
}

Error flushResultWriter(ResultWriter& writer) noexcept {
  return writer.kind == ResultWriterKind::csv ? flushVariant(writer.csv) : flushVariant(writer.json);
}

void deinitResultWriter(ResultWriter& writer) noexcept {
  // The CSV variant holds nothing to release.
  if (writer.kind == ResultWriterKind::json) releaseKeys(writer.json);
}

Error writeCsvBuffered(CsvResultWriter& writer, std::string_view bytes) noexcept {
  return writeBuffered(writer, bytes.data(), bytes.size());
}

Error writeJsonBuffered(JsonResultWriter& writer, std::string_view bytes) noexcept {
  return writeBuffered(writer, bytes.data(), bytes.size());
}

namespace {

// Whether `c` makes a value quoted under `CsvQuoting::comma_too`, with
// `delimiter` the writer's.
inline bool quotesValue(char c, char delimiter) noexcept {
  // The same bytes that csvNeedsQuotes tests under comma_too, inlined for the per-byte copy loop.
  return c == '\n' || c == '\r' || c == '"' || c == ',' || c == delimiter;
}

// Puts a row none of whose values needs quotes straight into the buffer,
// checking each byte as it is copied, then `tail` as it stands, when the
// whole row fits. False (the buffer unchanged) when it does not fit or a
// value needs quotes.
bool putPlainCsvRow(CsvResultWriter& writer, std::span<const FieldSlice> values,
                    std::string_view tail) noexcept {
  // One byte is counted per value, one more than the delimiters written. Example: values "a" and
  // "bc" with tail "\n" count 2+3+1 = 6, while 5 bytes are written.
  size_t total = values.size() + tail.size();  // the delimiters and the tail
  for (const FieldSlice& v : values) total += v.size();
  // Checked before any copy, so a refusal for size leaves the buffer untouched.
  if (total > kResultBufferSize - writer.buffered) return false;
  const char delimiter = writer.delimiter;
  // Bytes are copied straight into the free room, but `buffered` advances only at the end. A value
  // found midway to need quotes therefore leaves its copied bytes beyond `buffered`, where they
  // are ignored.
  char* const start = writer.buffer + writer.buffered;
  char* out = start;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) *out++ = delimiter;
    for (const char c : values[i]) {
      if (quotesValue(c, delimiter)) return false;
      *out++ = c;
    }
  }
  if (!tail.empty()) {
    std::memcpy(out, tail.data(), tail.size());
    out += tail.size();
  }
  writer.buffered += static_cast<uint64_t>(out - start);
  return true;
}

}  // namespace

Error writeCsvRow(CsvResultWriter& writer, std::span<const FieldSlice> values) noexcept {
  // When the fast path refuses the row, it is rendered again through the sink with quoting; that
  // sink may write the buffer out to the file.
  if (putPlainCsvRow(writer, values, "\n")) [[likely]]
    return Error::ok;
  WriterSink<CsvResultWriter> sink{writer};
  // comma_too matches quotesValue, so both paths quote the same values.
  TAVIX_TRY(putCsvRecord(sink, values, writer.delimiter, CsvQuoting::comma_too));
  return sink.put('\n');
}

Error writeCsvRowWithTail(CsvResultWriter& writer, std::span<const FieldSlice> values,
                          std::string_view rendered_tail) noexcept {
  if (putPlainCsvRow(writer, values, rendered_tail)) [[likely]]
    return Error::ok;
  WriterSink<CsvResultWriter> sink{writer};
  TAVIX_TRY(putCsvRecord(sink, values, writer.delimiter, CsvQuoting::comma_too));
  // The tail is copied verbatim after the record, with no quoting.
  return sink.put(rendered_tail.data(), rendered_tail.size());
}

bool csvNeedsQuotes(std::string_view value, char delimiter, CsvQuoting rule) noexcept {
  // Under `delimiter_only` the comma test repeats the delimiter test.
  const char comma = rule == CsvQuoting::comma_too ? ',' : delimiter;
  for (char c : value) {
    if (c == '\n' || c == '\r' || c == '"' || c == comma || c == delimiter) return true;
  }
  return false;
}

bool isJsonNumber(std::string_view text) noexcept {
  size_t i = 0;
  const size_t n = text.size();
  // `digits` advances `i` over a digit run and returns its length, so callers can require at least
  // one digit.
  auto digits = [&] {
    const size_t from = i;
    while (i < n && isDigit(text[i])) ++i;
    return i - from;
  };
  if (i < n && text[i] == '-') ++i;
  if (i >= n || !isDigit(text[i])) return false;
  // A leading zero consumes only itself: "0123" stops at the 1 and fails the final check, while
  // "-0.5" is accepted.
  if (text[i] == '0') {
    ++i;
  } else {
    digits();
  }
  // "1." fails for lack of a digit after the point, and ".5" already failed the first-digit test.
  if (i < n && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  // "1e" fails; "1e+3" and "2E-7" are accepted.
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Any trailing byte, as in "12a", makes it false, as does an empty text or a leading "+" or
  // space.
  return i == n;
}

void formatUnicodeEscape(char (&out)[6], uint8_t byte) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = '\\';
  out[1] = 'u';
  out[2] = '0';
  out[3] = '0';
  out[4] = kHex[byte >> 4];
  out[5] = kHex[byte & 15];
}

Error appendJsonEscaped(TextBuffer& buffer, std::string_view text) noexcept {
  // Failure leaves the buffer unchanged through appendAllOrNothing.
  return appendAllOrNothing(buffer, [&](TextSink& s) { return putJsonEscaped(s, text); });
}

Error writeJsonString(TextBuffer& buffer, std::string_view text) noexcept {
  return appendAllOrNothing(buffer, [&](TextSink& s) { return putJsonString(s, text); });
}

Error makeJsonKey(Allocator allocator, std::string_view name, FieldSlice& out) noexcept {
  // The length is exactly the number of bytes putJsonKey writes, so the MemorySink stays inside
  // the allocation.
  const size_t len = escapedJsonLength(name) + 3;
  char* p = static_cast<char*>(allocator.alloc(len, 1));
  if (p == nullptr) return Error::OutOfMemory;
  MemorySink sink{p};
  TAVIX_IGNORE_ERROR(putJsonKey(sink, name));  // memory is pre-sized; cannot fail
  out = FieldSlice(p, len);
  return Error::ok;
}

Error appendJsonKey(TextBuffer& buffer, std::string_view name) noexcept {
  return appendAllOrNothing(buffer, [&](TextSink& s) { return putJsonKey(s, name); });
}

Error appendCsvRecord(TextBuffer& buffer, std::span<const FieldSlice> values, char delimiter,
                      CsvQuoting rule) noexcept {
  return appendAllOrNothing(buffer,
                            [&](TextSink& s) { return putCsvRecord(s, values, delimiter, rule); });
}

Error appendJsonObject(TextBuffer& buffer, std::span<const FieldSlice> keys,
                       std::span<const FieldSlice> values, JsonValues form) noexcept {
  return appendAllOrNothing(buffer, [&](TextSink& s) { return putJsonObject(s, keys, values, form); });
}

RowForm rowFormOf(const ResultWriter& writer, JsonValues json_values) noexcept {
  RowForm form;
  form.json_values = json_values;
  if (writer.kind == ResultWriterKind::csv) {
    form.format = OutputFormat::csv;
    form.delimiter = writer.csv.delimiter;
  } else {
    const JsonResultWriter& w = writer.json;
    form.format = w.style == JsonStyle::array ? OutputFormat::json_array : OutputFormat::json_lines;
    // The span points into the writer's key block and stays valid until the next setResultColumns
    // or deinitResultWriter.
    form.json_keys = {w.keys, static_cast<size_t>(w.key_count)};
  }
  return form;
}

Error appendRenderedRow(TextBuffer& buffer, const RowForm& form,
                        std::span<const FieldSlice> values) noexcept {
  return appendAllOrNothing(buffer, [&](TextSink& s) { return putRenderedRow(s, form, values); });
}

Error appendRowToText(TextBuffer& text, const RowForm& form,
                      std::span<const FieldSlice> values) noexcept {
  const RowFraming f = rowFraming(form.format);
  // Emptiness is judged before this append, so the first row of each text gets no opening and
  // emitRenderedText supplies it.
  const bool first = text.len == 0;
  return appendAllOrNothing(text, [&](TextSink& s) {
    if (!first) TAVIX_TRY(s.put(f.opening.data(), f.opening.size()));
    TAVIX_TRY(putRenderedRow(s, form, values));
    // The closing follows every row, the last one included.
    return s.put(f.closing.data(), f.closing.size());
  });
}

}  // namespace tavix
