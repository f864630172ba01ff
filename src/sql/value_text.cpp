#include "sql/value_text.h"

#include "common/text.h"

namespace tavix {

namespace {

constexpr size_t npos = std::string_view::npos;

// How a text that opens with a quote reads.
enum class QuotedForm { one_text, unterminated, more_words };

// `s` opens with a quote byte q. The text closes at the next q, unless a
// second q follows right after it: two quotes in a row stay in the text, as
// two quotes. Anything else after the closing quote is a further word.
QuotedForm readQuoted(std::string_view s) noexcept {
  const char q = s.front();
  size_t open = 0;
  for (;;) {
    const size_t close = s.find(q, open + 1);
    if (close == npos) return QuotedForm::unterminated;
    if (close + 1 == s.size()) return QuotedForm::one_text;
    if (s[close + 1] != q) return QuotedForm::more_words;
    open = close + 1;
  }
}

}  // namespace

bool isOneQuotedText(std::string_view s) noexcept {
  if (s.size() < 2 || (s.front() != '\'' && s.front() != '"')) return false;
  return readQuoted(s) == QuotedForm::one_text;
}

bool isOneBareWord(std::string_view s) noexcept {
  if (s.empty() || s.front() == '=' || s.front() == '<' || s.front() == '>') return false;
  if (s.front() == '\'' || s.front() == '"') return false;
  size_t depth = 0;
  for (const char c : s) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return false;
      --depth;
    } else if (depth == 0 && isSpace(c)) {
      return false;
    }
  }
  return depth == 0;
}

bool readTextOrWord(std::string_view written, std::string_view& out) noexcept {
  const std::string_view s = trim(written);
  if (!s.empty() && s.front() == '\'') {
    if (readQuoted(s) != QuotedForm::one_text) return false;
    out = s.substr(1, s.size() - 2);
    return true;
  }
  for (const char c : s)
    if (isSpace(c)) return false;
  out = s;
  return true;
}

Error readOneValue(std::string_view written, ValueText& out, BareCalls calls) noexcept {
  const std::string_view v = trim(written);
  if (!v.empty() && (v.front() == '\'' || v.front() == '"')) {
    switch (readQuoted(v)) {
      case QuotedForm::unterminated: return Error::UnterminatedQuotedValue;
      case QuotedForm::more_words: return Error::InvalidExpression;
      case QuotedForm::one_text: break;
    }
    out = ValueText{v.substr(1, v.size() - 2), true};
    return Error::ok;
  }
  if (!isOneBareWord(v)) return Error::InvalidExpression;
  if (calls == BareCalls::refused && v.find('(') != std::string_view::npos)
    return Error::InvalidExpression;
  out = ValueText{v, false};
  return Error::ok;
}

}  // namespace tavix
