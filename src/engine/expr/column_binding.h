// The names of one table's header, bound for the expression compiler
// (expr_program.h): how a statement over one file, or over standard input,
// finds the columns its expressions read.
//
// A name finds the first header column whose trimmed name equals it without
// regard to ASCII case: a bare name, a name of several words ("Cost Total")
// or a double-quoted name (its text). A qualifier that is the table's alias
// is dropped ("t.price" is "price"); a name with any other qualifier is
// found by its whole text ("x.y", a header name holding a dot). An
// expression whose written text names a column is that column ("x-y",
// "price (usd)"), so that header names holding operators, blanks or
// parentheses are read as they are written.
//
// Built on the executor's thread, used by the compiler there; keeps views
// of the map and the alias, which must outlive it.
#pragma once

#include <string_view>

#include "engine/csv/csv_header.h"
#include "engine/expr/expr_program.h"

namespace tavix {

class FileColumnBinder : public ExprBinder {
 public:
  FileColumnBinder(const ColumnIndexMap& map, std::string_view table_alias) noexcept
      : map_(map), alias_(table_alias) {}

  Error bindColumn(const SyntaxTree& tree, NodeId id, uint64_t& slot) override;
  Error bindWrittenName(const SyntaxTree& tree, NodeId id, bool& bound, uint64_t& slot) override;
  // "*", or "t.*" with t the table's alias: every column.
  Error expandStar(const SyntaxTree& tree, NodeId id, std::vector<uint64_t>& slots) override;

  // The column a name node finds, or nothing.
  std::optional<size_t> findName(const SyntaxTree& tree, NodeId id) const;

 private:
  const ColumnIndexMap& map_;
  std::string_view alias_;
};

// The text an expression is written as, its leading qualifier dropped when
// that qualifier is `alias` (any case), blanks at either end trimmed. The
// text `bindWrittenName` looks up.
std::string_view writtenNameOf(const SyntaxTree& tree, NodeId id, std::string_view alias) noexcept;

}  // namespace tavix
