// The scalar functions of the dialect: how a call of the tree is read (its
// name, which arguments are values and which are literals fixed for the
// statement) and what it gives for one row's argument texts.
//
// Every function takes texts and gives a text, so a number an argument
// holds is read by the rule each function states (most by the number rule,
// no blanks: common/number_rule.h) and a number a function makes is written
// as the functions write numbers (integral results up to 10^15 without a
// point, others with the fewest digits that read back to them).
//
// `describeCall` runs once per call when a statement is compiled;
// `applyFunction` once per row, on any thread: it allocates nothing but
// the texts it must build, through the `TextBuilder` of the evaluation.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/allocator.h"
#include "common/error.h"
#include "engine/expr/dates.h"
#include "sql/syntax_tree.h"

namespace tavix {

// The blocks of one evaluation: each text checked against the evaluation's
// bound before it is asked for (FileTooBig), and the first failure kept. A
// helper that gets no block returns the empty text; the evaluation then
// reports `error`, never that text.
struct TextBuilder {
  const Allocator& allocator;
  uint64_t max_bytes;
  Error error = Error::ok;

  void fail(Error e) noexcept {
    if (error == Error::ok) error = e;
  }
  // A block of n bytes (n > 0), or null with the failure noted.
  char* bytes(uint64_t n) noexcept;
  // `text` copied into a block; an empty text needs none.
  std::string_view keep(std::string_view text) noexcept;
  // Two texts joined in one block.
  std::string_view join(std::string_view a, std::string_view b) noexcept;
};

enum class Fn : uint8_t {
  upper,
  lower,
  trim,
  reverse,
  length,
  substr,
  lpad,
  rpad,
  abs,
  sign,
  ceil,
  floor,
  mod,
  round,
  coalesce,
  cast_int,
  cast_float,
  cast_text,
  datediff,
  dateadd,
  extract,
  strftime,
  replace,
  split_part,
  greatest,
  least,
  concat,
  is_null,
  is_not_null,
};

// The most value arguments a call takes: concat, greatest and least take
// 8, coalesce 9 of which 8 may be no literal.
inline constexpr uint32_t kMaxFnArgs = 9;

// One call as compiled: the function, its literal arguments and where its
// value arguments' registers are (`args`, `arg_count`, filled by the
// expression compiler).
struct FnCall {
  Fn fn = Fn::upper;
  int32_t start = 0;      // substr: 1-based byte position; 0 and negatives allowed
  int32_t length = 0;     // substr, when has_length; a negative length takes the bytes before start
  bool has_length = false;
  uint64_t width = 0;      // lpad, rpad
  std::string_view pad = " ";
  double modulus = 0;      // mod
  uint8_t digits = 0;      // round
  DateUnit unit = DateUnit::day;  // datediff, dateadd, extract
  int32_t amount = 0;      // dateadd
  std::string_view format;  // strftime
  std::string_view from;    // replace: never empty
  std::string_view to;
  std::string_view delimiter;  // split_part: never empty
  uint64_t part = 1;           // split_part: 1-based
  // coalesce: each argument that is a literal (bit i); the call gives the
  // first argument that is not blank, else its last one when that is a
  // literal, else the empty text.
  uint32_t literal_args = 0;
  uint32_t args = 0;       // first register index of the value arguments
  uint32_t arg_count = 0;  // value arguments
};

// Reads a call, CAST, EXTRACT or IS [NOT] NULL node: sets `call` and lists
// in `values` the argument nodes whose values the call reads, in order.
// Returns ColumnNotFound for a name that calls no function or a call whose
// arguments do not fit it (a literal where one must stand, an argument too
// many or too few, an unknown CAST type); InvalidExpression for an unknown
// date unit or part; TooManyArgs for more than 8 arguments to concat,
// greatest or least, or more than 9 (8 that are no literal) to coalesce.
// May throw std::bad_alloc.
[[nodiscard]] Error describeCall(const SyntaxTree& tree, NodeId id, FnCall& call,
                                 std::vector<NodeId>& values);


// The value of `call` on its argument texts. Texts built come from `build`.
std::string_view applyFunction(const FnCall& call, const std::string_view* args,
                               TextBuilder& build) noexcept;

// The date part a word names for EXTRACT and the functions year() ...
// second(): second, minute, hour, day, week, month, year in any case;
// DateUnit::unlisted for any other word.
DateUnit datePartOf(std::string_view word) noexcept;

}  // namespace tavix
