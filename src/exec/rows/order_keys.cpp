#include "exec/rows/order_keys.h"

#include <string>
#include <unordered_map>

#include "common/number_rule.h"

namespace tavix {
namespace {

// The output columns by the names an ORDER BY key may give them, each name
// to the first column that bears it: the labels lower-cased, and the
// lower-cased header names of the plain column items. Built once for all
// the keys of a statement, so that many keys over many columns cost their
// number, not its square.
class OutputColumnNames {
 public:
  OutputColumnNames(std::span<const FieldSlice> labels, std::span<const OutputColumnSpec> specs,
                    std::span<const FieldSlice> lowered_header)
      : label_count_(labels.size()) {
    for (size_t i = 0; i < labels.size(); ++i) by_label_.try_emplace(toLowerCopy(labels[i]), i);
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].kind == OutputColumnKind::column && specs[i].column < lowered_header.size())
        by_header_name_.try_emplace(std::string(lowered_header[specs[i].column]), i);
    }
  }

  // The column `key` names, as resolveOrderByColumn tells.
  bool find(std::string_view key, uint64_t& index) const {
    uint64_t position = 0;
    if (parseInteger<uint64_t>(key, position) == Error::ok && position >= 1 &&
        position <= label_count_) {
      index = position - 1;
      return true;
    }
    auto at = by_label_.find(toLowerCopy(key));
    if (at == by_label_.end()) {
      at = by_header_name_.find(std::string(key));
      if (at == by_header_name_.end()) return false;
    }
    index = at->second;
    return true;
  }

 private:
  size_t label_count_;
  std::unordered_map<std::string, uint64_t> by_label_;
  std::unordered_map<std::string, uint64_t> by_header_name_;
};

// One key by `names`, else by the header.
Error resolveKeyByNames(const OutputColumnNames& names, std::string_view key, bool descending,
                        const ColumnIndexMap& map, SortKeySource& out) {
  out.descending = descending;
  out.from_output = true;
  if (names.find(key, out.index)) return Error::ok;
  const std::optional<size_t> column = map.find(key);
  if (!column) return Error::OrderByColumnNotFound;
  out.index = *column;
  out.from_output = false;
  return Error::ok;
}

}  // namespace

Error resolveOrderByColumn(std::string_view key, std::span<const FieldSlice> labels,
                           std::span<const OutputColumnSpec> specs,
                           std::span<const FieldSlice> lowered_header, uint64_t& index,
                           bool& found) {
  found = OutputColumnNames(labels, specs, lowered_header).find(key, index);
  return Error::ok;
}

Error resolveSortKeySource(std::string_view key, bool descending, const OutputColumns& columns,
                           const ColumnIndexMap& map, SortKeySource& out) {
  const OutputColumnNames names(columns.labels, columns.specs, map.loweredNameSlices());
  return resolveKeyByNames(names, key, descending, map, out);
}

Error resolveSortKeySources(const ParsedQuery& query, const OutputColumns& columns,
                            const ColumnIndexMap& map, std::vector<SortKeySource>& out) {
  out.clear();
  const OutputColumnNames names(columns.labels, columns.specs, map.loweredNameSlices());
  auto resolve = [&](const std::string& key, bool descending) -> Error {
    SortKeySource source;
    TAVIX_TRY(resolveKeyByNames(names, key, descending, map, source));
    out.push_back(source);
    return Error::ok;
  };
  TAVIX_TRY(resolve(query.order_by.primary_column, query.order_by.primary_descending));
  for (const OrderByItem& item : query.order_by.extra_keys) {
    TAVIX_TRY(resolve(item.column, item.descending));
  }
  return Error::ok;
}

}  // namespace tavix
