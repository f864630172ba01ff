#include "sql/value_text.h"

#include "common/text.h"

namespace tavix {

namespace {

constexpr size_t npos = std::string_view::npos;

bool endsAWord(char c) noexcept { return isSpace(c) || c == ','; }

// How a text that opens with a quote reads.
enum class QuotedForm { one_text, unterminated, more_words };

// `s` opens with a quote byte q. Each quoted stretch closes at the next q;
// what stands between a closing quote and the next opening one lies outside
// the quotes and must hold no blank or comma, and the text must end with a
// closing q.
QuotedForm readQuoted(std::string_view s) noexcept {
  const char q = s.front();
  size_t open = 0;
  for (;;) {
    const size_t close = s.find(q, open + 1);
    if (close == npos) return QuotedForm::unterminated;
    if (close + 1 == s.size()) return QuotedForm::one_text;
    const size_t next = s.find(q, close + 1);
    const size_t outside_end = next == npos ? s.size() : next;
    for (size_t i = close + 1; i < outside_end; ++i)
      if (endsAWord(s[i])) return QuotedForm::more_words;
    if (next == npos) return QuotedForm::unterminated;
    if (next + 1 == s.size()) return QuotedForm::one_text;  // 'O'Brien', 'a''
    open = next;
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

Error readOneValue(std::string_view written, ValueText& out) noexcept {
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
  out = ValueText{v, false};
  return Error::ok;
}

}  // namespace tavix
