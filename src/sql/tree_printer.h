// The statement's records printed back as canonical text, and the
// equality of two statements' records.
//
// `printStatement` writes a parsed statement as one canonical text:
// keywords in upper case, every name, number and text as the statement
// wrote it (a text or name quoted again, its quotes doubled), every nested
// operation, condition and alias spelt out (`AS "alias"`), so that reading
// the text back gives the same records (`sameStatement`). Tests use both to
// show that the grammar reads every token of a statement and nothing else.
// `printExpression` writes one expression alone the same way; its text is
// also a name by which two expressions that mean the same compare equal
// when lower-cased (`expressionKey`).
//
// Pure functions over finished records; any thread may call them. May throw
// std::bad_alloc.
#pragma once

#include <string>

#include "sql/parsed_query.h"

namespace tavix {

std::string printStatement(const ParsedQuery& query);

std::string printExpression(const SyntaxTree& tree, NodeId id);

// A text by which two expressions that mean the same compare equal: the
// canonical text with every name, qualifier and function name lower-cased
// and names written without quotes, a DATE_PART written as the STRFTIME it
// is read as, and the qualifier `dropped` (lower case; a single table's
// alias) left out. Literals keep their bytes.
std::string expressionKey(const SyntaxTree& tree, NodeId id, std::string_view dropped = {});

// Whether two parsed statements hold the same records: the same select
// items and aliases, tables, joins, conditions, keys, directions and
// window. Spans and spelling (blanks, keyword case, a sign "+") do not
// count.
bool sameStatement(const ParsedQuery& a, const ParsedQuery& b);

// Whether two expressions of two trees are the same expression.
bool sameExpression(const SyntaxTree& ta, NodeId a, const SyntaxTree& tb, NodeId b);

}  // namespace tavix
