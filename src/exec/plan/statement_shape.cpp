/*
 * Copies each clause fact of a parsed statement and each output-layout option into a fresh
 * StatementShape; every field not set here keeps its default.
 */
#include "exec/plan/statement_shape.h"

namespace tavix {

StatementShape describeClauses(const ParsedQuery& query, const QueryOptions& options) noexcept {
  StatementShape s;
  s.from_stdin = query.from_stdin;
  s.has_joins = !query.joins.empty();
  // Ends true when any join reads standard input. With no joins it keeps the shape's default.
  for (const JoinClause& join : query.joins) s.joins_stdin = s.joins_stdin || join.is_stdin;
  s.has_group_by = query.hasGroupBy();
  s.distinct = query.distinct;
  s.select_star = query.select_star;
  s.has_order_by = query.hasOrderBy();
  s.limit = query.limit;
  s.offset = query.offset;
  s.has_having = query.hasHaving();
  // The format is normalized before the comparison, so any form that normalizes to csv counts as
  // CSV output.
  s.csv_output = normalizedFormat(options.output_format) == OutputFormat::csv;
  s.comma_delimiter = options.delimiter == ',';
  s.header_row = !options.no_header_row;
  return s;
}

}  // namespace tavix
