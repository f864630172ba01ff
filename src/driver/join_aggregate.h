// Joins that feed aggregates or GROUP BY. The join executor writes joined
// rows but cannot aggregate, and the aggregating executors read one table but
// cannot join, so such a statement is answered by both at once: the join's
// rows go to the grouping or whole-table executor through a record feed
// (exec/join/join_feed.h), as the records of a table of the columns the
// statement names. Nothing is written to a file on the way.
//
// The executor finds the statement's names among the fed columns through
// the feed (`JoinRecordFeed::statementBinder`), by the join's reference
// rules: a qualified name is the first column of that name in its table, an
// unqualified one that several tables bear is AmbiguousColumnReference.
// Labels show every name without its qualifier, as a join's do.
//
// The errors are those of the join and of the aggregation done one after the other:
// the join's planning, then the executor's compile where a name is
// ambiguous, then the join's own errors while probing, then the executor's.
//
// Everything here runs on the query thread.
#pragma once

#include <vector>

#include "common/error.h"
#include "exec/executor.h"
#include "exec/join/join_plan.h"
#include "sql/parsed_query.h"

namespace tavix {

// The columns of the joined row that the statement names outside its
// WHERE (select list, GROUP BY, HAVING, ORDER BY), by the join's reference
// rules, each once, labelled by its header name: the columns a join feed
// hands to the aggregating executor. A name that finds no column (or two)
// feeds nothing; the executor refuses it where it compiles it.
std::vector<FedColumn> fedColumnsOf(const ParsedQuery& query, const JoinPlan& plan);

// Answers a join statement with aggregates or GROUP BY into `result`.
[[nodiscard]] Error runJoinFeedingAggregates(const ParsedQuery& query, const InputFile& from,
                                            const ResultFile& result, const QueryOptions& options);

}  // namespace tavix
