/*
 * Splits one statement into tokens in a single left-to-right pass. Each byte's class, looked up in
 * a table built at compile time, chooses what is read: a word, a number, a quoted text or name, a
 * comment, or punctuation. Every token records its start, length and kind, and whether whitespace
 * came before it. A successful pass ends the list with an end token placed at the statement's
 * size. tokenInner, unescapeToken and wordIs read tokens back out of that same statement text.
 */
#include "sql/tokenizer.h"

#include <new>

#include "common/number_rule.h"
#include "common/text.h"

namespace tavix {

namespace {

// What a byte can start or continue, one table for the tokenizer's one
// switch.
enum ByteClass : uint8_t {
  kOther = 0,
  kSpace,
  // Bytes of 0x80 and above count as letters, so the bytes of a multi-byte UTF-8 character stay
  // inside one word.
  kLetter,  // a word's first byte: letters, '_', '$', bytes >= 0x80
  kDigit,
  kPunct,   // ( ) , . ; * + - / % = ! < > | ' " :
};

struct ByteTable {
  ByteClass cls[256];
  // cls() value-initialises the whole array to kOther before the loop fills it in, as a constexpr
  // constructor requires.
  constexpr ByteTable() : cls() {
    for (int c = 0; c < 256; ++c) {
      ByteClass k = kOther;
      // '\t' through '\r' covers tab, newline, vertical tab, form feed and carriage return.
      if (c == ' ' || (c >= '\t' && c <= '\r')) k = kSpace;
      else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80)
        k = kLetter;
      else if (c >= '0' && c <= '9') k = kDigit;
      else {
        switch (c) {
          case '(': case ')': case ',': case '.': case ';': case '*': case '+': case '-':
          case '/': case '%': case '=': case '!': case '<': case '>': case '|': case '\'':
          case '"': case ':':
            k = kPunct;
            break;
          default:
            break;
        }
      }
      cls[c] = k;
    }
  }
};

constexpr ByteTable kBytes;

// The cast to unsigned char makes bytes above 0x7F index entries 128 to 255 rather than a negative
// slot.
ByteClass classOf(char c) noexcept { return kBytes.cls[static_cast<unsigned char>(c)]; }

// Digits continue a word but never start one, so "col1" is a single word and "1col" goes down the
// number path.
bool continuesWord(char c) noexcept {
  const ByteClass k = classOf(c);
  return k == kLetter || k == kDigit;
}

// The end of a quoted token that opens at `at` with `quote`: just after the
// closing quote, two quotes in a row standing for one; npos when the quote
// is never closed. Sets `escaped` when a doubled quote was met.
size_t quotedEnd(std::string_view s, size_t at, char quote, bool& escaped) noexcept {
  size_t i = at + 1;
  for (;;) {
    const size_t close = s.find(quote, i);
    if (close == std::string_view::npos) return std::string_view::npos;
    // A doubled quote does not close the token. For 'it''s' the quote at index 3 is followed by
    // another quote, so the search resumes at 5 and closes at 6, returning 7 with escaped set.
    if (close + 1 < s.size() && s[close + 1] == quote) {
      escaped = true;
      i = close + 2;
      continue;
    }
    return close + 1;
  }
}

// The end of the number run that starts at `at`: letters, digits, '_' and
// '.', and a sign right after the exponent letter of a decimal mantissa.
size_t numberRunEnd(std::string_view s, size_t at) noexcept {
  size_t i = at;
  // Hex is checked first because a hex mantissa takes 'p' as its exponent letter; 'e' is one of
  // its digits.
  const bool hex = s.size() - at >= 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X');
  while (i < s.size()) {
    const char c = s[i];
    if (continuesWord(c) || c == '.') {
      ++i;
      continue;
    }
    // In "1e-5" the '-' follows 'e' and comes before a digit, so it joins the number. In "1-5" it
    // follows '1' and ends the run.
    if ((c == '+' || c == '-') && i > at) {
      const char e = s[i - 1];
      const bool exponent = hex ? (e == 'p' || e == 'P') : (e == 'e' || e == 'E');
      // A sign needs a digit after it, so in "1e-x" the run stops before the '-'.
      if (exponent && i + 1 < s.size() && isDigit(s[i + 1])) {
        ++i;
        continue;
      }
    }
    break;
  }
  return i;
}

// Whether a '.' at this point would be glued to the token before it as a
// qualifier's dot, rather than start a number such as ".5".
bool dotFollowsOperand(const std::vector<Token>& out, size_t at) noexcept {
  if (out.empty()) return false;
  const Token& prev = out.back();
  // Only a dot touching the previous token is glued to it. "x.1" gives a dot and then the number
  // 1, while "x .5" reads ".5" as a number.
  if (prev.start + prev.length != at) return false;
  return prev.kind == TokenKind::word || prev.kind == TokenKind::number ||
         prev.kind == TokenKind::name || prev.kind == TokenKind::rparen;
}

struct Punct {
  TokenKind kind;
  uint32_t length;
};

Punct readPunct(std::string_view s, size_t i) noexcept {
  const char c = s[i];
  const char next = i + 1 < s.size() ? s[i + 1] : '\0';
  switch (c) {
    case '(': return {TokenKind::lparen, 1};
    case ')': return {TokenKind::rparen, 1};
    case ',': return {TokenKind::comma, 1};
    case '.': return {TokenKind::dot, 1};
    case ';': return {TokenKind::semicolon, 1};
    case '*': return {TokenKind::star, 1};
    case '+': return {TokenKind::plus, 1};
    case '-': return {TokenKind::minus, 1};
    case '/': return {TokenKind::slash, 1};
    case '%': return {TokenKind::percent, 1};
    case ':': return {TokenKind::colon, 1};
    case '=': return next == '=' ? Punct{TokenKind::double_eq, 2} : Punct{TokenKind::eq, 1};
    case '!': return next == '=' ? Punct{TokenKind::ne, 2} : Punct{TokenKind::other, 1};
    case '<':
      if (next == '=') return {TokenKind::le, 2};
      if (next == '>') return {TokenKind::ne, 2};
      return {TokenKind::lt, 1};
    case '>': return next == '=' ? Punct{TokenKind::ge, 2} : Punct{TokenKind::gt, 1};
    case '|': return next == '|' ? Punct{TokenKind::concat, 2} : Punct{TokenKind::other, 1};
    default: return {TokenKind::other, 1};
  }
}

}  // namespace

Error tokenizeStatement(std::string_view s, std::vector<Token>& out) {
  // The list is cleared first, so a refusal leaves it empty.
  out.clear();
  if (s.size() > kMaxStatementBytes) return Error::InvalidQuery;
  try {
    size_t i = 0;
    // Starting true marks the first token as preceded by whitespace.
    bool space = true;
    while (i < s.size()) {
      const char c = s[i];
      const ByteClass cls = classOf(c);
      if (cls == kSpace) {
        space = true;
        ++i;
        continue;
      }
      Token t;
      t.start = static_cast<uint32_t>(i);
      t.space_before = space;
      space = false;
      size_t end = i + 1;
      if (cls == kLetter) {
        while (end < s.size() && continuesWord(s[end])) ++end;
        t.kind = TokenKind::word;
      } else if (cls == kDigit ||
                 (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]) && !dotFollowsOperand(out, i))) {
        end = numberRunEnd(s, i);
        // A run that isNumber rejects, such as "12abc" or "1.2.3", still becomes one token, but as
        // a word.
        t.kind = isNumber(s.substr(i, end - i)) ? TokenKind::number : TokenKind::word;
      } else if (c == '\'' || c == '"') {
        bool escaped = false;
        const size_t close = quotedEnd(s, i, c, escaped);
        // An unclosed quote swallows the rest of the statement into one unterminated token, so
        // nothing after it is tokenized.
        if (close == std::string_view::npos) {
          end = s.size();
          t.kind = TokenKind::unterminated;
        } else {
          end = close;
          t.kind = c == '\'' ? TokenKind::text : TokenKind::name;
          t.escaped = escaped;
        }
      } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
        const size_t line_end = s.find('\n', i);
        end = line_end == std::string_view::npos ? s.size() : line_end;
        t.kind = TokenKind::comment;
      } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        const size_t close = s.find("*/", i + 2);
        end = close == std::string_view::npos ? s.size() : close + 2;
        t.kind = TokenKind::comment;
      } else {
        // Any byte not handled above, kOther bytes included, becomes a punctuation token; unknown
        // bytes give kind other with length 1.
        const Punct p = readPunct(s, i);
        t.kind = p.kind;
        end = i + p.length;
      }
      t.length = static_cast<uint32_t>(end - i);
      out.push_back(t);
      i = end;
    }
    // The end token has length 0 and space_before set.
    Token last;
    last.start = static_cast<uint32_t>(s.size());
    last.kind = TokenKind::end;
    last.space_before = true;
    out.push_back(last);
    return Error::ok;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

std::string_view tokenInner(std::string_view sql, const Token& t) noexcept {
  const std::string_view bytes = tokenBytes(sql, t);
  // The size check keeps the substr in range; texts and names shorter than two bytes come back
  // whole.
  if ((t.kind == TokenKind::text || t.kind == TokenKind::name) && bytes.size() >= 2)
    return bytes.substr(1, bytes.size() - 2);
  return bytes;
}

std::string unescapeToken(std::string_view sql, const Token& t) {
  const std::string_view inner = tokenInner(sql, t);
  // Only tokens marked escaped hold doubled quotes; all others are copied unchanged.
  if (!t.escaped) return std::string(inner);
  const char quote = t.kind == TokenKind::text ? '\'' : '"';
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // Skipping the second quote of each pair turns "it''s" into "it's".
    if (inner[i] == quote) ++i;  // the second of a doubled quote
  }
  return out;
}

bool wordIs(std::string_view sql, const Token& t, std::string_view keyword) noexcept {
  return t.kind == TokenKind::word && equalsIgnoreCase(tokenBytes(sql, t), keyword);
}

// Returns false for kinds that end a bare path, or that quote or group text. Every other kind,
// including dots, slashes, words and other, returns true.
bool isBarePathToken(TokenKind k) noexcept {
  switch (k) {
    case TokenKind::end:
    case TokenKind::comma:
    case TokenKind::semicolon:
    case TokenKind::lparen:
    case TokenKind::rparen:
    case TokenKind::text:
    case TokenKind::name:
    case TokenKind::unterminated:
    case TokenKind::comment:
      return false;
    default:
      return true;
  }
}

}  // namespace tavix
