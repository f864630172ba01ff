// The one-value rule: how a value written right of an operator, or as a
// literal argument, is read.
//
// A value is one quoted text or one bare word, never more. A quoted text
// opens with a single or a double quote and ends at the next such quote;
// nothing inside is unescaped, and two quotes in a row stay in the text as
// two quotes ('it''s' is the text it''s). Whatever follows the closing quote
// is a further word ('pen' junk, 'a', 'b', 'O'Brien'): the clause and
// keyword search pairs quotes the same way, so a text read past its closing
// quote would have hidden the words after it. A bare word holds no
// whitespace except inside parentheses (count(DISTINCT x) is one word), its
// parentheses are balanced, and it does not begin with "=", "<" or ">"
// (a == 5 is a typo, not the text "= 5").
//
// So a typo, a dangling keyword or a second word after a value (`price > 10
// AND`, `price > 5 LIMT 2`, `sold >= DATE '2024-01-01'`) is refused instead
// of being read into the value.
//
// Pure functions over views into the caller's text; any thread may call
// them.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tavix {

// One value as written: `text` without its quotes when `quoted`, else the
// bare word. A view into the text read.
struct ValueText {
  std::string_view text;
  bool quoted = false;
};

// Whether `s` is exactly one quoted text by the rule above.
bool isOneQuotedText(std::string_view s) noexcept;

// Whether `s` is exactly one bare word by the rule above.
bool isOneBareWord(std::string_view s) noexcept;

// Reads `written` (trimmed here) as one single-quoted text, its quotes
// removed, or as one word without blanks taken as written, the empty text
// included: the form of a strftime format and of a group_concat separator.
// False for anything more ('%Y' junk, 'a', 'b').
bool readTextOrWord(std::string_view written, std::string_view& out) noexcept;

// Whether a bare word may hold parentheses, which make it a call. Only a
// HAVING value may (`HAVING sum(x) > avg(x)`): the HAVING compiler refuses
// a second aggregate by its own name. Anywhere else a call in a value
// (`sold > NOW()`, `name = upper(x)`) is a function the dialect does not
// evaluate there, and would otherwise be compared as its text.
enum class BareCalls : uint8_t { refused, kept };

// Reads `written` (trimmed here) as one value. Returns
// UnterminatedQuotedValue when it opens a quote that its last byte does not
// close, InvalidExpression when it is empty, more than one value, or a bare
// word holding parentheses unless `calls` keeps them.
[[nodiscard]] Error readOneValue(std::string_view written, ValueText& out,
                                 BareCalls calls = BareCalls::refused) noexcept;

}  // namespace tavix
