// GROUP BY keys: their compile from the statement's tree against the
// input's columns, and the key part one key gives for one record.
//
// A key is one of:
//   column      a column of the record                 the field
//   strftime    strftime('<format>', <column>)         the field formatted as a date
//   substr      substr(<column>, <start>[, <len>])     a byte range of the field
//   round       round(<column>[, <digits>])            the field rounded as a number
//   expression  any other expression of the record     its value's text
// The three named forms over a plain column keep their own rules (a round
// key trims its field and writes at most 6 decimals); any other expression
// is computed as a select item would be. A GROUP BY item may also be a
// 1-based position in the select list or the alias of a select item; both
// lend the item's expression.
//
// The key list is compiled once per statement on the executor's thread,
// before any record is read, and is read-only afterwards: any number of
// worker threads may then compute key parts from it at once, each with its
// own scratch memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/expr/expr_program.h"
#include "engine/expr/number_text.h"
#include "sql/parsed_query.h"

namespace tavix {

enum class GroupKeyKind : uint8_t { column = 0, strftime = 1, substr = 2, round = 3, expression = 4 };

// One compiled GROUP BY item.
struct GroupKeySpec {
  uint64_t column = 0;    // the input column the key reads (not for an expression)
  std::string format;     // strftime: the format
  StrftimeRun run;        // strftime: the run of an ISO date its text is, if any
  uint64_t start = 0;     // substr: 0-based byte offset (written start - 1; 0 stays 0)
  uint64_t length = 0;    // substr: byte count when has_length
  bool has_length = false;
  uint8_t digits = 0;  // round: decimals when has_digits
  bool has_digits = false;
  const ExprProgram* program = nullptr;  // expression
  GroupKeyKind kind = GroupKeyKind::column;
};

// The compiled keys of a statement and the programs its expression keys
// run; `nodes` the expression each key stands for (a position or an alias
// resolved), `columns` the input column of each plain column key
// (UINT64_MAX for any other).
struct GroupKeys {
  std::vector<GroupKeySpec> specs;
  std::vector<NodeId> nodes;
  std::vector<uint64_t> columns;
  std::deque<ExprProgram> programs;
};

// Compiles `query.group_keys` against `binder` (the input's columns), one
// key per item in order: a position 1..n lends the expression of select
// item n (not under SELECT *); a name that is no column but a select
// item's alias (ASCII case aside) lends that item's expression; then the
// strftime, substr and round forms over a column, a column, or any other
// expression. Returns InvalidQuery for a strftime, substr or round call
// whose arguments fit no form, else the compiler's errors (ColumnNotFound,
// ...). May throw std::bad_alloc.
[[nodiscard]] Error compileGroupKeys(const ParsedQuery& query, ExprBinder& binder,
                                     GroupKeys& out);

// Bytes of scratch buffer that `computeKeyPart` needs for every key of
// `keys`: a strftime key writes its whole text, a round key and an
// arithmetic expression key a number text.
size_t keyPartScratchBytes(const std::vector<GroupKeySpec>& keys) noexcept;

// Whether some key is an expression that `evalKeyPart` computes: any
// expression but arithmetic over columns and constants
// (ExprProgram::arithmetic), which `computeKeyPart` computes.
bool hasExpressionKeys(const std::vector<GroupKeySpec>& keys) noexcept;

// The key part of one record of `field_count` fields for a key of any kind
// but an expression that is not arithmetic: the empty text when the record
// has no field at the key's column; the field (column); a byte range of it
// (substr); a text written into `scratch`, which must hold
// `keyPartScratchBytes` bytes and is reused by the next call (strftime,
// round); an arithmetic expression's value's text (evalArithmeticText,
// a number written into `scratch`). The result views the record, the
// statement or the scratch buffer. Allocates nothing; never fails.
FieldSlice computeKeyPart(const GroupKeySpec& key, const FieldSlice* fields, size_t field_count,
                          char* scratch) noexcept;

// The key part of an expression key: its value's text, from `arena` (not
// reset here). Returns FileTooBig or OutOfMemory.
[[nodiscard]] Error evalKeyPart(const GroupKeySpec& key, const FieldSlice* fields,
                                size_t field_count, ArenaAllocator& arena,
                                FieldSlice& out) noexcept;

// One past the highest column the keys read.
uint64_t keyFieldSpan(const std::vector<GroupKeySpec>& keys) noexcept;

}  // namespace tavix
