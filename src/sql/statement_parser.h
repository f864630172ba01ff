// The SELECT statement reader: `parseQuery` turns one statement text into a
// `ParsedQuery` (parsed_query.h) by the tokenizer and the grammar
// (parser.h), then refuses what the grammar reads but nothing answers: a
// HAVING with no rows to test, a sub-query.
//
// The caller owns the `ParsedQuery` it receives; it is released with
// `freeParsedQuery` or its destructor. Every function here keeps no state and
// may be called from any thread.
#pragma once

#include <string_view>

#include "common/error.h"
#include "sql/parsed_query.h"

namespace tavix {

// Parses `sql` into `out`. Returns the grammar's errors (parser.h);
// InvalidQuery for a HAVING in a statement with neither GROUP BY, nor an
// aggregate, nor DISTINCT over plain columns of one table;
// SubqueriesNotSupported for `x IN (SELECT ...)`; or OutOfMemory. On
// failure `out` is left unchanged.
[[nodiscard]] Error parseQuery(std::string_view sql, ParsedQuery& out);

// Releases everything `query` holds.
void freeParsedQuery(ParsedQuery& query) noexcept;

}  // namespace tavix
