#include "driver/join_aggregate.h"

#include <utility>
#include <vector>

#include "exec/aggregate/global_aggregate.h"
#include "exec/group/group_by.h"
#include "exec/join/join_feed.h"
#include "exec/plan/path_trace.h"
#include "sql/tree_text.h"

namespace tavix {

std::vector<FedColumn> fedColumnsOf(const ParsedQuery& query, const JoinPlan& plan) {
  const SyntaxTree& tree = *query.tree;
  JoinColumnBinder binder(plan);
  std::vector<bool> fed(plan.columnCount(), false);
  std::vector<FedColumn> out;
  const auto take = [&](uint64_t column) {
    if (column >= fed.size() || fed[column]) return;
    fed[column] = true;
    out.push_back(FedColumn{column, std::string(plan.combined_labels[column])});
  };
  const auto visit = [&](NodeId root) {
    forEachNode(tree, root, [&](NodeId id) {
      uint64_t column = 0;
      if (tree[id].kind == NodeKind::column) {
        if (binder.bindColumn(tree, id, column) == Error::ok) take(column);
        return;
      }
      bool bound = false;
      if (binder.bindWrittenName(tree, id, bound, column) == Error::ok && bound) take(column);
    });
  };
  for (const SelectItem& item : query.items) visit(item.expr);
  for (const NodeId key : query.group_keys) visit(key);
  if (query.having_node != kNoNode) visit(query.having_node);
  for (const OrderKey& key : query.order_keys) visit(key.expr);
  return out;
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
  JoinRecordFeed feed;
  TAVIX_TRY(feed.open(join_query, from, join_options));

  // The aggregation over the joined rows: the columns the statement names
  // are fed, and the feed binds the statement's names to them.
  TAVIX_TRY(feed.feedColumns(fedColumnsOf(query, feed.plan())));

  QueryOptions final_options = options;
  final_options.no_header_row = false;
  notePath(options.trace, PathStep::join_feed);
  const Error e = !query.group_keys.empty()
                      ? runGroupByQuery(query, result, final_options, feed)
                      : runGlobalAggregateQuery(query, result, final_options, feed);
  if (e == Error::ok) return Error::ok;
  // A name several tables bear, written unqualified, is the statement's
  // fault before any row's.
  if (e == Error::AmbiguousColumnReference || feed.failedOnItsOwn(e)) return e;
  // The aggregates failed (before the feed began, or while it ran): an
  // error of the join anywhere comes first, as if every joined row were
  // made before any was aggregated.
  notePath(options.trace, PathStep::join_probe_again);
  const Error join_error = feed.probeAll();
  return join_error != Error::ok ? join_error : e;
}

}  // namespace tavix
