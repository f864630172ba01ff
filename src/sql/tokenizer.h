// The tokenizer: the one reader of a statement's bytes.
//
// `tokenizeStatement` cuts a statement into tokens once; the grammar
// (parser.h) reads only the tokens, and every later step reads the records
// the grammar builds. So one rule says what a quote, a word or a number is:
//
//  - whitespace (bytes 9 to 13 and 32) separates tokens and is no token; a
//    token records whether whitespace stands right before it;
//  - a word is a run of ASCII letters, digits, '_', '$' and bytes 0x80 and
//    above (UTF-8 letters such as "é" or "€") that starts with anything but
//    a digit; its bytes are kept as written (keywords match in any case);
//  - a number starts with a digit, or with '.' and a digit where no word,
//    number, name or ')' is glued before it ("b.2024" is a qualifier, a dot
//    and a number): it runs over letters, digits, '_' and '.', and over a
//    sign right after the "e" of an exponent; when the run is no number by
//    the number rule (common/number_rule.h) it is a word that starts with a
//    digit ("1st", "10AND");
//  - a text is single-quoted: it runs to the next single quote, and two
//    quotes in a row inside it stand for one quote ('it''s' is "it's");
//  - a name is double-quoted by the same rule ("order id", "a ""b""");
//  - a comment runs from "--" to the end of the line, or from "/*" to the
//    next "*/" (or the end);
//  - the punctuation: ( ) , . ; * + - / % = == != <> < <= > >= || and ':';
//    any other byte (a lone '!' or '|', '#', a control byte) is a token of
//    its own kind, `other`, which no production takes;
//  - a quote that is never closed makes one `unterminated` token of the
//    rest of the statement.
//
// Tokens view the statement by offset; the statement must outlive them.
// Texts and names hold their bytes without their quotes; `unescapeToken`
// gives the text with each doubled quote written once. Pure functions; any
// thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavix {

enum class TokenKind : uint8_t {
  end = 0,        // the end of the statement (one, last)
  word,           // an identifier or a keyword, as written
  number,         // a number by the number rule
  text,           // '...'
  name,           // "..."
  unterminated,   // a quote never closed, to the end of the statement
  comment,        // -- ... or /* ... */
  lparen,         // (
  rparen,         // )
  comma,          // ,
  dot,            // .
  semicolon,      // ;
  star,           // *
  plus,           // +
  minus,          // -
  slash,          // /
  percent,        // %
  eq,             // =
  double_eq,      // ==
  ne,             // != or <>
  lt,             // <
  le,             // <=
  gt,             // >
  ge,             // >=
  concat,         // ||
  colon,          // :
  other,          // any other byte
};

struct Token {
  uint32_t start = 0;   // offset of the first byte in the statement
  uint32_t length = 0;  // bytes, quotes included
  TokenKind kind = TokenKind::end;
  bool space_before = false;  // whitespace (or the statement's start) right before it
  bool escaped = false;       // a text or name holding a doubled quote
};

// The longest statement the tokenizer takes: offsets are 32-bit.
inline constexpr size_t kMaxStatementBytes = UINT32_MAX - 1;

// Cuts `sql` into `out` (cleared first), ending with one `end` token.
// Returns InvalidQuery for a statement longer than kMaxStatementBytes, or
// OutOfMemory.
[[nodiscard]] Error tokenizeStatement(std::string_view sql, std::vector<Token>& out);

// The bytes of a token as written, quotes included.
inline std::string_view tokenBytes(std::string_view sql, const Token& t) noexcept {
  return sql.substr(t.start, t.length);
}

// The bytes between the quotes of a text or name token (a doubled quote
// still doubled); a token's bytes for any other kind.
std::string_view tokenInner(std::string_view sql, const Token& t) noexcept;

// The inner text of a text or name token with each doubled quote written
// once. May throw std::bad_alloc.
std::string unescapeToken(std::string_view sql, const Token& t);

// Whether a token of this kind may be part of a bare table path
// (`data/items.csv`, `/abs/path.csv`): anything glued that is no comma,
// semicolon, parenthesis, quoted token, comment or end.
bool isBarePathToken(TokenKind k) noexcept;

// Whether a word token is `keyword` (ASCII, lower case) in any case.
bool wordIs(std::string_view sql, const Token& t, std::string_view keyword) noexcept;

}  // namespace tavix
