#include "engine/csv/csv_header.h"

#include <algorithm>

#include "engine/csv/csv_records.h"
#include "engine/csv/record_bound.h"

namespace tavix {
namespace {

// The bytes trimmed from header names. Narrower than isSpace on purpose:
// vertical tab and form feed are kept as part of a name.
constexpr bool isHeaderPadding(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Replaces each quoted name of `record`'s split `names` that holds a
// doubled quote by its text with every doubled quote written once, owned by
// `texts`: a quoted header name reads as the owned split of a record reads
// it (splitCsvRecordOwned), whatever reads the header. A quoted name starts
// right after its opening quote; any other starts the record or follows a
// delimiter, and keeps its doubled quotes.
void collapseQuotedNames(std::string_view record, std::vector<FieldSlice>& names,
                         std::vector<std::string>& texts) {
  const auto collapses = [&](FieldSlice name) {
    return name.data() != record.data() && name.data()[-1] == '"' &&
           name.find("\"\"") != FieldSlice::npos;
  };
  const size_t count = static_cast<size_t>(std::count_if(names.begin(), names.end(), collapses));
  if (count == 0) return;
  // The names view the texts, which therefore never move once made.
  texts.reserve(count);
  for (FieldSlice& name : names) {
    if (!collapses(name)) continue;
    std::string& text = texts.emplace_back(name.size(), '\0');
    text.resize(collapseDoubledQuotes(name, text.data()));
    name = text;
  }
}

}  // namespace

Error readCsvHeader(std::string_view data, CsvLayout layout, CsvHeader& out) {
  out = CsvHeader();
  if (data.empty()) return Error::NoHeader;
  size_t header_start = byteOrderMarkLength(data.data(), data.size());
  header_start +=
      passLeadingEmptyLines(data.data() + header_start, data.size() - header_start).length;
  // The header row is the first record that is no empty line: it ends at
  // the first LF outside quoted text, as it does for the sequential readers.
  const RecordEnd end = findRecordEnd(data.data(), data.size(), header_start, layout.delimiter);
  if (!end.found) return Error::NoHeader;
  return readCsvHeaderRecord(data.substr(header_start, end.position + 1 - header_start),
                             header_start, layout, out);
}

Error readCsvHeaderRecord(std::string_view record, uint64_t offset, CsvLayout layout,
                          CsvHeader& out) {
  out = CsvHeader();
  if (record.empty() || record.back() != '\n') return Error::NoHeader;
  size_t header_end = record.size() - 1;
  if (header_end > 0 && record[header_end - 1] == '\r') --header_end;
  if (header_end > kMaxRecordBytes) return Error::StreamTooLong;

  std::vector<FieldSlice> fields(kMaxHeaderFields);
  const SplitResult split =
      splitCsvRecord(record.data(), header_end, fields.data(), fields.size(), layout.delimiter);
  if (split.error != Error::ok) return split.error;
  fields.resize(split.count);

  if (layout.no_header_row) {
    // The first line is data; a byte-order mark then stays in its first field.
    out.generated.reserve(split.count);
    for (size_t i = 1; i <= split.count; ++i) out.generated.push_back(makeGeneratedColumnName(i));
    // Views are taken only now: the strings no longer move.
    out.names.assign(out.generated.begin(), out.generated.end());
    out.data_start = 0;
    out.names_owned = true;
  } else {
    collapseQuotedNames(record.substr(0, header_end), fields, out.unescaped);
    out.names = std::move(fields);
    out.data_start = offset + record.size();
    out.names_owned = false;
  }
  out.count = split.count;
  return Error::ok;
}

std::string makeGeneratedColumnName(uint64_t n) { return "c" + std::to_string(n); }

FieldSlice trimHeaderName(FieldSlice name) noexcept {
  size_t begin = 0;
  size_t end = name.size();
  while (begin < end && isHeaderPadding(name[begin])) ++begin;
  while (end > begin && isHeaderPadding(name[end - 1])) --end;
  return name.substr(begin, end - begin);
}

std::string normalizeHeaderName(std::string_view name) {
  std::string key(trimHeaderName(name));
  lowerInPlace(key);
  return key;
}

void ColumnIndexMap::assign(const FieldSlice* names, size_t count) {
  index_.clear();
  lowered_slices_.clear();
  lowered_names_.clear();
  lowered_names_.reserve(count);
  for (size_t i = 0; i < count; ++i) lowered_names_.push_back(normalizeHeaderName(names[i]));
  // Keys and slices view the strings, so they are taken once the list is
  // complete and its elements no longer move.
  lowered_slices_.assign(lowered_names_.begin(), lowered_names_.end());
  index_.reserve(count);
  for (size_t i = 0; i < count; ++i) index_.try_emplace(lowered_slices_[i], i);
}

std::optional<size_t> ColumnIndexMap::find(std::string_view lowered_name) const {
  const auto it = index_.find(lowered_name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> ColumnIndexMap::findAnyCase(std::string_view name) const {
  return find(toLowerCopy(name));
}

}  // namespace tavix
