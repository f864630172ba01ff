// What every reading of a statement must keep, whatever its bytes; shared
// by the unit tests and the fuzz targets, so a fuzzer's finding and a
// unit test's case are judged by one rule. Each check returns an empty
// text when the property holds, else what broke.
//
//  - tokenizerBreach: the tokenizer's contract over any bytes. The tokens
//    are in order and do not overlap; the bytes between them are
//    whitespace (9 to 13 and 32) and no token starts with one, so every
//    other byte is covered exactly once; only texts, names, unterminated
//    quotes and comments hold whitespace; one `end` token closes the list,
//    at the statement's end. A token's `space_before` says whether
//    whitespace or the statement's start stands right before it (the
//    `end` token is left out: the tokenizer marks it apart always, and the
//    grammar never asks). A text or name starts and ends with its quote,
//    holds no lone quote inside, is `escaped` exactly when it holds a
//    doubled one, and `unescapeToken` gives its inner bytes with each
//    doubled quote once; an unterminated token is a quote never closed,
//    running to the statement's end. Every other token holds what its
//    kind says (a word its word bytes, a number a number by the number
//    rule, a mark its spelling, a comment its marks) and runs as far as
//    its kind runs ("<=" is no "<" before a "=").
//  - roundTripBreach: the canonical text of an accepted statement
//    (printStatement) reads back to the same records (sameStatement) and
//    prints to the same text.
//  - unreadToken: every word (ASCII case aside), number, text and name of
//    an accepted statement shows in its canonical text, so a token the
//    grammar took and then dropped is found. See unreadToken below for
//    the tokens read as spelling only.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/number_rule.h"
#include "common/text.h"
#include "sql/parser.h"
#include "sql/tokenizer.h"
#include "sql/tree_printer.h"

namespace tavix::test {

inline bool isStatementSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The statement's bytes around `at`, for a message.
inline std::string tokenAt(std::string_view sql, const Token& t) {
  return "`" + std::string(tokenBytes(sql, t).substr(0, 60)) + "` at byte " +
         std::to_string(t.start);
}

namespace detail {

inline bool isWordByte(char c) noexcept {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
         u == '$' || u >= 0x80;
}

// Whether a word, number, comment, mark or other byte holds what its kind
// says, and runs as far as its kind runs: empty when it does.
inline std::string kindBreach(std::string_view sql, const Token& t) {
  const std::string_view bytes = tokenBytes(sql, t);
  const size_t after = size_t{t.start} + t.length;
  const char next = after < sql.size() ? sql[after] : ' ';
  switch (t.kind) {
    case TokenKind::word:
      if (isDigit(bytes[0]) || bytes[0] == '.') {
        // A number run that is no number ("1st", "15.03.2024").
        if (isNumber(bytes)) return "a word that is a number";
        for (char c : bytes)
          if (!isWordByte(c) && c != '.' && c != '+' && c != '-') return "a byte no word holds";
        return {};
      }
      for (char c : bytes)
        if (!isWordByte(c)) return "a byte no word holds";
      if (isWordByte(next)) return "a word cut short";
      return {};
    case TokenKind::number:
      if (!isNumber(bytes)) return "a number that is none";
      if (isWordByte(next) || next == '.') return "a number cut short";
      return {};
    case TokenKind::comment:
      if (bytes.substr(0, 2) == "--") {
        if (bytes.find('\n') != std::string_view::npos || (after < sql.size() && next != '\n'))
          return "a line comment that does not end at its line's end";
        return {};
      }
      if (bytes.substr(0, 2) == "/*") {
        const size_t close = bytes.find("*/", 2);
        const bool closed = close != std::string_view::npos && close + 2 == bytes.size();
        if (!closed && (close != std::string_view::npos || after != sql.size()))
          return "a block comment that does not end at its first */ or the statement's end";
        return {};
      }
      return "a comment that opens with no comment mark";
    case TokenKind::other: {
      if (bytes.size() != 1) return "an unknown byte token of several bytes";
      const char c = bytes[0];
      if (isWordByte(c) || std::string_view("(),.;*+-/%=<>:'\"").find(c) != std::string_view::npos ||
          (c == '!' && next == '=') || (c == '|' && next == '|'))
        return "a known byte taken for an unknown one";
      return {};
    }
    default:
      break;
  }
  struct Mark {
    TokenKind kind;
    std::string_view bytes;
    std::string_view not_next;  // a byte that would have made a longer mark
  };
  static constexpr Mark kMarks[] = {
      {TokenKind::lparen, "(", ""},       {TokenKind::rparen, ")", ""},
      {TokenKind::comma, ",", ""},        {TokenKind::dot, ".", ""},
      {TokenKind::semicolon, ";", ""},    {TokenKind::star, "*", ""},
      {TokenKind::plus, "+", ""},         {TokenKind::minus, "-", "-"},
      {TokenKind::slash, "/", "*"},       {TokenKind::percent, "%", ""},
      {TokenKind::eq, "=", "="},          {TokenKind::double_eq, "==", ""},
      {TokenKind::ne, "!=", ""},          {TokenKind::ne, "<>", ""},
      {TokenKind::lt, "<", "=>"},         {TokenKind::le, "<=", ""},
      {TokenKind::gt, ">", "="},          {TokenKind::ge, ">=", ""},
      {TokenKind::concat, "||", ""},      {TokenKind::colon, ":", ""},
  };
  for (const Mark& m : kMarks) {
    if (m.kind != t.kind || m.bytes != bytes) continue;
    if (after < sql.size() && m.not_next.find(next) != std::string_view::npos)
      return "a mark cut short";
    return {};
  }
  return "bytes that are not their kind's";
}

}  // namespace detail

inline std::string tokenizerBreach(std::string_view sql, const std::vector<Token>& tokens) {
  if (tokens.empty() || tokens.back().kind != TokenKind::end) return "no end token last";
  const Token& last = tokens.back();
  if (last.start != sql.size() || last.length != 0) return "the end token is not at the end";
  size_t covered = 0;  // every byte before it is covered or whitespace
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == TokenKind::end) return "an end token before the last: " + tokenAt(sql, t);
    if (t.start < covered) return "a token overlaps the one before it: " + tokenAt(sql, t);
    if (t.length == 0) return "an empty token at byte " + std::to_string(t.start);
    if (size_t{t.start} + t.length > sql.size()) return "a token runs past the statement";
    for (size_t b = covered; b < t.start; ++b)
      if (!isStatementSpace(sql[b]))
        return "byte " + std::to_string(b) + " is neither whitespace nor in a token";
    if (isStatementSpace(sql[t.start])) return "a token starts with whitespace: " + tokenAt(sql, t);
    const bool space = t.start == 0 || isStatementSpace(sql[t.start - 1]);
    if (t.space_before != space) return "space_before is wrong for " + tokenAt(sql, t);
    const std::string_view bytes = tokenBytes(sql, t);
    const bool may_hold_space = t.kind == TokenKind::text || t.kind == TokenKind::name ||
                                t.kind == TokenKind::unterminated || t.kind == TokenKind::comment;
    if (!may_hold_space)
      for (char c : bytes)
        if (isStatementSpace(c)) return "whitespace inside " + tokenAt(sql, t);
    if (t.kind == TokenKind::text || t.kind == TokenKind::name) {
      const char quote = t.kind == TokenKind::text ? '\'' : '"';
      if (bytes.size() < 2 || bytes.front() != quote || bytes.back() != quote)
        return "a quoted token without its quotes: " + tokenAt(sql, t);
      const std::string_view inner = bytes.substr(1, bytes.size() - 2);
      std::string once;
      bool doubled = false;
      for (size_t k = 0; k < inner.size(); ++k) {
        once.push_back(inner[k]);
        if (inner[k] != quote) continue;
        if (k + 1 >= inner.size() || inner[k + 1] != quote)
          return "a lone quote inside " + tokenAt(sql, t);
        doubled = true;
        ++k;
      }
      if (t.escaped != doubled) return "escaped is wrong for " + tokenAt(sql, t);
      if (tokenInner(sql, t) != inner) return "tokenInner is wrong for " + tokenAt(sql, t);
      if (unescapeToken(sql, t) != once) return "unescapeToken is wrong for " + tokenAt(sql, t);
    } else if (t.kind == TokenKind::unterminated) {
      if (size_t{t.start} + t.length != sql.size())
        return "an unterminated quote ends before the statement: " + tokenAt(sql, t);
      const char quote = bytes.front();
      if (quote != '\'' && quote != '"') return "an unterminated token without a quote: " + tokenAt(sql, t);
      // A closing quote is one that no second quote follows.
      for (size_t k = 1; k < bytes.size(); ++k) {
        if (bytes[k] != quote) continue;
        if (k + 1 >= bytes.size() || bytes[k + 1] != quote)
          return "an unterminated token holds its closing quote: " + tokenAt(sql, t);
        ++k;
      }
    } else {
      std::string kind = detail::kindBreach(sql, t);
      if (!kind.empty()) return kind + ": " + tokenAt(sql, t);
    }
    covered = size_t{t.start} + t.length;
  }
  for (size_t b = covered; b < sql.size(); ++b)
    if (!isStatementSpace(sql[b]))
      return "byte " + std::to_string(b) + " is neither whitespace nor in a token";
  return {};
}

inline std::string roundTripBreach(const ParsedQuery& q) {
  const std::string text = printStatement(q);
  ParsedQuery again;
  const Error e = parseStatementTree(text, again);
  if (e != Error::ok)
    return "its canonical text is refused (" + std::string(errorName(e)) + "): " + text;
  if (!sameStatement(q, again)) return "its canonical text reads to other records: " + text;
  const std::string twice = printStatement(again);
  if (twice != text) return "its canonical text prints as another: " + text + "\n  then: " + twice;
  return {};
}

namespace detail {

// One token (or a bare path, several) the canonical text must show.
struct Atom {
  enum Kind : uint8_t { word, number, quoted, path } kind;
  std::string key;       // words lower-cased, texts and names unquoted
  std::string as_written;  // a LIMIT or OFFSET number as written, when `key` is its value
  size_t first = 0;      // the statement's tokens it stands for: [first, last]
  size_t last = 0;
  bool found = false;
};

inline Atom atomOf(std::string_view sql, const Token& t, size_t index) {
  Atom a{Atom::word, {}, {}, index, index};
  if (t.kind == TokenKind::word) {
    a.key = toLowerCopy(tokenBytes(sql, t));
  } else if (t.kind == TokenKind::number) {
    a.kind = Atom::number;
    a.key = std::string(tokenBytes(sql, t));
  } else {
    a.kind = Atom::quoted;
    a.key = unescapeToken(sql, t);
  }
  return a;
}

inline bool isAtomToken(TokenKind k) noexcept {
  return k == TokenKind::word || k == TokenKind::number || k == TokenKind::text ||
         k == TokenKind::name;
}

// The atoms of a statement read back by the grammar, with the spelling
// left out and the forms the canonical text writes otherwise made alike.
inline std::vector<Atom> statementAtoms(std::string_view sql, const std::vector<Token>& toks) {
  std::vector<Atom> atoms;
  int depth = 0;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind == TokenKind::lparen && i > 0 && wordIs(sql, toks[i - 1], "in") &&
        wordIs(sql, toks[i + 1], "select")) {
      // A sub-query is passed over unread, and refused once the statement
      // is read (SubqueriesNotSupported): none of its tokens is looked for.
      int open = 0;
      size_t j = i;
      for (; j + 1 < toks.size(); ++j) {
        if (toks[j].kind == TokenKind::lparen) ++open;
        if (toks[j].kind == TokenKind::rparen && --open == 0) break;
      }
      i = j;
      continue;
    }
    if (t.kind == TokenKind::lparen) ++depth;
    if (t.kind == TokenKind::rparen && depth > 0) --depth;
    if (!isAtomToken(t.kind)) continue;
    if (t.kind == TokenKind::word) {
      // Spelling only: AS before an alias (CAST's AS is printed, and
      // matched when it is), ASC, INNER before JOIN.
      if (wordIs(sql, t, "as") || wordIs(sql, t, "asc")) continue;
      if (wordIs(sql, t, "inner") && wordIs(sql, toks[i + 1], "join")) continue;
      const bool table = depth == 0 && (wordIs(sql, t, "from") || wordIs(sql, t, "join"));
      if (table && isBarePathToken(toks[i + 1].kind)) {
        // A bare path runs to the first blank, and the canonical text
        // writes it as one quoted text.
        atoms.push_back(atomOf(sql, t, i));
        size_t j = i + 1;
        bool any = false;
        while (isBarePathToken(toks[j].kind) && (j == i + 1 || !toks[j].space_before)) {
          any = any || isAtomToken(toks[j].kind);
          ++j;
        }
        if (any) {
          Atom p{Atom::path, {}, {}, i + 1, j - 1};
          const uint32_t from = toks[i + 1].start;
          p.key = std::string(sql.substr(from, toks[j - 1].start + toks[j - 1].length - from));
          atoms.push_back(std::move(p));
        }
        i = j - 1;
        continue;
      }
      const bool window = depth == 0 && (wordIs(sql, t, "limit") || wordIs(sql, t, "offset"));
      if (window) {
        // A LIMIT or OFFSET value prints as its integer: the sign "+",
        // leading zeros and "_" are spelling.
        atoms.push_back(atomOf(sql, t, i));
        size_t j = i + 1;
        if ((toks[j].kind == TokenKind::plus || toks[j].kind == TokenKind::minus) &&
            toks[j + 1].kind == TokenKind::number && !toks[j + 1].space_before)
          ++j;
        if (toks[j].kind != TokenKind::number) continue;
        const uint32_t from = toks[i + 1].start;
        const std::string_view written =
            sql.substr(from, toks[j].start + toks[j].length - from);
        int32_t value = 0;
        Atom n{Atom::number, std::string(tokenBytes(sql, toks[j])), {}, i + 1, j};
        if (parseInteger(written, value) == Error::ok) {
          n.as_written = std::move(n.key);
          n.key = std::to_string(value);
        }
        atoms.push_back(std::move(n));
        i = j;
        continue;
      }
    }
    atoms.push_back(atomOf(sql, t, i));
  }
  return atoms;
}

}  // namespace detail

// Whether every word, number, text and name of `sql` shows in `canonical`,
// its canonical text: empty when they all do, else the first that does not.
// The tokens are matched as a multiset, each token of the canonical text
// standing for one of the statement, so a token dropped by the grammar or
// the printer is missed even when its like stands elsewhere. Read as
// spelling only, and not looked for:
//  - AS before an alias, ASC, INNER before JOIN;
//  - a sign "+", leading zeros and "_" of a LIMIT or OFFSET value, which
//    prints as its integer;
//  - the tokens inside the parentheses of `IN (SELECT ...)`: the grammar
//    passes a sub-query over and the statement is refused once read
//    (SubqueriesNotSupported);
//  - the quote style of a text or name: an alias is written `AS "alias"`
//    (so a bare alias word is found as a name, ASCII case aside) and a
//    table as '...', so a bare path, its tokens glued up to the first
//    blank, is found as one quoted text (or, for stdin, as the word);
// and punctuation (operators, parentheses, commas, a final ";") is not
// looked for at all.
inline std::string unreadToken(std::string_view sql, std::string_view canonical) {
  using detail::Atom;
  std::vector<Token> toks;
  std::vector<Token> ctoks;
  if (tokenizeStatement(sql, toks) != Error::ok) return "the statement cannot be cut into tokens";
  if (tokenizeStatement(canonical, ctoks) != Error::ok) return "the canonical text cannot be cut";
  std::vector<Atom> want = detail::statementAtoms(sql, toks);
  std::vector<Atom> have;
  for (size_t i = 0; i + 1 < ctoks.size(); ++i)
    if (detail::isAtomToken(ctoks[i].kind)) have.push_back(detail::atomOf(canonical, ctoks[i], i));
  // The canonical text's atoms by kind and key, each taken once.
  std::unordered_map<std::string, std::vector<size_t>> unused;
  const auto slot = [](Atom::Kind k, std::string_view key) {
    std::string s(1, static_cast<char>('0' + k));
    s.append(key);
    return s;
  };
  for (size_t i = have.size(); i-- > 0;) unused[slot(have[i].kind, have[i].key)].push_back(i);
  const auto take = [&](Atom::Kind k, std::string_view key) {
    auto it = unused.find(slot(k, key));
    if (it == unused.end() || it->second.empty()) return false;
    have[it->second.back()].found = true;
    it->second.pop_back();
    return true;
  };
  const auto takeQuoted = [&](std::string_view key, bool any_case) {
    for (Atom& h : have) {
      if (h.found || h.kind != Atom::quoted) continue;
      if (any_case ? !equalsIgnoreCase(h.key, key) : h.key != key) continue;
      // Keep the slot lists in step with the flags.
      auto& list = unused[slot(Atom::quoted, h.key)];
      for (size_t k = 0; k < list.size(); ++k)
        if (&have[list[k]] == &h) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
      h.found = true;
      return true;
    }
    return false;
  };
  // Like for like first, then the forms the canonical text spells apart.
  for (Atom& a : want)
    if (a.kind != Atom::path) a.found = take(a.kind, a.key);
  for (Atom& a : want) {
    if (a.found) continue;
    if (a.kind == Atom::word) {
      a.found = takeQuoted(a.key, true);
    } else if (a.kind == Atom::number && !a.as_written.empty()) {
      // A LIMIT or OFFSET glued into a value ("x = a-OFFSET+02") is a word
      // of the value, and so is the number after it.
      a.found = take(Atom::number, a.as_written);
    } else if (a.kind == Atom::path) {
      a.found = takeQuoted(a.key, false) || take(Atom::word, toLowerCopy(a.key));
      if (!a.found) {
        // No table path after all (a FROM out of its place): its tokens
        // one by one.
        a.found = true;
        for (size_t k = a.first; k <= a.last && a.found; ++k)
          if (detail::isAtomToken(toks[k].kind)) {
            const Atom part = detail::atomOf(sql, toks[k], k);
            a.found = take(part.kind, part.key) ||
                      (part.kind == Atom::word && takeQuoted(part.key, true));
          }
      }
    }
  }
  for (const Atom& a : want) {
    if (a.found) continue;
    const uint32_t from = toks[a.first].start;
    const uint32_t to = toks[a.last].start + toks[a.last].length;
    return "`" + std::string(sql.substr(from, to - from)) + "` (byte " + std::to_string(from) + ")";
  }
  return {};
}

// Faults of the grammar or the printer that the properties find and that
// are not fixed yet. Each entry says what breaks and tells, from the
// records the grammar read, whether an accepted statement whose property
// broke with `breach` shows it. The unit test counts the mutants each
// entry covers and fails once an entry covers none, so a fixed fault
// leaves the list; the fuzz targets pass over what an entry covers. Empty
// when the grammar and the printer keep every property.
struct KnownFault {
  const char* what;
  bool (*shows)(const ParsedQuery& q, std::string_view breach);
};

namespace detail {

}  // namespace detail

inline const std::vector<KnownFault> kKnownFaults = {};

// The known fault an accepted statement's broken property shows, or null.
inline const KnownFault* knownFaultOf(const ParsedQuery& q, std::string_view breach) {
  for (const KnownFault& k : kKnownFaults)
    if (k.shows(q, breach)) return &k;
  return nullptr;
}

// Every property at once, as the fuzz target holds any bytes to them:
// empty when they all hold, or when a statement that breaks one shows a
// known fault; else what broke.
inline std::string statementBreach(std::string_view sql) {
  std::vector<Token> tokens;
  if (tokenizeStatement(sql, tokens) != Error::ok) return "the tokenizer refuses it";
  std::string breach = tokenizerBreach(sql, tokens);
  if (!breach.empty()) return breach;
  ParsedQuery q;
  if (parseStatementTree(sql, q) != Error::ok) return {};
  const std::string canonical = printStatement(q);
  breach = unreadToken(sql, canonical);
  if (!breach.empty()) breach = "the canonical text misses " + breach + "\ncanonical: " + canonical;
  if (breach.empty()) breach = roundTripBreach(q);
  if (!breach.empty() && knownFaultOf(q, breach) != nullptr) return {};
  return breach;
}

}  // namespace tavix::test
