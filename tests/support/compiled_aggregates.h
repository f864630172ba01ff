// A statement's aggregating parts compiled over a header, for the unit tests
// of the aggregate and group layers: the statement is read by the grammar,
// its GROUP BY keys, select list, HAVING and ORDER BY compiled as the
// executors compile them, against the columns of `header`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/csv/csv_header.h"
#include "engine/expr/column_binding.h"
#include "exec/aggregate/aggregate_select.h"
#include "exec/group/group_keys.h"
#include "exec/sort/order_rule.h"
#include "sql/parsed_query.h"
#include "sql/statement_parser.h"

namespace tavix::test {

struct CompiledAggregates {
  ParsedQuery query;
  std::vector<std::string> header;
  std::vector<FieldSlice> labels;
  ColumnIndexMap map;
  std::unique_ptr<FileColumnBinder> binder;
  GroupKeys keys;
  AggregateSelectList list;
  std::vector<SortKey> sort_keys;

  // Compiles `sql` over the columns `names`; the first error of the parse,
  // the keys, the select list, HAVING or ORDER BY, in that order.
  [[nodiscard]] Error compile(std::string_view sql, std::vector<std::string> names) {
    header = std::move(names);
    labels.assign(header.begin(), header.end());
    map.assign(labels.data(), labels.size());
    if (Error e = parseQuery(sql, query); e != Error::ok) return e;
    binder = std::make_unique<FileColumnBinder>(map, query.from_alias);
    if (Error e = compileGroupKeys(query, *binder, keys); e != Error::ok) return e;
    AggregateCompileInput in;
    in.query = &query;
    in.row_binder = binder.get();
    in.column_labels = labels;
    in.key_nodes = keys.nodes;
    in.key_columns = keys.columns;
    return compileAggregateSelect(in, list, sort_keys);
  }
};

}  // namespace tavix::test
