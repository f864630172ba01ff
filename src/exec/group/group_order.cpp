#include "exec/group/group_order.h"

#include <string>

#include "common/number_rule.h"
#include "sql/select_item.h"

namespace tavix {

namespace {

// Texts longer than this never match an ORDER BY key by expression.
constexpr size_t kMaxMatchedExpression = 256;

}  // namespace

uint64_t groupKeyPrefix(FieldSlice key) noexcept {
  uint64_t prefix = 0;
  const size_t n = std::min<size_t>(8, key.size());
  for (size_t i = 0; i < n; ++i)
    prefix |= static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (56 - 8 * i);
  return prefix;
}

GroupSortKeyNames::GroupSortKeyNames(std::span<const FieldSlice> labels,
                                     std::span<const std::string> select_items,
                                     std::span<const std::string> group_by)
    : label_count_(labels.size()) {
  const auto add = [](std::unordered_map<std::string, uint64_t>& names, std::string_view text,
                      uint64_t index) {
    const std::string_view t = trim(text);
    if (t.size() <= kMaxMatchedExpression) names.try_emplace(toLowerCopy(t), index);
  };
  for (size_t i = 0; i < labels.size(); ++i) by_label_.try_emplace(toLowerCopy(labels[i]), i);
  for (size_t i = 0; i < select_items.size(); ++i)
    add(by_expression_, splitSelectAlias(select_items[i]).expression, i);
  for (size_t i = 0; i < group_by.size(); ++i) add(by_group_item_, group_by[i], i);
}

SortKeyMatch GroupSortKeyNames::resolve(std::string_view key) const {
  uint64_t position = 0;
  if (parseInteger(key, position) == Error::ok && position >= 1 && position <= label_count_)
    return SortKeyMatch{position - 1, false, true};
  const std::string lowered = toLowerCopy(key);
  if (const auto at = by_label_.find(lowered); at != by_label_.end())
    return SortKeyMatch{at->second, false, true};
  if (key.size() <= kMaxMatchedExpression) {
    if (const auto at = by_expression_.find(lowered); at != by_expression_.end())
      return SortKeyMatch{at->second, false, true};
    if (const auto at = by_group_item_.find(lowered); at != by_group_item_.end())
      return SortKeyMatch{at->second, true, true};
  }
  return SortKeyMatch{};
}

SortKeyMatch resolveSortKey(std::string_view key, std::span<const FieldSlice> labels,
                            std::span<const std::string> select_items,
                            std::span<const std::string> group_by) {
  return GroupSortKeyNames(labels, select_items, group_by).resolve(key);
}

}  // namespace tavix
