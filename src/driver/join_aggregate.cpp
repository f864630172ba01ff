#include "driver/join_aggregate.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/csv/csv_header.h"
#include "exec/aggregate/global_aggregate.h"
#include "exec/group/group_by.h"
#include "exec/join/join_feed.h"
#include "exec/plan/path_trace.h"
#include "sql/condition_parser.h"
#include "sql/select_item.h"
#include "sql/statement_parser.h"

namespace tavix {
namespace {

// The names by which HAVING may name the statement's output columns,
// lower-cased: each select item's alias or its text without table
// qualifiers, and each GROUP BY item's text without them.
std::vector<std::string> outputNames(const ParsedQuery& query, const JoinPlan& plan) {
  const std::vector<std::string_view> alias_list = plan.aliases();
  const TableAliases aliases(alias_list);
  std::vector<std::string> names;
  for (const std::string& item : query.select_items) {
    const SelectAlias split = splitSelectAlias(item);
    names.push_back(toLowerCopy(split.has_alias ? std::string(split.alias)
                                                : stripAliasPrefixes(split.expression, aliases)));
  }
  for (const std::string& item : query.group_by)
    names.push_back(toLowerCopy(stripAliasPrefixes(item, aliases)));
  return names;
}

// A copy of the parts of `query` that both passes keep.
void copyCommonParts(const ParsedQuery& query, ParsedQuery& out) {
  out.select_star = query.select_star;
  out.distinct = query.distinct;
  out.limit = query.limit;
  out.offset = query.offset;
}

// Copies the condition tree `root` into `out`, with the columns of every
// comparison and date-function leaf rewritten by `names` when it is given.
// Recurses into left sides only (their depth is bounded by the parser's
// nesting), and loops along right sides and NOT chains.
Error copyCondition(const ConditionNode& root, ConditionNode& out, FedNames* names) {
  const ConditionNode* from = &root;
  ConditionNode* to = &out;
  for (;;) {
    to->kind = from->kind;
    switch (from->kind) {
      case ConditionKind::comparison:
        to->comparison = from->comparison;
        return names != nullptr ? names->rewrite(to->comparison.column) : Error::ok;
      case ConditionKind::date_function:
        to->date = from->date;
        if (names == nullptr) return Error::ok;
        TAVIX_TRY(names->rewrite(to->date.column));
        return to->date.column2.empty() ? Error::ok : names->rewrite(to->date.column2);
      case ConditionKind::and_or:
        if (from->pair == nullptr) return Error::ok;
        to->pair = std::make_unique<ConditionPair>();
        to->pair->is_or = from->pair->is_or;
        TAVIX_TRY(copyCondition(from->pair->left, to->pair->left, names));
        from = &from->pair->right;
        to = &to->pair->right;
        continue;
      case ConditionKind::negation:
        if (from->child == nullptr) return Error::ok;
        to->child = std::make_unique<ConditionNode>();
        from = from->child.get();
        to = to->child.get();
        continue;
    }
    return Error::ok;
  }
}

}  // namespace

FedNames::FedNames(const JoinPlan& plan)
    : plan_(plan), aliases_(plan.aliases()), alias_lookup_(aliases_), shared_(plan.columnCount()) {
  for (uint64_t i = 0; i < plan.columnCount(); ++i) shared_[i] = plan.columnNameIsShared(i);
}

bool FedNames::findQualified(std::string_view lowered, uint64_t& column) const {
  const uint64_t* found = plan_.column_map.find(lowered);
  if (found == nullptr) return false;
  column = *found;
  return true;
}

std::string FedNames::qualifiedLabel(std::string_view alias, uint64_t column) const {
  std::string name(alias);
  name += '.';
  name += plan_.combined_labels[column];
  return name;
}

Error FedNames::rewrite(std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  size_t p = 0;
  while (p < text.size()) {
    const char c = text[p];
    // A literal is copied as it stands; a doubled quote inside it closes and
    // reopens it, which leaves it open.
    if (quoted || c == '\'') {
      if (c == '\'') quoted = !quoted;
      out.push_back(c);
      ++p;
      continue;
    }
    if (p == 0 || !isIdentByte(text[p - 1])) {
      bool qualified = false;
      if (const size_t at = alias_lookup_.qualifierAt(text, p); at != std::string_view::npos) {
        const std::string_view alias = aliases_[at];
        const size_t start = p + alias.size() + 1;
        size_t end = start;
        while (end < text.size() && isIdentByte(text[end])) ++end;
        const std::string_view written = std::string_view(text).substr(p, end - p);
        uint64_t column = 0;
        if (!findQualified(toLowerCopy(written), column)) {
          out.append(written);
        } else if (shared_[column]) {
          out.append(written);
          qualified_.push_back(FedColumn{column, qualifiedLabel(alias, column)});
        } else {
          out.append(written.substr(alias.size() + 1));
          qualified_.push_back(FedColumn{column, std::string(plan_.combined_labels[column])});
        }
        p = end;
        qualified = true;
      }
      if (qualified) continue;
    }
    out.push_back(c);
    ++p;
  }
  text = std::move(out);
  named_ += toLowerCopy(text);
  named_ += '\n';
  return Error::ok;
}

std::vector<FedColumn> FedNames::columns() const {
  std::vector<FedColumn> out;
  std::vector<bool> fed(plan_.columnCount());
  for (const FedColumn& column : qualified_) {
    if (fed[column.column]) continue;
    fed[column.column] = true;
    out.push_back(column);
  }
  // Every identifier of the rewritten texts, for the names made of
  // identifier bytes alone: such a name stands in a text exactly when it is
  // one of them.
  std::unordered_set<std::string_view> words;
  const std::string_view text = named_;
  for (size_t p = 0; p < text.size();) {
    if (!isIdentByte(text[p])) {
      ++p;
      continue;
    }
    size_t end = p;
    while (end < text.size() && isIdentByte(text[end])) ++end;
    words.insert(text.substr(p, end - p));
    p = end;
  }
  for (uint64_t i = 0; i < plan_.columnCount(); ++i) {
    if (!fed[i] && !shared_[i] && namesColumn(plan_.combined_names[i], words))
      out.push_back(FedColumn{i, std::string(plan_.combined_labels[i])});
  }
  return out;
}

bool FedNames::namesColumn(std::string_view name,
                              const std::unordered_set<std::string_view>& words) const noexcept {
  const std::string_view trimmed = trimHeaderName(name);
  if (trimmed.empty()) return false;
  if (std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return isIdentByte(c); }))
    return words.count(trimmed) > 0;
  const bool open_start = isIdentByte(trimmed.front());
  const bool open_end = isIdentByte(trimmed.back());
  for (size_t pos = named_.find(trimmed); pos != std::string::npos;
       pos = named_.find(trimmed, pos + 1)) {
    const size_t end = pos + trimmed.size();
    if (open_start && pos > 0 && isIdentByte(named_[pos - 1])) continue;
    if (open_end && end < named_.size() && isIdentByte(named_[end])) continue;
    return true;
  }
  return false;
}

bool FedNames::nameIsShared(std::string_view lowered_name) const {
  return plan_.nameIsShared(trimHeaderName(lowered_name));
}

bool FedNames::namesSharedName() const {
  const std::string_view text = named_;
  bool quoted = false;
  size_t p = 0;
  while (p < text.size()) {
    if (quoted || text[p] == '\'') {
      if (text[p] == '\'') quoted = !quoted;
      ++p;
      continue;
    }
    if (!isIdentByte(text[p])) {
      ++p;
      continue;
    }
    size_t end = p;
    while (end < text.size() && isIdentByte(text[end])) ++end;
    const bool after_dot = p > 0 && text[p - 1] == '.';
    const bool before_dot = end < text.size() && text[end] == '.';
    size_t next = end;
    while (next < text.size() && isSpace(text[next])) ++next;
    const bool call = next < text.size() && text[next] == '(';
    if (!after_dot && !before_dot && !call && nameIsShared(text.substr(p, end - p))) return true;
    p = end;
  }
  return false;
}

Error runJoinFeedingAggregates(const ParsedQuery& query, const InputFile& from,
                               const ResultFile& result, const QueryOptions& options) {
  // The join: every joined row that passes WHERE, read as a table whose
  // header row is always there.
  ParsedQuery join_query;
  join_query.source = query.source;
  join_query.from_stdin = query.from_stdin;
  join_query.from_alias = query.from_alias;
  join_query.joins = query.joins;
  join_query.tree = query.tree;
  join_query.where_node = query.where_node;
  join_query.select_star = true;
  QueryOptions join_options = options;
  join_options.omit_header = false;
  join_options.output_format = OutputFormat::csv;
  if (query.has_where) {
    // The WHERE is the join's own, qualifiers and all.
    TAVIX_TRY(copyCondition(query.where, join_query.where, nullptr));
    join_query.has_where = true;
  }
  JoinRecordFeed feed;
  TAVIX_TRY(feed.open(join_query, from, join_options));

  // The aggregation: the statement's texts in the fed names, over the
  // joined rows alone, without joins and without WHERE.
  ParsedQuery final_query;
  copyCommonParts(query, final_query);
  final_query.source = query.source;
  FedNames names(feed.plan());
  final_query.select_items = query.select_items;
  for (std::string& item : final_query.select_items) TAVIX_TRY(names.rewrite(item));
  final_query.group_by = query.group_by;
  for (std::string& item : final_query.group_by) TAVIX_TRY(names.rewrite(item));
  if (query.has_having) {
    TAVIX_TRY(copyCondition(query.having, final_query.having, &names));
    final_query.has_having = true;
    // HAVING names an output column by its label or its text, and nothing
    // else unqualified: a shared name that is neither is ambiguous (the
    // executor would find no value for it).
    const std::vector<std::string> label_list = outputNames(query, feed.plan());
    const std::unordered_set<std::string_view> labels(label_list.begin(), label_list.end());
    const Error e = checkConditionColumnsBy(final_query.having, [&](std::string_view column) {
      const std::string lowered = toLowerCopy(trimHeaderName(column));
      return !names.nameIsShared(lowered) || labels.count(lowered) > 0;
    });
    if (e == Error::ColumnNotFound) return Error::AmbiguousColumnReference;
  }
  if (query.has_order_by) {
    final_query.order_by = query.order_by;
    for (OrderByItem& key : final_query.order_by.extra_keys) TAVIX_TRY(names.rewrite(key.column));
    TAVIX_TRY(names.rewrite(final_query.order_by.primary_column));
    final_query.has_order_by = true;
  }
  TAVIX_TRY(feed.feedColumns(names.columns()));

  QueryOptions final_options = options;
  final_options.no_header_row = false;
  notePath(options.trace, PathStep::join_feed);
  const Error e = !query.group_by.empty()
                      ? runGroupByQuery(final_query, result, final_options, feed)
                      : runGlobalAggregateQuery(final_query, result, final_options, feed);
  if (e == Error::ok) return Error::ok;
  // A name several columns bear, written unqualified, is no fed name.
  if ((e == Error::ColumnNotFound || e == Error::OrderByColumnNotFound) && names.namesSharedName())
    return Error::AmbiguousColumnReference;
  if (feed.failedOnItsOwn(e)) return e;
  // The aggregates failed (before the feed began, or while it ran): an
  // error of the join anywhere comes first, as if every joined row were
  // made before any was aggregated.
  notePath(options.trace, PathStep::join_probe_again);
  const Error join_error = feed.probeAll();
  return join_error != Error::ok ? join_error : e;
}

}  // namespace tavix
