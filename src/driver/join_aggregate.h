// Joins that feed aggregates or GROUP BY. The join executor writes joined
// rows but cannot aggregate, and the aggregating executors read one table but
// cannot join, so such a statement is answered by both at once: the join's
// rows go to the grouping or whole-table executor through a record feed
// (exec/join/join_feed.h), as the records of a table of the columns the
// statement names. Nothing is written to a file on the way.
//
// The executor knows the fed columns by names (`FedNames`): a column
// whose name no other column of the joined tables bears by its plain name,
// one that several bear by its qualified name ("alias.column"), as the
// statement writes it. Names are compared as the executor compares them:
// lower-cased and trimmed of blanks (the part after a "." of a header name
// counting as its name, as in the join's own ambiguity rule). So the
// statement's texts (select items, GROUP BY items, HAVING and ORDER BY)
// lose the table qualifiers of the first kind and keep those of the
// second; a qualified name is never ambiguous, and an unqualified one that
// several columns bear names no fed column, so the executor cannot find
// it and the statement is refused as ambiguous. Labels show every name
// without its qualifier.
//
// The errors are those of the join and of the aggregation done one after the other:
// the join's planning, then the executor's compile where a name is
// ambiguous, then the join's own errors while probing, then the executor's.
//
// Everything here runs on the query thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "exec/executor.h"
#include "exec/join/join_plan.h"
#include "sql/parsed_query.h"
#include "sql/statement_parser.h"

namespace tavix {

// The fed columns of one joined statement and the rewrite of its texts
// to their names. Reads the plan it is made with, which must outlive it.
class FedNames {
 public:
  explicit FedNames(const JoinPlan& plan);

  // Rewrites `text`: at every identifier start (the first byte, or one
  // after a byte that is no ASCII letter, digit or '_') outside
  // single-quoted literals, a table alias (ASCII case ignored) followed by
  // "." and a letter or '_' starts a qualified name, which runs over the
  // letters, digits and '_' after the dot. It names the column the join's
  // name rules give. A qualified name of a column whose name other columns
  // bear stays as written; of any other column it loses its qualifier; a
  // qualified name of no column stays as written, for the executor to
  // refuse.
  // Returns OutOfMemory.
  [[nodiscard]] Error rewrite(std::string& text);

  // The columns to feed, with the names the rewritten texts know them by:
  // every column a qualified name named, and every column whose name no
  // other column bears and stands in some rewritten text.
  std::vector<FedColumn> columns() const;

  // Whether some rewritten text holds, unqualified, a name that several
  // columns bear (an identifier, not a function name, outside literals).
  bool namesSharedName() const;

  // Whether several columns bear `lowered_name` (trimmed first), as the
  // executor compares names.
  bool nameIsShared(std::string_view lowered_name) const;

 private:
  // Whether a rewritten text names the column `name` unqualified: the name,
  // as the executor trims it, stands in some text with no identifier byte
  // glued to an end of it that is itself an identifier byte. `words`: every
  // identifier of the rewritten texts.
  bool namesColumn(std::string_view name,
                   const std::unordered_set<std::string_view>& words) const noexcept;

  // The column of the qualified name `lowered` (alias "." identifier,
  // lower-cased), by the join's rule.
  bool findQualified(std::string_view lowered, uint64_t& column) const;

  // The fed name of `column` named through the table aliased `alias`: the
  // alias, ".", and the column's label (its header name trimmed, case
  // kept), which the executor finds by the qualified name and labels, once
  // the qualifier is dropped, as one file labels the column.
  std::string qualifiedLabel(std::string_view alias, uint64_t column) const;

  const JoinPlan& plan_;
  std::vector<std::string_view> aliases_;
  TableAliases alias_lookup_;  // over `aliases_`
  std::vector<bool> shared_;  // per column: its name is borne by two or more (nameIsShared)
  std::vector<FedColumn> qualified_;  // the columns qualified names named
  std::string named_;                    // every rewritten text, lower-cased, one per line
};

// Answers a join statement with aggregates or GROUP BY into `result`.
[[nodiscard]] Error runJoinFeedingAggregates(const ParsedQuery& query, const InputFile& from,
                                            const ResultFile& result, const QueryOptions& options);

}  // namespace tavix
