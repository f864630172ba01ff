/*
 * Unit tests for the result writer. They cover the JSON number grammar, JSON string and key
 * escaping, CSV quoting under both quoting rules, and how ResultWriter frames CSV, JSON array and
 * JSON lines output. A ScratchDir-based fixture creates each result file and drives the writer
 * through init, setResultColumns, writeResultRow or emitRenderedRow, finish, flush and deinit. It
 * then reads the file back and compares bytes. Later tests cover buffering: the file is written
 * only when a full buffer overflows or on flush, rows crossing buffer boundaries arrive intact,
 * and a failed write keeps what was buffered.
 */
#include "engine/output/result_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace tavix {
namespace {

using Row = std::vector<std::string>;

// Builds one FieldSlice per string of the row, in order, so tables of owned strings can feed
// functions that take slices.
std::vector<FieldSlice> slices(const Row& row) { return {row.begin(), row.end()}; }

// The table marks the grammar's edges. A minus sign is optional but a plus is not. Zero may not be
// followed by more digits, so "007" and "-01" fail. A point and an exponent each need digits after
// them. No whitespace, hex, separators, NaN or infinity is allowed. Very long integers pass
// because only the form is checked, not the range.
TEST(IsJsonNumber, AcceptsExactlyTheJsonGrammar) {
  static const struct {
    const char* text;
    bool number;
  } cases[] = {
      {"0", true},       {"-0", true},      {"7", true},       {"10.50", true},
      {"1e5", true},     {"1E-5", true},    {"1e+05", true},   {"-12.5e3", true},
      {"0.0", true},     {"123456789012345678901234567890", true},
      {"", false},       {"-", false},      {"+1", false},     {"007", false},
      {"01", false},     {"-01", false},    {".5", false},     {"5.", false},
      {"1.e5", false},   {"1e", false},     {"1e+", false},    {" 1", false},
      {"1 ", false},     {"NaN", false},    {"Infinity", false}, {"-inf", false},
      {"0x10", false},   {"1_000", false},  {"1,5", false},    {"--1", false},
      {"1e5.0", false},  {"1.2.3", false},
  };
  // The text is printed inside quotes so that failing empty or space-padded cases show up in the
  // message.
  for (const auto& c : cases) EXPECT_EQ(isJsonNumber(c.text), c.number) << '"' << c.text << '"';
}

TEST(JsonEscaping, EscapesControlBytesQuoteAndBackslashOnly) {
  static const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"\t\n\r", "\\t\\n\\r"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x08\x0B\x0C\x0E", "\\u0001\\u0008\\u000B\\u000C\\u000E"},
      {"a\x1F" "b", "a\\u001Fb"},
      {"\x7F", "\x7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80\xFF\xC3", "\x80\xFF\xC3"},  // invalid UTF-8 passes through unchanged
      {"/", "/"},
  };
  for (const auto& c : cases) {
    TextBuffer buf;
    // One table checks three entry points: appendJsonEscaped gives the bare escaped text,
    // writeJsonString adds quotes, and makeJsonKey adds quotes and a trailing colon.
    ASSERT_EQ(appendJsonEscaped(buf, c.text), Error::ok);
    EXPECT_EQ(buf.view(), c.escaped) << testing::visibleBytes(c.text);

    TextBuffer quoted;
    ASSERT_EQ(writeJsonString(quoted, c.text), Error::ok);
    EXPECT_EQ(quoted.view(), "\"" + c.escaped + "\"") << testing::visibleBytes(c.text);

    FieldSlice key;
    // makeJsonKey allocates the key through the given allocator, so the test frees it through the
    // same allocator with the key's size.
    ASSERT_EQ(makeJsonKey(cAllocator(), c.text, key), Error::ok);
    EXPECT_EQ(key, "\"" + c.escaped + "\":") << testing::visibleBytes(c.text);
    cAllocator().free(const_cast<char*>(key.data()), key.size());
  }
}

// 0xAB is formatted like a control byte even though it is not one, so the hex digits come from the
// byte value alone and are upper case.
TEST(JsonEscaping, UnicodeEscapeUsesFourUpperCaseHexDigits) {
  static const struct {
    uint8_t byte;
    const char* text;
  } cases[] = {{0, "\\u0000"}, {0x1F, "\\u001F"}, {0x0B, "\\u000B"}, {0xAB, "\\u00AB"}};
  for (const auto& c : cases) {
    // formatUnicodeEscape fills exactly six bytes with no terminator, so the view below is built
    // with an explicit length of 6.
    char out[6];
    formatUnicodeEscape(out, c.byte);
    EXPECT_EQ(std::string_view(out, 6), c.text) << int(c.byte);
  }
}

// Under the default rule, a line end, a quote, a comma or the chosen delimiter forces quotes, and
// inner quotes are doubled: "a\"b" becomes "\"a\"\"b\"". Tabs and surrounding spaces do not force
// quotes. With ';' as the delimiter both ';' and ',' force quotes, while '|' does not.
TEST(CsvQuoting, QuotesOnLineEndsQuotesCommaAndDelimiter) {
  static const struct {
    std::string value;
    char delimiter;
    bool quoted;
    std::string written;
  } cases[] = {
      {"plain", ',', false, "plain"},
      {"", ',', false, ""},
      {"a\"b", ',', true, "\"a\"\"b\""},
      {"\"", ',', true, "\"\"\"\""},
      {"\"\"x\"", ',', true, "\"\"\"\"\"x\"\"\""},
      {"x,y", ',', true, "\"x,y\""},
      {"line\nbreak", ',', true, "\"line\nbreak\""},
      {"cr\rhere", ',', true, "\"cr\rhere\""},
      {"tab\there", ',', false, "tab\there"},
      {" padded ", ',', false, " padded "},
      {"a;b", ';', true, "\"a;b\""},
      {"a,b", ';', true, "\"a,b\""},
      {"a|b", ';', false, "a|b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csvNeedsQuotes(c.value, c.delimiter), c.quoted) << testing::visibleBytes(c.value);
    TextBuffer buf;
    // A one-value record shows the quoting of a single field with no separator and no line end.
    const FieldSlice v[] = {c.value};
    ASSERT_EQ(appendCsvRecord(buf, v, c.delimiter), Error::ok);
    EXPECT_EQ(buf.view(), c.written) << testing::visibleBytes(c.value);
  }
}

// Values are joined by the delimiter with no trailing line end. An empty list gives an empty
// record, and two empty values give a lone comma.
TEST(CsvQuoting, RecordJoinsValuesWithTheDelimiter) {
  static const struct {
    Row values;
    char delimiter;
    const char* record;
  } cases[] = {
      {{"a\"b", "x,y", "plain"}, ',', "\"a\"\"b\",\"x,y\",plain"},
      {{"a", "", "c"}, ',', "a,,c"},
      {{"", ""}, ',', ","},
      {{}, ',', ""},
      {{"1", "2"}, '\t', "1\t2"},
  };
  for (const auto& c : cases) {
    TextBuffer buf;
    ASSERT_EQ(appendCsvRecord(buf, slices(c.values), c.delimiter), Error::ok);
    EXPECT_EQ(buf.view(), c.record) << c.record;
  }
}

// Under delimiter_only a comma no longer forces quotes unless it is the delimiter. With ';' the
// record is a,b;"c;d".
TEST(CsvQuoting, DelimiterOnlyRuleLeavesACommaUnquoted) {
  static const struct {
    Row values;
    char delimiter;
    const char* record;
  } cases[] = {
      {{"a,b", "c;d"}, ';', "a,b;\"c;d\""},
      {{"a\"b", "x\ny", "cr\rz"}, '|', "\"a\"\"b\"|\"x\ny\"|\"cr\rz\""},
      {{"x,y", "plain"}, ',', "\"x,y\",plain"},
  };
  for (const auto& c : cases) {
    for (FieldSlice v : slices(c.values)) {
      // The expectation is derived from the rule itself: quotes are needed exactly when the value
      // holds \n, \r, a double quote or the delimiter.
      const bool special = v.find_first_of(std::string("\n\r\"") + c.delimiter) != FieldSlice::npos;
      EXPECT_EQ(csvNeedsQuotes(v, c.delimiter, CsvQuoting::delimiter_only), special)
          << testing::visibleBytes(v);
    }
    TextBuffer buf;
    ASSERT_EQ(appendCsvRecord(buf, slices(c.values), c.delimiter, CsvQuoting::delimiter_only),
              Error::ok);
    EXPECT_EQ(buf.view(), c.record) << testing::visibleBytes(c.record);
  }
}

// A CSV row rendered ahead (the form of sorted rows) quotes only for the
// delimiter, line ends and quotes, appended after what the buffer holds.
TEST(RenderedRow, CsvQuotesForTheDelimiterLineEndsAndQuotesOnly) {
  static const struct {
    std::vector<FieldSlice> values;
    char delimiter;
    const char* expected;
  } cases[] = {
      {{"a\"b", "x,y", "plain"}, ',', "\"a\"\"b\",\"x,y\",plain"},
      {{"a\"b", "x,y", "p;q"}, ';', "\"a\"\"b\";x,y;\"p;q\""},
      {{"two\nlines", "cr\r", "tab\there"}, ',', "\"two\nlines\",\"cr\r\",tab\there"},
      {{"", "", ""}, '|', "||"},
      {{"\"\""}, ',', "\"\"\"\"\"\""},
      {{}, ',', ""},
  };
  for (const auto& c : cases) {
    // A rendered CSV row follows the delimiter_only rule. With ';' the value "x,y" stays unquoted,
    // while "p;q" is quoted.
    RowForm form;
    form.format = OutputFormat::csv;
    form.delimiter = c.delimiter;
    TextBuffer buffer;
    ASSERT_EQ(appendToTextBuffer(buffer, "<"), Error::ok);
    ASSERT_EQ(appendRenderedRow(buffer, form, c.values), Error::ok) << c.expected;
    EXPECT_EQ(buffer.view(), std::string("<") + c.expected);
  }
}

// The fixture gets createFile, readBack, path and fileWith from ScratchDir. names_ holds the
// column slices given to setResultColumns for as long as the fixture lives.
class ResultWriterTest : public testing::ScratchDir {
 protected:
  // A writer over a new result file `name`, started for `names`.
  std::unique_ptr<ResultWriter> start(std::string_view name, OutputFormat format,
                                      const Row& names, bool omit_header = false,
                                      char delimiter = ',') {
    auto w = std::make_unique<ResultWriter>();
    initResultWriter(*w, createFile(name), format, delimiter);
    names_ = slices(names);
    EXPECT_EQ(setResultColumns(*w, names_, omit_header), Error::ok);
    return w;
  }

  // Runs the whole calling order and returns the result file's bytes.
  std::string render(OutputFormat format, const Row& names, const std::vector<Row>& rows,
                     bool omit_header = false) {
    // files_ gives each render a fresh name (out0, out1, ...) so cases within one test never share
    // a file.
    const std::string name = "out" + std::to_string(files_++);
    auto w = start(name, format, names, omit_header);
    // The calling order is all rows, then finishResultWriter to close the framing, then
    // flushResultWriter to push buffered bytes to the file, then deinit.
    for (const Row& row : rows) EXPECT_EQ(writeResultRow(*w, slices(row)), Error::ok);
    EXPECT_EQ(finishResultWriter(*w), Error::ok);
    EXPECT_EQ(flushResultWriter(*w), Error::ok);
    deinitResultWriter(*w);
    return readBack(name);
  }

  std::vector<FieldSlice> names_;
  int files_ = 0;
};

// The cases pin down the framing. An array with no rows is "[]\n", JSON lines with no rows is
// empty, and the omit-header flag matters only to CSV. A missing value becomes an empty string and
// extra values are dropped. Values that pass isJsonNumber are written bare. Format value 3 frames
// as JSON lines and 5 frames as an array, as the modulo 4 case states.
TEST_F(ResultWriterTest, FramesEachFormat) {
  const auto csv = OutputFormat::csv;
  const auto array = OutputFormat::json_array;
  const auto lines = OutputFormat::json_lines;
  static const struct {
    const char* what;
    OutputFormat format;
    bool omit_header;
    Row names;
    std::vector<Row> rows;
    std::string expected;
  } cases[] = {
      {"csv header and rows", csv, false, {"id", "name"}, {{"1", "x"}, {"2", "a,b"}},
       "id,name\n1,x\n2,\"a,b\"\n"},
      {"csv header is quoted like data", csv, false, {"a\"b", "x,y"}, {}, "\"a\"\"b\",\"x,y\"\n"},
      {"csv header suppressed", csv, true, {"id"}, {{"1"}, {"2"}}, "1\n2\n"},
      {"csv no rows is the header alone", csv, false, {"id"}, {}, "id\n"},
      {"csv suppressed header and no rows", csv, true, {"id"}, {}, ""},
      {"csv row without values is a line end", csv, true, {"id"}, {{}}, "\n"},
      {"array of two rows", array, false, {"id", "name"}, {{"1", "x"}, {"2", "y"}},
       "[\n{\"id\":1,\"name\":\"x\"},\n{\"id\":2,\"name\":\"y\"}\n]\n"},
      {"array of one row", array, false, {"v"}, {{"a"}}, "[\n{\"v\":\"a\"}\n]\n"},
      {"array without rows", array, false, {"id"}, {}, "[]\n"},
      {"array ignores the header flag", array, true, {"id"}, {{"1"}}, "[\n{\"id\":1}\n]\n"},
      {"lines of two rows", lines, false, {"id"}, {{"1"}, {"x"}}, "{\"id\":1}\n{\"id\":\"x\"}\n"},
      {"lines without rows", lines, false, {"id"}, {}, ""},
      {"format 3 renders as lines", static_cast<OutputFormat>(3), false, {"id"}, {{"1"}},
       "{\"id\":1}\n"},
      {"format taken modulo 4", static_cast<OutputFormat>(5), false, {"id"}, {{"1"}},
       "[\n{\"id\":1}\n]\n"},
      {"missing values are empty strings", array, false, {"a", "b", "c"}, {{"1"}},
       "[\n{\"a\":1,\"b\":\"\",\"c\":\"\"}\n]\n"},
      {"values beyond the keys are ignored", lines, false, {"a"}, {{"1", "2", "3"}},
       "{\"a\":1}\n"},
      {"no columns gives empty objects", lines, false, {}, {{"1"}}, "{}\n"},
      {"numbers bare, the rest strings", lines, false,
       {"a", "b", "c", "d", "e", "f"}, {{"-0", "1E-5", "007", "+1", "", " 1"}},
       "{\"a\":-0,\"b\":1E-5,\"c\":\"007\",\"d\":\"+1\",\"e\":\"\",\"f\":\" 1\"}\n"},
      {"keys and values escaped", lines, false, {"we\"ird\tkey"}, {{"a\\b\x1F"}},
       "{\"we\\\"ird\\tkey\":\"a\\\\b\\u001F\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.format, c.names, c.rows, c.omit_header), c.expected) << c.what;
  }
}

TEST_F(ResultWriterTest, CsvUsesTheOptionsDelimiter) {
  // The delimiter given at start serves the header as well as the data, giving "a;b" as the first
  // line.
  auto w = start("semi", OutputFormat::csv, {"a", "b"}, false, ';');
  const Row row = {"x;y", "z"};
  ASSERT_EQ(writeResultRow(*w, slices(row)), Error::ok);
  ASSERT_EQ(flushResultWriter(*w), Error::ok);
  EXPECT_EQ(readBack("semi"), "a;b\n\"x;y\";z\n");
}

// emitRenderedRow takes a row that is already rendered, and the writer adds the same separators
// and line ends it adds to written rows. In the array case, "[\n" comes before the first row and
// ",\n" before each later one, whichever call produced the row.
TEST_F(ResultWriterTest, RenderedRowsShareTheFramingOfWrittenRows) {
  static const struct {
    OutputFormat format;
    std::string expected;
  } cases[] = {
      {OutputFormat::csv, "k\nr1\n2\nr3\n"},
      {OutputFormat::json_array, "[\n{\"x\":1},\n{\"k\":2},\n{\"x\":3}\n]\n"},
      {OutputFormat::json_lines, "{\"x\":1}\n{\"k\":2}\n{\"x\":3}\n"},
  };
  for (const auto& c : cases) {
    const bool csv = c.format == OutputFormat::csv;
    const std::string name = "mixed" + std::to_string(static_cast<int>(c.format));
    auto w = start(name, c.format, {"k"});
    const Row two = {"2"};
    ASSERT_EQ(emitRenderedRow(*w, csv ? "r1" : "{\"x\":1}"), Error::ok);
    ASSERT_EQ(writeResultRow(*w, slices(two)), Error::ok);
    ASSERT_EQ(emitRenderedRow(*w, csv ? "r3" : "{\"x\":3}"), Error::ok);
    ASSERT_EQ(finishResultWriter(*w), Error::ok);
    ASSERT_EQ(flushResultWriter(*w), Error::ok);
    EXPECT_EQ(readBack(name), c.expected) << name;
  }
}

// For each row, a JSON object built directly from makeJsonKey keys must equal the written line
// without its newline. This covers short and empty rows and values that are not numbers.
TEST_F(ResultWriterTest, PreRenderedObjectEqualsTheWrittenRow) {
  const Row names = {"id", "na\"me", "n"};
  static const Row rows[] = {{"1", "x", "2.5"}, {"007", "tab\there", ""}, {"-1e3"}, {}};
  for (const Row& row : rows) {
    auto w = start("direct", OutputFormat::json_lines, names);
    ASSERT_EQ(writeResultRow(*w, slices(row)), Error::ok);
    ASSERT_EQ(flushResultWriter(*w), Error::ok);

    std::vector<FieldSlice> keys;
    for (const std::string& n : names) {
      FieldSlice key;
      ASSERT_EQ(makeJsonKey(cAllocator(), n, key), Error::ok);
      keys.push_back(key);
    }
    TextBuffer buf;
    ASSERT_EQ(appendJsonObject(buf, keys, slices(row)), Error::ok);
    EXPECT_EQ(std::string(buf.view()) + "\n", readBack("direct"));
    for (FieldSlice k : keys) cAllocator().free(const_cast<char*>(k.data()), k.size());
    // The file is removed so that the next iteration's start begins with a new "direct" file.
    std::filesystem::remove(path("direct"));
  }
}

// A second setResultColumns call replaces the first keys entirely, so "old" never appears in the
// output.
TEST_F(ResultWriterTest, SettingColumnsAgainReplacesTheKeys) {
  auto w = start("again", OutputFormat::json_lines, {"old"});
  const Row fresh = {"new", "other"};
  const std::vector<FieldSlice> fresh_names = slices(fresh);
  ASSERT_EQ(setResultColumns(*w, fresh_names, false), Error::ok);
  const Row row = {"1", "2"};
  ASSERT_EQ(writeResultRow(*w, slices(row)), Error::ok);
  ASSERT_EQ(flushResultWriter(*w), Error::ok);
  EXPECT_EQ(readBack("again"), "{\"new\":1,\"other\":2}\n");
  deinitResultWriter(*w);
  deinitResultWriter(*w);  // a second release is harmless
  // After deinit the key count is zero, so releasing twice does not free the keys again.
  EXPECT_EQ(w->json.key_count, 0u);
}

// A buffer filled to exactly kResultBufferSize is held back. The next byte forces out exactly the
// full buffer while "b" stays buffered, and only the flush writes "b".
TEST_F(ResultWriterTest, FileIsWrittenOnlyWhenTheFullBufferOverflowsOrIsFlushed) {
  // With no columns and the header omitted, nothing is buffered before the fill, so the byte
  // counts are exact.
  auto w = start("exact", OutputFormat::csv, {}, true);
  const std::string fill(kResultBufferSize, 'a');
  ASSERT_EQ(writeCsvBuffered(w->csv, fill), Error::ok);
  EXPECT_EQ(readBack("exact").size(), 0u) << "an exactly full buffer is held back";
  ASSERT_EQ(writeCsvBuffered(w->csv, "b"), Error::ok);
  EXPECT_EQ(readBack("exact").size(), kResultBufferSize);
  ASSERT_EQ(flushResultWriter(*w), Error::ok);
  EXPECT_EQ(readBack("exact"), fill + "b");
  ASSERT_EQ(flushResultWriter(*w), Error::ok);  // nothing buffered: nothing written
  EXPECT_EQ(readBack("exact").size(), kResultBufferSize + 1);

  // The JSON buffer follows the same rule: a full buffer waits for the flush.
  auto flushed = start("flushed", OutputFormat::json_lines, {});
  ASSERT_EQ(writeJsonBuffered(flushed->json, fill), Error::ok);
  EXPECT_EQ(readBack("flushed").size(), 0u);
  ASSERT_EQ(flushResultWriter(*flushed), Error::ok);
  EXPECT_EQ(readBack("flushed"), fill);
}

// Each of 40000 rows has a length of i % 97 characters. Every fifth row adds a quote, a comma and
// a newline, which force CSV quoting and JSON escapes. Row 20000 is larger than the buffer.
TEST_F(ResultWriterTest, RowsCrossingTheFlushPointComeOutIntact) {
  static const OutputFormat formats[] = {OutputFormat::csv, OutputFormat::json_array,
                                         OutputFormat::json_lines};
  for (OutputFormat format : formats) {
    const std::string name = "big" + std::to_string(static_cast<int>(format));
    auto w = start(name, format, {"n", "s"});
    const bool csv = format == OutputFormat::csv;
    std::string expected = csv ? "n,s\n" : "";
    // Row lengths vary so that rows, and the escapes inside them, straddle
    // several 1 MiB boundaries; one value is larger than the buffer itself.
    for (int i = 0; i < 40000; ++i) {
      std::string s(static_cast<size_t>(i % 97), 'x');
      if (i % 5 == 0) s += "\"q,\n";
      if (i == 20000) s = std::string(kResultBufferSize + 12345, 'L') + "\"";
      const Row row = {std::to_string(i), s};
      ASSERT_EQ(writeResultRow(*w, slices(row)), Error::ok);
      // The expected output is built with the same helpers the other tests check, one record or
      // object at a time.
      if (csv) {
        TextBuffer rec;
        ASSERT_EQ(appendCsvRecord(rec, slices(row), ','), Error::ok);
        expected += std::string(rec.view()) + "\n";
      } else {
        TextBuffer str;
        ASSERT_EQ(writeJsonString(str, s), Error::ok);
        if (format == OutputFormat::json_array) expected += i == 0 ? "[\n" : ",\n";
        expected += "{\"n\":" + std::to_string(i) + ",\"s\":" + std::string(str.view()) + "}";
        if (format == OutputFormat::json_lines) expected += "\n";
      }
    }
    if (format == OutputFormat::json_array) expected += "\n]\n";
    ASSERT_EQ(finishResultWriter(*w), Error::ok);
    ASSERT_EQ(flushResultWriter(*w), Error::ok);
    const std::string got = readBack(name);
    // The output must exceed three buffers, so rows were proven to cross several flush points.
    ASSERT_GT(got.size(), 3 * kResultBufferSize);
    // EXPECT_TRUE with a printed size is used instead of EXPECT_EQ, which would dump
    // multi-megabyte strings on failure.
    EXPECT_TRUE(got == expected) << name << ": " << got.size() << " bytes, expected "
                                 << expected.size();
  }
}

// The file is opened read-only, so every write fails with NotOpenForWriting.
TEST_F(ResultWriterTest, WriteErrorsAreNamedAndKeepTheBuffer) {
  // A descriptor open only for reading refuses writes.
  platform::File read_only = fileWith("ro", "");
  auto w = std::make_unique<ResultWriter>();
  initResultWriter(*w, read_only, OutputFormat::json_array, ',');
  const Row names = {"a"};
  const std::vector<FieldSlice> name_slices = slices(names);
  ASSERT_EQ(setResultColumns(*w, name_slices, false), Error::ok);
  const Row row = {"1"};
  // The row stays in the buffer and no write happens yet, so the call succeeds.
  ASSERT_EQ(writeResultRow(*w, slices(row)), Error::ok);  // still buffered
  const uint64_t held = w->json.buffered;
  Error e = flushResultWriter(*w);
  EXPECT_EQ(errorName(e), "NotOpenForWriting");
  // The failed flush leaves the buffered byte count unchanged.
  EXPECT_EQ(w->json.buffered, held);

  // A row that overflows a full buffer fails on the forced write, and the
  // full buffer stays full.
  const std::string fill(kResultBufferSize - held, 'f');
  ASSERT_EQ(writeJsonBuffered(w->json, fill), Error::ok);
  e = writeResultRow(*w, slices(row));
  EXPECT_EQ(errorName(e), "NotOpenForWriting");
  EXPECT_EQ(w->json.buffered, kResultBufferSize);
  // Nothing reached the file, and the full buffer remains at kResultBufferSize.
  EXPECT_EQ(readBack("ro"), "");
}

}  // namespace
}  // namespace tavix
