/*
 * Turns one aggregate call's text into an AggregateCall; any text that fails a check yields a
 * default AggregateCall with `present` false.
 */
#include "exec/aggregate/aggregate_call.h"

#include "common/text.h"
#include "sql/keyword_scan.h"
#include "sql/value_text.h"

namespace tavix {

AggregateCall parseAggregateCall(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  const std::string_view t = trim(text);
  const size_t open = t.find('(');
  if (open == npos || t.back() != ')' || t.size() - 1 <= open) return AggregateCall{};
  AggregateCall call;
  const AggregateName* name = findAggregateName(trim(t.substr(0, open)));
  if (name == nullptr) return AggregateCall{};
  call.kind = name->kind;
  // The argument is everything between the first '(' and the final ')': "sum( a )" gives the
  // column text "a".
  std::string_view column = trim(t.substr(open + 1, t.size() - open - 2));

  // Only count can become count_distinct: "count(DISTINCT x)" gives count_distinct over "x".
  const size_t distinct_end = call.kind == AggregateKind::count
                                  ? sql_scan::matchKeyword(column, 0, "distinct ")
                                  : npos;
  if (distinct_end != npos) {
    call.kind = AggregateKind::count_distinct;
    column = trim(column.substr(distinct_end));
  } else if (call.kind == AggregateKind::group_concat) {
    // The split is at the first comma, so a group_concat column text cannot itself hold one.
    const size_t comma = column.find(',');
    if (comma == npos) {
      call.separator.emplace(",");
    } else {
      // Nothing (the empty separator), one single-quoted text or one word:
      // anything more (`'|' junk`, `'a', 'b'`) would be joined in as part of
      // the separator.
      std::string_view separator;
      if (!readTextOrWord(column.substr(comma + 1), separator)) return AggregateCall{};
      call.separator.emplace(separator);
      column = trim(column.substr(0, comma));
    }
  }
  // "*" leaves `column` absent, while an empty argument sets it to the empty text.
  if (column != "*") call.column.emplace(column);
  call.text.assign(t);
  call.present = true;
  return call;
}

}  // namespace tavix
