#include "exec/join/join_plan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/csv/csv_header.h"
#include "engine/output/result_writer.h"
#include "engine/output/text_buffer.h"
#include "sql/statement_parser.h"
#include "sql/tree_text.h"

namespace tavix {
namespace {

// The names of one table, one per header name (csv_header.h: c1..cN
// without a header row): the key by which a statement finds it (the name
// trimmed and lower-cased, as one file's column map keys it), its label
// (the name trimmed, case kept) and, when the table has an alias, its
// qualified key (alias "." key; empty otherwise).
struct TableNames {
  std::vector<FieldSlice> plain;
  std::vector<FieldSlice> labels;
  std::vector<FieldSlice> qualified;
};

Error nameTable(JoinPlan& plan, const CsvHeader& header, std::string_view alias,
                TableNames& out) {
  const size_t n = header.count;
  out.plain.resize(n);
  out.labels.resize(n);
  out.qualified.assign(n, FieldSlice());
  const Allocator allocator = plan.arena.allocator();
  for (size_t i = 0; i < n; ++i) {
    const FieldSlice label = trimHeaderName(header.names[i]);
    if (!allocator.copyText(label, out.labels[i]) ||
        !allocator.copyLoweredText(label, out.plain[i]))
      return Error::OutOfMemory;
    if (!alias.empty() && !formatQualifiedName(plan.arena, alias, out.plain[i], out.qualified[i]))
      return Error::OutOfMemory;
  }
  return Error::ok;
}

// Binds the names of one table into `map`, its columns numbered from `base`,
// after the names of whatever the map already holds: a plain key keeps the
// first column bearing it; a qualified key names the first column of the
// table bearing it, and wins over an earlier table's binding of that text
// (a header literally named so, or a table of the same alias) and over a
// header of this table literally named so. So one table's header reads as
// one file's: of equal names the first is meant, qualified or not.
Error bindTableNames(const TableNames& names, uint64_t base, JoinColumnMap& map) {
  for (size_t c = 0; c < names.plain.size(); ++c) {
    TAVIX_TRY(map.insert(names.plain[c], base + c));
    if (names.qualified[c].empty()) continue;
    uint64_t* bound = nullptr;
    bool inserted = false;
    TAVIX_TRY(map.getOrPut(names.qualified[c], bound, inserted));
    // Bound within this table already: by the qualified key of an earlier
    // column, which stays, or by a header of this table named like it.
    if (inserted || *bound < base || names.plain[*bound - base] == names.qualified[c])
      *bound = base + c;
  }
  return Error::ok;
}

// Resolves join `j`'s ON keys: entry j of `left_key_columns` by `so_far`
// (the names of the tables joined before, in the plan's column map), and
// in `right` the key's column within the new table by `own` (its own
// names). An ON whose sides resolve only the other way round is read
// swapped. An unqualified key that two of the tables bear, the new one
// included, names no one column.
Error resolveJoinKeys(const SyntaxTree& tree, const JoinClause& join, const JoinPlan& plan,
                      const TextMap<uint64_t>& own, uint64_t& left, uint64_t& right) {
  const JoinColumnMap& so_far = plan.column_map;
  const std::string first = columnReference(tree, join.left_key);
  const std::string second = columnReference(tree, join.right_key);
  for (const NodeId key : {join.left_key, join.right_key}) {
    if (tree[key].a != kNoNode) continue;
    // `name_counts` counts the tables joined so far.
    const std::string text = columnReference(tree, key);
    if (plan.nameIsShared(text) ||
        (plan.name_counts.find(text) != nullptr && own.find(text) != nullptr))
      return Error::AmbiguousColumnReference;
  }
  const uint64_t* l = so_far.find(first);
  const uint64_t* r = own.find(second);
  if (l == nullptr || r == nullptr) {
    l = so_far.find(second);
    r = own.find(first);
    if (l == nullptr || r == nullptr) return Error::JoinColumnNotFound;
  }
  left = *l;
  right = *r;
  return Error::ok;
}

// Opens joined table `j`, names its columns into `tables[j + 1]`, resolves
// its ON keys against `so_far` and its own names and builds its key map. Its
// slot already holds its alias and first column.
Error buildJoinedTable(const JoinPlanRequest& request, size_t j, JoinPlan& plan,
                       std::vector<TableNames>& tables) {
  const JoinClause& join = request.query->joins[j];
  const QueryOptions& options = *request.options;
  // The table is read once, whole, here; its file closes when this returns.
  InputFile file;
  openInputFile(join.table, file);
  auto table = std::make_unique<JoinTable>();
  TAVIX_TRY(openJoinTable(file, options, *table));
  const CsvHeader& header = table->input.header;

  JoinTableSlot& slot = plan.slots[j + 1];
  slot.column_count = header.count;
  plan.widths[j] = header.count;
  TableNames& names = tables[j + 1];
  TAVIX_TRY(nameTable(plan, header, slot.alias, names));

  // The right key within the table itself, by the same rules.
  JoinColumnMap own;
  TAVIX_TRY(bindTableNames(names, 0, own));
  uint64_t key = 0;
  TAVIX_TRY(resolveJoinKeys(*request.query->tree, join, plan, own, plan.left_key_columns[j], key));
  // Which other columns the statement reads is known only once the plan is
  // done (planWideRecords); the key is read right here.
  table->reader.wide_records = wideRecordsFor(key + 1);

  JoinKeyMap& map = plan.key_maps[j];
  map.expectBytes(table->input.size);
  for (;;) {
    FieldList record;
    TAVIX_TRY(readNextCsvRecord(table->reader, record));
    if (record.ended()) break;
    TAVIX_TRY(map.add(record.items, record.count, key));
  }
  slot.cut_wide_records = table->reader.wide_records_cut > 0;
  return map.finish();
}

}  // namespace

Error resolveColumnReference(const JoinPlan& plan, std::string_view reference, uint64_t& index) {
  if (reference.find('.') == std::string_view::npos && plan.nameIsShared(reference))
    return Error::AmbiguousColumnReference;
  const uint64_t* found = plan.column_map.find(reference);
  if (found == nullptr) return Error::ColumnNotFound;
  index = *found;
  return Error::ok;
}

Error JoinColumnBinder::bindColumn(const SyntaxTree& tree, NodeId id, uint64_t& slot) {
  return resolveColumnReference(plan_, columnReference(tree, id), slot);
}

Error JoinColumnBinder::bindWrittenName(const SyntaxTree& tree, NodeId id, bool& bound,
                                        uint64_t& slot) {
  const Error e = resolveColumnReference(plan_, toLowerCopy(trim(tree.spanText(id))), slot);
  bound = e == Error::ok;
  return e == Error::ColumnNotFound || e == Error::AmbiguousColumnReference ? Error::ok : e;
}

Error JoinColumnBinder::expandStar(const SyntaxTree& tree, NodeId id,
                                   std::vector<uint64_t>& slots) {
  slots.clear();
  const Node& n = tree[id];
  for (const JoinTableSlot& slot : plan_.slots) {
    if (n.a != kNoNode && (slot.alias.empty() || !equalsIgnoreCase(tree[n.a].text, slot.alias)))
      continue;
    for (uint64_t c = 0; c < slot.column_count; ++c) slots.push_back(slot.first_column + c);
    if (n.a != kNoNode) return Error::ok;
  }
  return n.a == kNoNode ? Error::ok : Error::ColumnNotFound;
}

namespace {

// Compiles the select list over the combined row: each item a column or an
// expression, with its label.
Error planSelectList(const ParsedQuery& query, JoinPlan& plan) {
  JoinColumnBinder binder(plan);
  OutputColumns out;
  TAVIX_TRY(compileOutputColumns(query, binder, plan.combined_labels, out));
  TAVIX_TRY(appendSortedValues(query, binder, out));
  for (size_t i = 0; i < out.specs.size(); ++i) {
    const bool column = out.specs[i].kind == OutputColumnKind::column;
    plan.selected_columns.push_back(column ? out.specs[i].column : kComputedColumn);
  }
  for (const FieldSlice written : out.labels) {
    FieldSlice label;
    if (!plan.arena.allocator().copyText(written, label)) return Error::OutOfMemory;
    plan.output_names.push_back(label);
  }
  plan.item_columns = out.item_columns;
  plan.sorted_keys = out.sorted_keys;
  if (out.computed()) plan.computed_output = std::move(out);
  return Error::ok;
}

Error planWhere(const ParsedQuery& query, JoinPlan& plan) {
  if (query.where_node == kNoNode) return Error::ok;
  JoinColumnBinder binder(plan);
  TAVIX_TRY(plan.where_filter.init(query, binder, /*strict=*/false));
  plan.has_where = true;
  const uint64_t span = plan.where_filter.fieldSpan();
  if (span > 0 && span <= plan.fromColumnCount()) plan.where_from_span = span;
  return Error::ok;
}

// The ORDER BY keys: an output column by position, label or select
// expression (`OrderKeyMatcher`), else a value computed for the key, else a
// column reference by the reference rules, whose value is then taken from
// the combined row.
Error planOrderBy(const ParsedQuery& query, JoinPlan& plan) {
  if (query.order_keys.empty()) return Error::ok;
  JoinColumnBinder binder(plan);
  return resolveSortKeys(query, plan.output_names, plan.item_columns, plan.sorted_keys, binder,
                         plan.order_keys);
}

// One past the last FROM column that the keys, the output, the WHERE or the
// ORDER BY read.
uint64_t fromColumnsRead(const ParsedQuery& query, const JoinPlan& plan) {
  const uint64_t from_columns = plan.fromColumnCount();
  uint64_t span = 0;
  const auto take = [&](uint64_t index) {
    if (index < from_columns) span = std::max(span, index + 1);
  };
  for (const uint64_t index : plan.left_key_columns) take(index);
  // Expressions may read any column.
  if (plan.computed()) return from_columns;
  for (const uint64_t index : plan.selected_columns) take(index);
  for (const SortKeySource& key : plan.order_keys)
    if (!key.from_output) take(key.index);
  plan.where_filter.forEachColumn(take);
  return span;
}

// Settles what records of more than kMaxRecordFields fields give, once
// every combined column the statement reads is known (ON keys, output
// columns and the columns of output expressions, WHERE, ORDER BY): FROM
// records are cut to their first kMaxRecordFields fields unless a FROM
// column past them is read; a joined table whose longer records were stored
// cut fails the statement with TooManyColumns when a column of it past them
// is read, whose value the cut lost.
Error planWideRecords(const ParsedQuery& query, JoinPlan& plan) {
  bool reads_past_from = false;
  bool reads_past_cut = false;
  // The table of a combined column: the last whose first column is not past
  // it, found by halving (the slots' first columns ascend), so that a
  // statement of many joins costs its number of columns read, times a log.
  const auto take = [&](uint64_t column) {
    const auto after = std::upper_bound(
        plan.slots.begin(), plan.slots.end(), column,
        [](uint64_t c, const JoinTableSlot& slot) { return c < slot.first_column; });
    if (after == plan.slots.begin()) return;
    const JoinTableSlot& slot = *(after - 1);
    if (column - slot.first_column >= kMaxRecordFields) {
      if (after - 1 == plan.slots.begin()) reads_past_from = true;
      if (slot.cut_wide_records) reads_past_cut = true;
    }
  };
  for (const uint64_t index : plan.left_key_columns) take(index);
  for (const uint64_t index : plan.selected_columns)
    if (index != kComputedColumn) take(index);
  forEachOutputColumn(plan.computed_output, take);
  plan.where_filter.forEachColumn(take);
  for (const SortKeySource& key : plan.order_keys)
    if (!key.from_output) take(key.index);
  plan.from_wide_records = reads_past_from ? WideRecords::refuse : WideRecords::cut;
  return reads_past_cut ? Error::TooManyColumns : Error::ok;
}

// Renders each build row's output columns for `JoinPlan::direct_rows`
// when the plan has that shape and the joined table is small; otherwise
// leaves the rows as they are. A large table would hold its output columns
// a second time for little gain: few FROM records meet each of its rows.
Error planDirectRows(JoinPlan& plan, char delimiter) {
  if (plan.joinCount() != 1 || plan.computed() ||
      (plan.has_where && plan.where_from_span == 0))
    return Error::ok;
  if (plan.key_maps[0].bytesHeld() > kDirectRowsMaxBytes) return Error::ok;
  const uint64_t from_columns = plan.fromColumnCount();
  size_t m = 0;
  while (m < plan.selected_columns.size() && plan.selected_columns[m] < from_columns) ++m;
  for (size_t i = m; i < plan.selected_columns.size(); ++i)
    if (plan.selected_columns[i] < from_columns) return Error::ok;
  std::vector<FieldSlice> values(plan.selected_columns.size() - m);
  TextBuffer text;
  JoinKeyMap& map = plan.key_maps[0];
  Error error = Error::ok;
  map.forEachRow([&](JoinRow row) {
    if (error != Error::ok) return;
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = row.fieldOrEmpty(plan.selected_columns[m + i] - from_columns);
    text.clear();
    FieldSlice tail;
    if (m > 0 && !values.empty()) error = appendToTextBuffer(text, std::string_view(&delimiter, 1));
    if (error == Error::ok) error = appendCsvRecord(text, values, delimiter);
    if (error == Error::ok) error = appendToTextBuffer(text, "\n");
    if (error == Error::ok && !plan.arena.allocator().copyText(text.view(), tail)) error = Error::OutOfMemory;
    if (error == Error::ok) error = map.setCsvTail(row, tail);
  });
  TAVIX_TRY(error);
  plan.direct_from_columns.assign(plan.selected_columns.begin(), plan.selected_columns.begin() + m);
  plan.direct_delimiter = delimiter;
  plan.direct_rows = true;
  return Error::ok;
}

}  // namespace

Error openJoinTable(const InputFile& file, const QueryOptions& options, JoinTable& table) {
  TAVIX_TRY(openCsvInput(file, options.csvLayout(), EmptyInput::no_record, table.input));
  TAVIX_TRY(initCsvFileReader(table.reader, table.input.handle, table.input.header.data_start,
                              table.input.size));
  table.reader.delimiter = options.delimiter;
  return Error::ok;
}

bool formatQualifiedName(ArenaAllocator& arena, std::string_view alias, std::string_view column,
                         std::string_view& out) noexcept {
  const size_t n = alias.size() + 1 + column.size();
  char* p = static_cast<char*>(arena.alloc(n, 1));
  if (p == nullptr) return false;
  std::memcpy(p, alias.data(), alias.size());
  p[alias.size()] = '.';
  if (!column.empty()) std::memcpy(p + alias.size() + 1, column.data(), column.size());
  out = {p, n};
  return true;
}

Error buildJoinPlan(const JoinPlanRequest& request, JoinPlan& plan) {
  const ParsedQuery& query = *request.query;
  const size_t join_count = query.joins.size();
  plan.slots.assign(join_count + 1, JoinTableSlot());
  plan.key_maps.resize(join_count);
  plan.left_key_columns.assign(join_count, 0);
  plan.widths.assign(join_count, 0);

  std::vector<TableNames> tables(join_count + 1);
  JoinTableSlot& from = plan.slots[0];
  if (join_count > 0) from.alias = query.joins[0].left_alias;
  const CsvHeader& from_header = *request.from_header;
  from.column_count = from_header.count;
  TAVIX_TRY(nameTable(plan, from_header, from.alias, tables[0]));
  plan.combined_names = tables[0].plain;
  plan.combined_labels = tables[0].labels;

  // A name counts once per table that bears it: two columns of one table
  // bearing a name leave it unambiguous (the first is meant, as in one
  // file); two tables bearing it make it ambiguous.
  const auto countNames = [&](size_t t) -> Error {
    const JoinTableSlot& slot = plan.slots[t];
    for (uint64_t c = slot.first_column; c < slot.first_column + slot.column_count; ++c) {
      NameBearers* bearers = nullptr;
      bool inserted = false;
      TAVIX_TRY(plan.name_counts.getOrPut(JoinPlan::borneName(plan.combined_names[c]), bearers,
                                          inserted));
      if (bearers->tables > 0 && bearers->last_table == t) continue;
      ++bearers->tables;
      bearers->last_table = t;
    }
    return Error::ok;
  };
  TAVIX_TRY(bindTableNames(tables[0], 0, plan.column_map));
  TAVIX_TRY(countNames(0));
  for (size_t j = 0; j < join_count; ++j) {
    plan.slots[j + 1].alias = query.joins[j].alias;
    plan.slots[j + 1].first_column = plan.combined_names.size();
    // The left key over the tables joined so far, whose names the column
    // map and the name counts hold at this step.
    TAVIX_TRY(buildJoinedTable(request, j, plan, tables));
    const TableNames& names = tables[j + 1];
    plan.combined_names.insert(plan.combined_names.end(), names.plain.begin(), names.plain.end());
    plan.combined_labels.insert(plan.combined_labels.end(), names.labels.begin(),
                                names.labels.end());
    TAVIX_TRY(bindTableNames(names, plan.slots[j + 1].first_column, plan.column_map));
    TAVIX_TRY(countNames(j + 1));
  }

  if (request.fed) return planWhere(query, plan);
  TAVIX_TRY(planSelectList(query, plan));
  TAVIX_TRY(planWhere(query, plan));
  TAVIX_TRY(planOrderBy(query, plan));
  plan.from_span = fromColumnsRead(query, plan);
  TAVIX_TRY(planWideRecords(query, plan));
  return planDirectRows(plan, request.options->delimiter);
}

Error planFedColumns(const ParsedQuery& query, std::vector<FedColumn> columns,
                        JoinPlan& plan) {
  std::stable_sort(columns.begin(), columns.end(),
                   [](const FedColumn& a, const FedColumn& b) { return a.column < b.column; });
  std::vector<bool> fed(plan.columnCount());
  std::vector<FedColumn> kept;
  for (FedColumn& c : columns) {
    if (c.column >= fed.size() || fed[c.column]) continue;
    fed[c.column] = true;
    kept.push_back(std::move(c));
  }
  // Two columns at least: no fed record is one empty field, which a
  // reader of records may take for no record at all. Every combined row has two. The added columns are named by the
  // empty text, which no statement can name.
  for (uint64_t i = 0; i < fed.size() && kept.size() < 2; ++i)
    if (!fed[i]) kept.push_back(FedColumn{i, std::string()});
  std::stable_sort(kept.begin(), kept.end(),
                   [](const FedColumn& a, const FedColumn& b) { return a.column < b.column; });
  // The aggregating executors read the first 256 fields of a record; a
  // column past them would read as empty.
  if (kept.size() > kMaxRecordFields) return Error::TooManyColumns;
  plan.selected_columns.clear();
  plan.output_names.clear();
  for (const FedColumn& c : kept) {
    FieldSlice name;
    if (!plan.arena.allocator().copyText(c.name, name)) return Error::OutOfMemory;
    plan.selected_columns.push_back(c.column);
    plan.output_names.push_back(name);
  }
  plan.from_span = fromColumnsRead(query, plan);
  return planWideRecords(query, plan);
}

}  // namespace tavix
