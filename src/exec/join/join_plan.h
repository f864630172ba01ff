// The plan of a hash join: the tables side by side in one combined row, the
// key maps of the joined tables, the names by which columns are referenced,
// the output columns and the WHERE.
//
// Combined row: the columns of the FROM table, then those of each joined
// table in join order; a column is known by its combined index. A table's
// header reads as one file's (csv_input.h, engine/csv/csv_header.h): each
// name is found by the header field (a quoted name without its quotes, each
// doubled quote in it written once) trimmed of blanks and lower-cased, and
// labelled by it trimmed, case kept. Without a header row the names are
// c1, c2, ... in every table.
//
// Name rules, applied by `JoinColumnMap`:
//   - a plain name is the FIRST column bearing it over all tables;
//   - alias "." name is the FIRST column of that table bearing the name, as
//     the plain name is within one file, and wins over a header literally
//     named so; it is never ambiguous;
//   - an unqualified name borne by columns of two or more tables (counting
//     the part after a "." of a header name) is ambiguous wherever the
//     statement names a column: select items and the expressions in them,
//     WHERE, ORDER BY. Two columns of one table bearing a name are not.
// A left ON key resolves over the tables joined so far by these rules; a
// right ON key within its own table by the same rules. An ON whose sides
// resolve only the other way round (the left side names the new table, the
// right side an earlier one) is the same equality with its sides swapped.
//
// The select list takes what a one-file select list takes: columns,
// aliases, scalar expressions over any columns. Labels are the alias, else
// the column's label, else the expression's text with its table qualifiers
// dropped (as a one-file statement drops its table's).
//
// Every joined table is read once, whole, into a `JoinKeyMap` (exec/join/
// join_key_map.h): its records, copied, and each key's records in file
// order. Keys compare as exact bytes.
//
// `buildJoinPlan` runs on the executor's thread before any output exists.
// The finished plan is only read: any number of probing threads may share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"
#include "common/text_map.h"
#include "engine/csv/csv_file_reader.h"
#include "engine/csv/csv_header.h"
#include "engine/csv/csv_input.h"
#include "engine/expr/row_filter.h"
#include "exec/executor.h"
#include "exec/join/join_key_map.h"
#include "exec/rows/order_keys.h"
#include "exec/rows/output_columns.h"
#include "sql/parsed_query.h"

namespace tavix {

// One table of the join, the FROM table first.
// The tables that bear one name (JoinPlan::name_counts), counted as the
// tables' columns are walked in table order: a table counts once however
// many of its columns bear the name.
struct NameBearers {
  uint64_t tables = 0;      // tables bearing the name
  uint64_t last_table = 0;  // the last of them counted (when `tables` > 0)
};

struct JoinTableSlot {
  std::string_view alias;  // lower-cased; empty when the table has none
  uint64_t first_column = 0;  // combined index of its first column
  uint64_t column_count = 0;  // fields of its header record
  // A joined table: some record of more than kMaxRecordFields fields was
  // stored cut to its first kMaxRecordFields.
  bool cut_wide_records = false;
};

// The largest joined table (the bytes its key map holds) whose rows get
// their output columns rendered ahead (`JoinPlan::direct_rows`).
inline constexpr uint64_t kDirectRowsMaxBytes = uint64_t{64} << 20;

// The `JoinPlan::selected_columns` entry of an output column that is an
// expression.
inline constexpr uint64_t kComputedColumn = UINT64_MAX;

// Column reference (plain or qualified) to combined index.
using JoinColumnMap = TextMap<uint64_t>;

struct JoinPlan {
  JoinPlan() = default;
  JoinPlan(const JoinPlan&) = delete;
  JoinPlan& operator=(const JoinPlan&) = delete;

  ArenaAllocator arena;  // names, qualified names and rendered CSV tails
  std::vector<JoinTableSlot> slots;
  std::vector<FieldSlice> combined_names;   // per column: its key, trimmed and lower-cased
  std::vector<FieldSlice> combined_labels;  // per column: its header name trimmed, case kept
  std::vector<JoinKeyMap> key_maps;         // per join
  std::vector<uint64_t> left_key_columns;  // per join: combined index looked up
  std::vector<uint64_t> widths;            // per join: columns of the joined table
  JoinColumnMap column_map;
  TextMap<NameBearers> name_counts;  // borneName -> the tables bearing it
  // Combined index per output column, then per value only ORDER BY reads.
  std::vector<uint64_t> selected_columns;
  std::vector<FieldSlice> output_names;  // per written column
  // The written column of each select item (UINT64_MAX for a "*" item) and
  // the ORDER BY key of each value after the written ones
  // (OutputColumns::item_columns, sorted_keys).
  std::vector<uint64_t> item_columns;
  std::vector<NodeId> sorted_keys;
  // When some select item is an expression, or an ORDER BY key computes a
  // value: every output value compiled over the combined row (a column at
  // its combined index), through which each joined row is projected;
  // `selected_columns` then holds kComputedColumn for each expression.
  // Empty when every value is a column.
  OutputColumns computed_output;
  bool has_where = false;
  RowFilter where_filter;  // over the combined row, by the reference rules
  // When every column the WHERE names is a FROM column: one past the last
  // of them, so the WHERE can be tested on a FROM record before any probe.
  // 0 otherwise.
  uint64_t where_from_span = 0;
  std::vector<SortKeySource> order_keys;  // ORDER BY, over output and combined row
  // One past the last FROM column anything reads (keys, output, WHERE,
  // ORDER BY): a FROM record is cut no further.
  uint64_t from_span = 0;
  // What a FROM record of more than kMaxRecordFields fields gives: cut to
  // its first kMaxRecordFields fields unless the statement reads a FROM
  // column past them.
  WideRecords from_wide_records = WideRecords::refuse;
  // A join of one table of at most kDirectRowsMaxBytes whose output is the
  // FROM columns `direct_from_columns` and then columns of the joined table,
  // and whose WHERE (if any) names FROM columns only: every build row has
  // the CSV text of its output
  // columns (`JoinKeyMap::csvTail`, rendered with `direct_delimiter`), so a
  // CSV row is the FROM values and that text.
  bool direct_rows = false;
  std::vector<uint64_t> direct_from_columns;
  char direct_delimiter = ',';

  bool computed() const noexcept { return !computed_output.specs.empty(); }
  // The tables' aliases in table order (empty for a table without one).
  std::vector<std::string_view> aliases() const {
    std::vector<std::string_view> out;
    for (const JoinTableSlot& slot : slots) out.push_back(slot.alias);
    return out;
  }
  // Whether columns of two or more tables bear `name` (lower-cased; a
  // column bears `borneName` of its key), so that it is ambiguous
  // unqualified. Columns of one table that bear one name are not: the first
  // of them is meant.
  bool nameIsShared(std::string_view name) const noexcept {
    const NameBearers* bearers = name_counts.find(name);
    return bearers != nullptr && bearers->tables >= 2;
  }
  bool columnNameIsShared(uint64_t column) const noexcept {
    return nameIsShared(borneName(combined_names[column]));
  }
  // The name a column of key `key` bears for the ambiguity rule: the key's
  // part after a first "." trimmed, or the whole key when it holds none.
  static FieldSlice borneName(FieldSlice key) noexcept {
    const size_t dot = key.find('.');
    return dot == FieldSlice::npos ? key : trimHeaderName(key.substr(dot + 1));
  }
  uint64_t joinCount() const noexcept { return key_maps.size(); }
  uint64_t columnCount() const noexcept { return combined_names.size(); }
  uint64_t fromColumnCount() const noexcept { return slots.empty() ? 0 : slots[0].column_count; }
};

// Binds the names of a statement over the combined row of a plan by the
// reference rules (`resolveColumnReference`): a plain name is the first
// column bearing it over all tables, and ambiguous when columns of several
// tables bear it; "alias.name" the first column of that table bearing it.
// An expression whose written text is a reference ("b.x-y") is that
// column. Reads the plan, which must outlive it.
class JoinColumnBinder final : public ExprBinder {
 public:
  explicit JoinColumnBinder(const JoinPlan& plan) noexcept : plan_(plan) {}
  Error bindColumn(const SyntaxTree& tree, NodeId id, uint64_t& slot) override;
  Error bindWrittenName(const SyntaxTree& tree, NodeId id, bool& bound, uint64_t& slot) override;
  // "*": every column of the combined row; "t.*": every column of the
  // table whose alias is t.
  Error expandStar(const SyntaxTree& tree, NodeId id, std::vector<uint64_t>& slots) override;

 private:
  const JoinPlan& plan_;
};

// The combined index of a column reference (lower-cased "name" or
// "alias.name"): an unqualified name borne by several tables is
// AmbiguousColumnReference, a name bound to no column ColumnNotFound.
[[nodiscard]] Error resolveColumnReference(const JoinPlan& plan, std::string_view reference,
                                           uint64_t& index);

// Returns alias "." column as a new text from `arena`; false when it cannot
// be had.
bool formatQualifiedName(ArenaAllocator& arena, std::string_view alias, std::string_view column,
                         std::string_view& out) noexcept;

// An open table of the join: its input (the file, its size at open and its
// header, csv_input.h) and the buffered reader over its body, from the
// first record after the header to that size. The reader holds 256 field
// slots, so the table lives on the heap rather than in a frame.
struct JoinTable {
  JoinTable() = default;
  JoinTable(const JoinTable&) = delete;
  JoinTable& operator=(const JoinTable&) = delete;

  CsvInput input;
  CsvFileReader reader;
};

// Reads the header of `file` by the options' layout and starts the reader
// on its body with the options' delimiter. Returns the errors of
// openCsvInput (the file's open error, EmptyFile for a file without any
// record, NoHeader, ...) and of starting the reader. `file` must outlive
// `table`.
[[nodiscard]] Error openJoinTable(const InputFile& file, const QueryOptions& options,
                                  JoinTable& table);

// What `buildJoinPlan` plans for.
struct JoinPlanRequest {
  const ParsedQuery* query = nullptr;
  const QueryOptions* options = nullptr;
  // The FROM table's header (its names c1, c2, ... without a header row).
  const CsvHeader* from_header = nullptr;
  // A join feeding an aggregating executor: the select list, ORDER BY and
  // the output are not planned; planFedColumns chooses the columns once the
  // names are known.
  bool fed = false;
};

// Plans the join: the FROM names, each joined table opened, its header read,
// its ON keys resolved and its key map built, the column maps, the output
// columns, the WHERE and the ORDER BY keys. A joined table's records of more
// than 256 fields are stored cut to their first 256, unless its ON key lies
// past them. Errors: EmptyFile (a table without any record),
// JoinColumnNotFound (an ON key that is no column of its side),
// TooManyColumns (a record of more than 256 fields in a table of which the
// statement reads a column past the 256th),
// AmbiguousColumnReference,
// ColumnNotFound (a select item or WHERE column), OrderByColumnNotFound,
// OutOfMemory, and the errors of opening and reading the joined tables.
[[nodiscard]] Error buildJoinPlan(const JoinPlanRequest& request, JoinPlan& plan);

// One column of a join feed's records: a combined column, and the name by
// which the aggregating executor that takes the rows knows it.
struct FedColumn {
  uint64_t column = 0;
  std::string name;
};

// Makes the output of a feed's plan of `query` the given columns, in
// combined order (a column given twice once, under its first name), with
// their names; two at least, the first columns not given added under the
// empty name. Returns TooManyColumns for more than 256 columns, which the
// aggregating executors could not read whole, or for a column past the
// 256th of a joined table whose longer records were cut, and OutOfMemory.
[[nodiscard]] Error planFedColumns(const ParsedQuery& query, std::vector<FedColumn> columns,
                                   JoinPlan& plan);

}  // namespace tavix
