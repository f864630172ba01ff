// Aggregate calls: the text `name(argument)` of one aggregate in a select
// item (after its alias and any ROUND(..., n) wrapper are taken off), or in
// a HAVING condition.
//
// `parseAggregateCall` decides whether a text is such a call and which kind
// it names, which column text it aggregates and, for group_concat, which
// separator joins the values. It resolves nothing against a header: turning
// the column text into a column index is the caller's work. A text that is
// not a call is a normal outcome (`present` false), never an error.
//
// Pure and reentrant; the result owns its texts (std::string), so the parsed
// text need not outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/aggregate_names.h"

namespace tavix {

struct AggregateCall {
  // The argument's column text as written, not yet resolved; absent when the
  // argument is exactly "*", present and empty when the argument is empty.
  std::optional<std::string> column;
  // The whole call trimmed, in its written case: the label of an unaliased
  // aggregate without a ROUND wrapper.
  std::string text;
  // group_concat only: the text placed between values (possibly empty).
  std::optional<std::string> separator;
  AggregateKind kind = AggregateKind::count;
  bool present = false;  // false: the text is no aggregate call, every field is empty
};

// Parses `text` as an aggregate call: trimmed, a name before the first '(',
// the text up to a final ')' as the argument (parentheses inside are not
// matched), the name one of kAggregateNames (sql/aggregate_names.h) in any
// case, which gives the kind. count with an argument starting with the word
// "distinct" (any case) and whitespace is count_distinct over the rest; a
// group_concat (or string_agg) splits its argument at its first ',' into
// column and separator (one pair of single quotes around the separator
// removed; "," without a second argument).
// Any other text gives `present` false. May throw std::bad_alloc.
AggregateCall parseAggregateCall(std::string_view text);

}  // namespace tavix
