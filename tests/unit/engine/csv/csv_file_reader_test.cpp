#include "engine/csv/csv_file_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/csv/csv_header.h"
#include "engine/csv/csv_input.h"
#include "engine/csv/stdin_record_reader.h"
#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace tavix {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::vector<std::string> toStrings(const FieldSlice* items, size_t count) {
  return std::vector<std::string>(items, items + count);
}

std::string joinRow(const std::vector<std::string>& row) {
  std::string s;
  for (const std::string& f : row) s += "[" + f + "]";
  return s;
}

std::string joinRows(const Rows& rows) {
  std::string s;
  for (const auto& row : rows) s += joinRow(row) + "\n";
  return s;
}

// The records of `content` parsed in memory with the in-memory routines,
// the way a range of a large file is walked once read: what the buffered reader must
// return record for record.
Rows recordsInMemory(std::string_view content) {
  Rows rows;
  ArenaAllocator arena;
  std::vector<FieldSlice> slots(kMaxRecordFields);
  for (size_t pos = 0; pos < content.size();) {
    const RecordEnd e = findRecordEnd(content.data(), content.size(), pos, ',');
    size_t end = e.found ? e.position : content.size();
    const size_t next = end + 1;
    if (end > pos && content[end - 1] == '\r') --end;
    if (end == pos) {  // an empty line holds no record
      pos = next;
      continue;
    }
    const SplitResult r = splitCsvRecord(content.data() + pos, end - pos, slots.data(),
                                         slots.size(), ',');
    EXPECT_EQ(r.error, Error::ok);
    EXPECT_EQ(unescapeDoubledQuotes(slots.data(), r.count, arena), Error::ok);
    rows.push_back(toStrings(slots.data(), r.count));
    pos = next;
  }
  return rows;
}

class CsvFileReaderTest : public ::testing::Test {
 protected:
  struct Contents {
    Error error = Error::ok;
    std::vector<std::string> header;
    Rows records;
  };

  void TearDown() override {
    for (const std::string& p : paths_) TAVIX_IGNORE_ERROR(platform::deleteFile(p));
  }

  std::string writeFile(std::string_view content) {
    std::string path = ::testing::TempDir() + "/tavix_csv_reader_" +
                       std::to_string(static_cast<long long>(platform::nowNanoseconds())) + "_" +
                       std::to_string(paths_.size()) + ".csv";
    platform::File f;
    EXPECT_EQ(platform::createExclusive(path, f), Error::ok) << path;
    paths_.push_back(path);
    EXPECT_EQ(platform::writeAll(f, content.data(), content.size()), Error::ok);
    platform::closeFile(f);
    return path;
  }

  // Reads a file the way the streaming executor does: the header row by the
  // opener, then data records from the first after it until the end or the
  // first error.
  Contents readAll(std::string_view content, char delimiter = ',') {
    Contents out;
    InputFile file;
    openInputFile(writeFile(content), file);
    EXPECT_EQ(file.error, Error::ok);
    CsvLayout layout;
    layout.delimiter = delimiter;
    CsvInput input;
    out.error = openCsvInput(file, layout, EmptyInput::no_record, input);
    if (out.error != Error::ok) return out;
    out.header = toStrings(input.header.names.data(), input.header.count);
    CsvFileReader reader;
    out.error = initCsvFileReader(reader, input.handle, input.header.data_start, input.size);
    reader.delimiter = delimiter;
    while (out.error == Error::ok) {
      FieldList record;
      out.error = readNextCsvRecord(reader, record);
      if (out.error != Error::ok || record.ended()) break;
      out.records.push_back(toStrings(record.items, record.count));
    }
    return out;
  }

  std::vector<std::string> paths_;
};

TEST_F(CsvFileReaderTest, RecordsHeaderAndLineEnds) {
  static const struct {
    std::string_view content;
    const char* header;
    const char* records;
  } cases[] = {
      {"\xEF\xBB\xBFid,x\n1,2\n", "[id][x]", "[1][2]\n"},
      {"a\n", "[a]", ""},     // shorter than a byte-order mark
      {"ab\n", "[ab]", ""},
      {"\xEF\xBB\n", "[\xEF\xBB]", ""},
      // A CR is a line end only right before an LF or at the very end.
      {"a,b\r\r\n1,x\ry\r\n", "[a][b\r]", "[1][x\ry]\n"},
      {"a\n\"x\ry\",z\r\r", "[a]", "[x\ry][z\r]\n"},
      {"a,b\r\n1,2\r\n", "[a][b]", "[1][2]\n"},
      {"a\n3,4\r", "[a]", "[3][4]\n"},  // a last line's final CR is its line end
      {"h\n\"x\ny\r\nz\",2\n", "[h]", "[x\ny\r\nz][2]\n"},
      {"\"x\"\"y\",x\"\"y\nx\"\"y,\"a\"\"b\"\n", "[x\"y][x\"\"y]", "[x\"y][a\"b]\n"},
      {"h\n\n1\n", "[h]", "[1]\n"},  // an empty line holds no record
      {"h\n\"\"\n\r\n\r", "[h]", "[]\n"},  // a quoted empty field is one
      {"h\n1\n2", "[h]", "[1]\n[2]\n"},
      {"h\n\r\n", "[h]", ""},
      // The header is the first line that is not empty.
      {"\nh\n1\n", "[h]", "[1]\n"},
      {"\r\n\r\nh\r\n\r\n1\r\n", "[h]", "[1]\n"},
      {"\xEF\xBB\xBF\n\nh\n1", "[h]", "[1]\n"},
      {"\n\"\"\n1\n", "[]", "[1]\n"},  // a quoted empty name is no empty line
      {"\"a,\nb\"tail,c\n", "[a,\nb][c]", ""},
      {"h,\n,\n", "[h][]", "[][]\n"},
  };
  for (const auto& c : cases) {
    const Contents got = readAll(c.content);
    EXPECT_EQ(got.error, Error::ok) << "content: " << c.content;
    EXPECT_EQ(joinRow(got.header), c.header) << "content: " << c.content;
    EXPECT_EQ(joinRows(got.records), c.records) << "content: " << c.content;
  }
  // Input without an LF that ends its first record holds no header row,
  // however its lines might otherwise be read.
  for (std::string_view content :
       {std::string_view("a"), std::string_view("ab"), std::string_view("\xEF\xBB"),
        std::string_view("\xEF\xBB\xBFid"), std::string_view("a,b\r1,x\r2,y\r"),
        std::string_view("a,b\r"), std::string_view("\"a\nb,c\n1,2\n"),
        // Empty lines alone, or before a header without its LF.
        std::string_view("\n"), std::string_view("\r\n\n"), std::string_view("\n\r"),
        std::string_view("\xEF\xBB\xBF\r\n"), std::string_view("\n\nk,v")}) {
    const Contents got = readAll(content);
    EXPECT_EQ(got.error, Error::NoHeader) << "content: " << testing::visibleBytes(content);
  }
}

// A file without any record (no byte, or a byte-order mark and nothing
// after it) is EmptyFile for the readers in sequence; the aggregating
// executors take a mark alone for a first line without LF. A mark and empty
// lines are no header for either: NoHeader.
TEST_F(CsvFileReaderTest, AFileWithoutAnyRecordIsEmptyFile) {
  static const struct {
    std::string_view content;
    EmptyInput empty;
    Error error;
  } cases[] = {
      {"", EmptyInput::no_record, Error::EmptyFile},
      {"", EmptyInput::no_bytes, Error::EmptyFile},
      {"\xEF\xBB\xBF", EmptyInput::no_record, Error::EmptyFile},
      {"\xEF\xBB\xBF", EmptyInput::no_bytes, Error::NoHeader},
      {"\xEF\xBB", EmptyInput::no_record, Error::NoHeader},
      {"\xEF\xBB\xBF\n", EmptyInput::no_record, Error::NoHeader},
      {"\xEF\xBB\xBF\n", EmptyInput::no_bytes, Error::NoHeader},
      {"\xEF\xBB\xBFk\n", EmptyInput::no_record, Error::ok},
      {"\n", EmptyInput::no_record, Error::NoHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::visibleBytes(c.content));
    InputFile file;
    openInputFile(writeFile(c.content), file);
    CsvInput input;
    EXPECT_EQ(openCsvInput(file, CsvLayout(), c.empty, input), c.error);
  }
}

TEST_F(CsvFileReaderTest, UsesTheCallersDelimiter) {
  const Contents got = readAll("a;b\n\"1;2\";3\n", ';');
  EXPECT_EQ(joinRow(got.header), "[a][b]");
  EXPECT_EQ(joinRows(got.records), "[1;2][3]\n");
}

TEST_F(CsvFileReaderTest, TooManyColumnsSkipsOnlyThatRecord) {
  std::string wide;
  for (int i = 0; i < 257; ++i) {
    wide += i ? ",v" : "v";
    wide += std::to_string(i);
  }
  const std::string content = "h\n" + wide + "\nnext\n";
  platform::File f;
  ASSERT_EQ(platform::openForReading(writeFile(content), f), Error::ok);
  CsvFileReader reader;
  ASSERT_EQ(initCsvFileReader(reader, f, 2, content.size()), Error::ok);
  FieldList record;
  EXPECT_EQ(readNextCsvRecord(reader, record), Error::TooManyColumns);
  ASSERT_EQ(record.count, 256u);
  EXPECT_EQ(record.items[255], "v255");
  ASSERT_EQ(readNextCsvRecord(reader, record), Error::ok);
  EXPECT_EQ(joinRow(toStrings(record.items, record.count)), "[next]");
  ASSERT_EQ(readNextCsvRecord(reader, record), Error::ok);
  EXPECT_TRUE(record.ended());
  platform::closeFile(f);
}

std::string randomBody(std::mt19937_64& rng, size_t min_bytes) {
  static const char* const kFields[] = {
      "plain", "1234.5", "", "\"quoted, with comma\"", "\"multi\nline\r\nfield\"",
      "\"say \"\"hi\"\"\"", "x\"\"y", "\"\"",
  };
  std::string s;
  while (s.size() < min_bytes) {
    const size_t fields = 1 + rng() % 6;
    for (size_t f = 0; f < fields; ++f) {
      if (f > 0) s += ',';
      s += kFields[rng() % std::size(kFields)];
    }
    s += rng() % 4 == 0 ? "\r\n" : "\n";
  }
  return s;
}

TEST_F(CsvFileReaderTest, RecordsAcrossBufferRefillsMatchTheInMemoryParse) {
  // About 5 MiB, so records (some with quoted line ends) straddle the 2 MiB
  // refills.
  std::mt19937_64 rng(3);
  const std::string content = "h\n" + randomBody(rng, size_t{5} << 20);
  const Contents got = readAll(content);
  ASSERT_EQ(got.error, Error::ok);
  const Rows expected = recordsInMemory(std::string_view(content).substr(2));
  ASSERT_EQ(got.records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(got.records[i], expected[i]) << "record " << i;
}

// The owned field rule written out directly: a field that starts with a
// quote runs to the first quote not followed by another, each doubled quote
// on the way kept once, and the bytes after the closing quote up to the next
// delimiter are dropped (an unterminated one runs to the end); any other
// field runs to the next delimiter and is copied unchanged.
std::vector<std::string> referenceOwnedSplit(std::string_view r, char delimiter) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t next;
    if (pos < r.size() && r[pos] == '"') {
      std::string field;
      size_t i = pos + 1;
      while (i < r.size() && !(r[i] == '"' && !(i + 1 < r.size() && r[i + 1] == '"'))) {
        field += r[i];
        i += r[i] == '"' ? 2 : 1;
      }
      out.push_back(field);
      next = i < r.size() ? r.find(delimiter, i + 1) : std::string_view::npos;
    } else {
      next = r.find(delimiter, pos);
      out.emplace_back(r.substr(pos, next == std::string_view::npos ? r.npos : next - pos));
    }
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

TEST_F(CsvFileReaderTest, HeaderNamesFollowTheOwnedFieldRule) {
  // Every record of random bytes read as a header row is, from a buffer in
  // memory (readCsvHeader, which the opener of a file calls) and by the
  // owned split of a stream's header row, the rule above over the records
  // that findRecordEnd cuts.
  std::mt19937_64 rng(31);
  static const char kAlphabet[] = {'a', 'b', ',', ',', '"', '"', '\r', '\n', ' '};
  std::string content(4000, ' ');
  for (char& ch : content) ch = kAlphabet[rng() % sizeof kAlphabet];
  size_t records = 0;
  for (size_t pos = 0; pos < content.size(); ++records) {
    const RecordEnd e = findRecordEnd(content.data(), content.size(), pos, ',');
    const std::string_view rest = std::string_view(content).substr(pos);
    CsvHeader in_memory;
    if (!e.found) {
      // A last record without LF is no header row.
      EXPECT_EQ(readCsvHeader(rest, CsvLayout(), in_memory), Error::NoHeader);
      break;
    }
    size_t end = e.position;
    const size_t next = end + 1;
    if (end > pos && content[end - 1] == '\r') --end;
    const std::string_view record = std::string_view(content).substr(pos, end - pos);
    const std::string expected = joinRow(referenceOwnedSplit(record, ','));
    SCOPED_TRACE(testing::visibleBytes(record));
    if (isEmptyLine(std::string_view(content).substr(pos, e.position - pos))) {
      // An empty line alone is no header row.
      EXPECT_EQ(readCsvHeader(rest.substr(0, next - pos), CsvLayout(), in_memory), Error::NoHeader);
    } else {
      ASSERT_EQ(readCsvHeader(rest.substr(0, next - pos), CsvLayout(), in_memory), Error::ok);
      EXPECT_EQ(joinRow(toStrings(in_memory.names.data(), in_memory.count)), expected);
      EXPECT_EQ(in_memory.data_start, next - pos);
    }
    OwnedFieldList owned;
    ASSERT_EQ(splitCsvRecordOwned(record, ',', owned), Error::ok);
    EXPECT_EQ(joinRow(toStrings(owned.items.data(), owned.count())), expected);
    pos = next;
  }
  EXPECT_GT(records, 100u);
}

TEST_F(CsvFileReaderTest, RecordLongerThanTheBufferComesBackWholeAndReadingGoesOn) {
  const std::string quoted(size_t{3} << 20, 'q');
  std::string unquoted(size_t{5} << 20, 'u');
  unquoted[12345] = '"';  // a quote inside an unquoted field is an ordinary byte
  const std::string content = "h1,h2\n1,\"" + quoted + "\n" + quoted + "\"\n" + unquoted +
                              ",x\nafter,end\n";
  const Contents got = readAll(content);
  ASSERT_EQ(got.error, Error::ok);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[0][0], "1");
  EXPECT_EQ(got.records[0][1], quoted + "\n" + quoted);
  EXPECT_EQ(got.records[1][0], unquoted);
  EXPECT_EQ(got.records[1][1], "x");
  EXPECT_EQ(joinRow(got.records[2]), "[after][end]");
}

// The header row, however the input is read: from a buffer in memory
// (readCsvHeader), from a file by its opener (positioned reads), or from a
// stream. Every way finds the same names or fails with the same error.
TEST_F(CsvFileReaderTest, EveryHeaderReaderFindsTheSameHeaderRow) {
  auto names = [](size_t n, const char* quoted_first) {
    std::string row = quoted_first;
    for (size_t i = 1; i < n; ++i) row += ",n" + std::to_string(i);
    return row + "\n1\n";
  };
  static const struct {
    std::string content;
    Error error;
  } cases[] = {
      {"a,b\n1,2\n", Error::ok},
      {"\xEF\xBB\xBF" "a,b\r\n1\n", Error::ok},
      {"a\r\r\n1\n", Error::ok},            // the first CR is part of the name
      {"\"x\ny\",\"p\rq\",z\r\n1\n", Error::ok},  // line ends inside quotes
      // Empty lines before the header are passed over, by the opener of a
      // file within its first read of 64 KiB, past it, and across its pieces
      // of 512 KiB, a CR at the end of either read followed by its LF or
      // not; a header that starts past the first read is read again, and
      // looked for in pieces when it is longer.
      {"\nh\n1\n", Error::ok},
      {"\r\n\n\r\nk,v\r\n1\n", Error::ok},
      {std::string(70000, '\n') + "k,v\n1\n", Error::ok},
      {std::string(65535, '\n') + "\r\nk,v\n1\n", Error::ok},
      {std::string(65535, '\n') + "\rk,v\n1\n", Error::ok},
      {std::string(65536 + 524287, '\n') + "\r\n\r\nk,v\n1\n", Error::ok},
      {std::string(65536 + 524287, '\n') + "\rk,v\n1\n", Error::ok},
      {std::string(60000, '\n') + names(4096, "n0"), Error::ok},
      {std::string(70000, '\n') + names(4096, "n0"), Error::ok},
      {std::string(70000, '\n') + names(4096, ("\"" + std::string(600000, 'x') + "\"").c_str()),
       Error::ok},
      {"\n", Error::NoHeader},
      {"\r\n\r\n", Error::NoHeader},
      {"\n\r", Error::NoHeader},
      {std::string(600000, '\n'), Error::NoHeader},
      {std::string(600000, '\n') + "\r", Error::NoHeader},
      {std::string(600000, '\n') + "k,v", Error::NoHeader},
      {"a,b", Error::NoHeader},               // no line end at all
      {"a,b\r1,2\r", Error::NoHeader},        // lone CRs end no line
      {"\"a\nb,c\n1\n", Error::NoHeader},     // the open quote runs to the end
      // A quoted name's doubled quotes are written once, an unquoted one's
      // stay.
      {"\"x\"\"y\",x\"\"y,\"\"\"\"\"\"\n1\n", Error::ok},
      {names(4096, "n0"), Error::ok},
      {names(4096, "\"n0,with,commas\""), Error::ok},
      {names(4097, "n0"), Error::TooManyColumns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::visibleBytes(c.content.substr(0, 40)));
    CsvHeader in_memory;
    ASSERT_EQ(readCsvHeader(c.content, CsvLayout(), in_memory), c.error);

    const Contents in_sequence = readAll(c.content);
    ASSERT_EQ(in_sequence.error, c.error);

    platform::File f;
    ASSERT_EQ(platform::openForReading(writeFile(c.content), f), Error::ok);
    auto stream = std::make_unique<StdinRecordReader>(f, ',');
    stream->skip_byte_order_mark = true;
    OwnedFieldList streamed;
    const Error streamed_error = readStdinHeader(*stream, streamed);
    // The first record after the header, where each reader finds it.
    StdinRecord streamed_first;
    if (streamed_error == Error::ok) {
      EXPECT_EQ(readStdinRecord(*stream, streamed_first), Error::ok);
    }
    platform::closeFile(f);
    ASSERT_EQ(streamed_error, c.error);
    if (c.error != Error::ok) continue;

    const std::vector<std::string> expected = toStrings(in_memory.names.data(), in_memory.count);
    EXPECT_EQ(in_sequence.header, expected);
    EXPECT_EQ(toStrings(streamed.items.data(), streamed.count()), expected);
    ASSERT_FALSE(in_sequence.records.empty());
    EXPECT_EQ(toStrings(streamed_first.fields.data(), streamed_first.count()), in_sequence.records[0]);
    EXPECT_EQ(in_memory.data_start, c.content.find("\n1", c.content.find_first_not_of("\r\n")) + 1);
  }
}

TEST_F(CsvFileReaderTest, OwnedHeaderLongerThanTheBuffer) {
  const std::string name(size_t{3} << 20, 'n');
  const Contents got = readAll("\"" + name + "\"\"\",b\n1,2\n");
  ASSERT_EQ(got.error, Error::ok);
  ASSERT_EQ(got.header.size(), 2u);
  EXPECT_EQ(got.header[0], name + "\"");
  EXPECT_EQ(joinRows(got.records), "[1][2]\n");
}

}  // namespace
}  // namespace tavix
