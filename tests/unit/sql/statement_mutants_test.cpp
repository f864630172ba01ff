// Every word is read: the statements of the case files (tests/cases) and of
// docs/sql.md's examples, and every one-token change of each (a mutant),
// go through the grammar; whatever it accepts must show every word,
// number, text and name of the statement in its canonical text, and that
// text must read back to the same records and print the same. A grammar
// that takes a token and drops it, or a printer that leaves a part of the
// records out, fails here with the statement that shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sql/parser.h"
#include "sql/tokenizer.h"
#include "sql/tree_printer.h"
#include "support/case_text.h"
#include "support/statement_properties.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = TAVIX_SOURCE_DIR;

// ---- the corpus ----

std::vector<std::string> fileLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using test::queryStatement;
using test::readBlockBody;
using test::readExpectedBlock;
using test::replaceAll;

// The statements of one case file, read with the case runner's own readers
// (tests/support/case_text.h): the lines under a `query` header (after its
// `expect` lines) up to the fence, with the fixture placeholders given
// fixed text.
// Returns false, with `error`, for a file that strays from that form.
bool caseFileStatements(const fs::path& path, std::vector<std::string>& out, std::string& error) {
  const std::vector<std::string> lines = fileLines(path);
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& header = lines[i];
    if (header.empty() || header[0] == '#') {
      ++i;
      continue;
    }
    const size_t header_line = i++;
    std::istringstream words(header);
    std::string directive;
    words >> directive;
    bool escaped = false;
    for (std::string w; words >> w;) escaped = escaped || w == "escaped";
    if (directive == "temp" || directive == "generate") continue;
    std::vector<std::string> body;
    if (!readBlockBody(lines, i, body)) {
      error = path.string() + ":" + std::to_string(header_line + 1) + ": missing ----";
      return false;
    }
    if (directive == "file") continue;
    if (directive != "query") {
      error = path.string() + ":" + std::to_string(header_line + 1) + ": unknown " + directive;
      return false;
    }
    out.push_back(replaceAll(replaceAll(queryStatement(body, escaped), "{DIR}", "/data"), "{FILE}",
                             "f.csv"));
    readExpectedBlock(lines, i);
  }
  return true;
}

// The statement of a docs/sql.md example line `$ tavix [options] "..."`
// (tests/unit/docs/sql_examples.sh runs them under sh): the first word
// after the options, unquoted as sh does. False for a line of another form.
bool exampleStatement(std::string_view line, std::string& out) {
  constexpr std::string_view kPrompt = "$ tavix ";
  if (line.substr(0, kPrompt.size()) != kPrompt) return false;
  size_t i = kPrompt.size();
  for (;;) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) return false;
    if (line[i] != '-') break;
    const size_t end = line.find(' ', i);
    const std::string_view option = line.substr(i, end - i);
    if (option != "--csv" && option != "--") return false;
    i = end;
    if (option == "--") {
      while (i < line.size() && line[i] == ' ') ++i;
      break;
    }
  }
  out.clear();
  while (i < line.size() && line[i] != ' ') {
    const char c = line[i++];
    if (c == '\'') {
      const size_t close = line.find('\'', i);
      if (close == std::string_view::npos) return false;
      out.append(line.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      for (;;) {
        if (i >= line.size()) return false;
        const char d = line[i++];
        if (d == '"') break;
        if (d == '\\' && i < line.size() && std::string_view("\"\\$`").find(line[i]) != std::string_view::npos)
          out.push_back(line[i++]);
        else if (d == '$' || d == '`')
          return false;  // an expansion: no fixed statement
        else
          out.push_back(d);
      }
    } else if (c == '\\' && i < line.size()) {
      out.push_back(line[i++]);
    } else {
      out.push_back(c);
    }
  }
  return !out.empty();
}

struct Corpus {
  std::vector<std::string> statements;  // distinct, in the order first met
  size_t from_cases = 0;
  size_t from_docs = 0;
  size_t case_files = 0;
};

Corpus readCorpus() {
  Corpus corpus;
  std::unordered_set<std::string> seen;
  const auto keep = [&](std::string s, size_t& count) {
    ++count;
    if (seen.insert(s).second) corpus.statements.push_back(std::move(s));
  };
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / "tests" / "cases"))
    if (entry.is_regular_file() && entry.path().extension() == ".test") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::vector<std::string> statements;
    std::string error;
    EXPECT_TRUE(caseFileStatements(file, statements, error)) << error;
    ++corpus.case_files;
    for (std::string& s : statements) keep(std::move(s), corpus.from_cases);
  }
  const fs::path page = kSourceDir / "docs" / "sql.md";
  for (const std::string& line : fileLines(page)) {
    if (line.rfind("$ ", 0) != 0) continue;
    // A statement the shell builds ($(...)) has no fixed text to mutate.
    if (line.find("$(") != std::string::npos) continue;
    std::string statement;
    EXPECT_TRUE(exampleStatement(line, statement)) << page.string() << ": " << line;
    keep(std::move(statement), corpus.from_docs);
  }
  return corpus;
}

// ---- the mutants ----

// The kinds of one-token change, in the order they are made; a mutant met
// again under a later kind counts under the first.
enum class Change {
  none,  // the statement itself
  drop,
  drop_comma,
  duplicate,
  swap,
  insert_keyword,
  insert_number,
  insert_word,
  insert_operator,
  insert_comma,
  insert_quote,
  insert_paren,
  append_word,
  append_limit,
};
constexpr size_t kChangeCount = static_cast<size_t>(Change::append_limit) + 1;

const char* changeName(Change c) {
  static const char* const kNames[] = {
      "statement",       "drop a token",     "drop a comma",     "duplicate a token",
      "swap two tokens", "insert a keyword", "insert a number",  "insert a word",
      "insert an operator", "insert a comma", "insert a quote", "insert a parenthesis",
      "append a word",   "append LIMIT 1",
  };
  return kNames[static_cast<size_t>(c)];
}

constexpr std::string_view kKeywords[] = {"AND", "OR",   "NOT", "AS", "FROM", "WHERE", "LIMIT", "SELECT",
                                          "DESC", "NULL", "IS", "IN", "BY",   "JOIN",  "ON"};
constexpr std::string_view kNumber = "42";
constexpr std::string_view kWord = "zq";
constexpr std::string_view kOperators[] = {"=", "<", "+", "-", "*", "/", "%", "||"};
constexpr std::string_view kQuotes[] = {"'", "\""};
constexpr std::string_view kParens[] = {"(", ")"};

// Makes the mutants of one statement and hands each, with its kind of
// change, to `take`. Tokens keep the whitespace written before them, so a
// token glued to its neighbours stays glued while neither changes. An
// inserted word, number or keyword stands apart from both neighbours (it
// would make another word if glued); an inserted punctuation mark comes
// twice, once in the place of the token it goes before, glued to it when
// that token was glued ("a.b" gives "a.-b", "x = 5" gives "x = - 5"), and
// once glued to it ("x = -5", "f(x", "'a").
class MutantMaker {
 public:
  // `tokens` as tokenizeStatement cut `sql`, the end token last.
  MutantMaker(std::string_view sql, const std::vector<Token>& tokens) : sql_(sql) {
    uint32_t at = 0;
    for (const Token& t : tokens) {
      pieces_.push_back({at, t.start, t.start + t.length, t.kind});
      at = t.start + t.length;
    }
  }

  void make(const std::function<void(Change, const std::string&)>& take) {
    const size_t n = pieces_.size() - 1;  // tokens before the end
    std::string m;
    for (size_t i = 0; i < n; ++i) {
      // The whitespace on either side of the token, one of them kept.
      const std::string_view kept = space(i + 1).empty() ? space(i) : space(i + 1);
      m = before(i);
      m += kept;
      m += bytes(i + 1);
      m += from(i + 2);
      take(pieces_[i].kind == TokenKind::comma ? Change::drop_comma : Change::drop, m);
    }
    for (size_t i = 0; i < n; ++i) {
      m = before(i + 1);
      m += space(i).empty() && wordLike(pieces_[i].kind) ? " " : space(i);
      m += bytes(i);
      m += from(i + 1);
      take(Change::duplicate, m);
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      m = before(i);
      m += space(i);
      m += bytes(i + 1);
      m += space(i + 1);
      m += bytes(i);
      m += from(i + 2);
      take(Change::swap, m);
    }
    for (size_t i = 0; i <= n; ++i) {
      for (std::string_view k : kKeywords) take(Change::insert_keyword, insert(i, k, Spacing::apart));
      take(Change::insert_number, insert(i, kNumber, Spacing::apart));
      take(Change::insert_word, insert(i, kWord, Spacing::apart));
      for (const bool glued : {false, true}) {
        const Spacing mark = glued ? Spacing::glued : Spacing::in_place;
        for (std::string_view o : kOperators) take(Change::insert_operator, insert(i, o, mark));
        take(Change::insert_comma, insert(i, ",", mark));
        for (std::string_view q : kQuotes) take(Change::insert_quote, insert(i, q, mark));
        for (std::string_view r : kParens) take(Change::insert_paren, insert(i, r, mark));
      }
    }
    const std::string whole(sql_);
    take(Change::append_word, whole + " " + std::string(kWord));
    take(Change::append_limit, whole + " LIMIT 1");
  }

 private:
  // A token: the whitespace before it, [space, start), and its bytes,
  // [start, end). The end token has no bytes; the statement's trailing
  // whitespace stands before it.
  struct Piece {
    uint32_t space;
    uint32_t start;
    uint32_t end;
    TokenKind kind;
  };

  enum class Spacing { apart, in_place, glued };

  static bool wordLike(TokenKind k) {
    return k == TokenKind::word || k == TokenKind::number || k == TokenKind::text ||
           k == TokenKind::name || k == TokenKind::unterminated;
  }

  std::string_view space(size_t i) const {
    return sql_.substr(pieces_[i].space, pieces_[i].start - pieces_[i].space);
  }
  std::string_view bytes(size_t i) const {
    return i < pieces_.size() ? sql_.substr(pieces_[i].start, pieces_[i].end - pieces_[i].start)
                              : std::string_view();
  }
  // The statement up to the whitespace before token i, and from there on.
  std::string before(size_t i) const { return std::string(sql_.substr(0, pieces_[i].space)); }
  std::string_view from(size_t i) const {
    return i < pieces_.size() ? sql_.substr(pieces_[i].space) : std::string_view();
  }

  std::string insert(size_t i, std::string_view added, Spacing spacing) const {
    std::string_view added_space = space(i);
    std::string_view token_space = space(i);
    if (spacing == Spacing::apart) {
      if (added_space.empty() && i > 0) added_space = " ";
      token_space = " ";
    } else if (spacing == Spacing::glued) {
      token_space = {};
    }
    std::string m = before(i);
    m += added_space;
    m += added;
    m += token_space;
    m += bytes(i);
    m += from(i + 1);
    return m;
  }

  std::string_view sql_;
  std::vector<Piece> pieces_;
};

// ---- the property ----

// What breaks the property for one statement the grammar accepts: the
// canonical text must account for every token and read back the same.
std::string propertyBreach(const std::string& sql, const ParsedQuery& q, std::string& canonical) {
  canonical = printStatement(q);
  std::string missing = test::unreadToken(sql, canonical);
  if (!missing.empty()) return "the canonical text misses " + missing;
  return test::roundTripBreach(q);
}

struct Failure {
  Change change;
  std::string statement;
  std::string breach;
};

TEST(StatementMutants, EveryWordOfEveryAcceptedMutantIsRead) {
  const auto started = std::chrono::steady_clock::now();
  const Corpus corpus = readCorpus();
  // A corpus that moved or emptied would check nothing.
  ASSERT_GT(corpus.case_files, 20u);
  ASSERT_GT(corpus.from_cases, 500u);
  ASSERT_GT(corpus.from_docs, 10u);

  std::vector<size_t> known_hits(test::kKnownFaults.size(), 0);

  // The 64-bit hashes of the mutants checked so far: among a million, two
  // alike by chance (about one run in 10^7) would leave one unchecked.
  std::unordered_set<size_t> seen;
  seen.reserve(size_t{1} << 20);
  size_t mutants = 0;
  size_t accepted = 0;
  size_t per_change[kChangeCount] = {};
  size_t accepted_per_change[kChangeCount] = {};
  std::vector<Failure> failures;
  std::vector<Token> tokens;

  const auto check = [&](Change change, const std::string& sql) {
    if (!seen.insert(std::hash<std::string_view>()(sql)).second) return;
    ++mutants;
    ++per_change[static_cast<size_t>(change)];
    std::string breach;
    if (tokenizeStatement(sql, tokens) != Error::ok) {
      breach = "the tokenizer refuses it";
    } else {
      breach = test::tokenizerBreach(sql, tokens);
    }
    ParsedQuery q;
    std::string canonical;
    if (breach.empty() && parseStatementTree(sql, q) == Error::ok) {
      ++accepted;
      ++accepted_per_change[static_cast<size_t>(change)];
      breach = propertyBreach(sql, q, canonical);
      if (breach.empty()) return;
      if (const test::KnownFault* known = test::knownFaultOf(q, breach)) {
        ++known_hits[static_cast<size_t>(known - test::kKnownFaults.data())];
        return;
      }
      breach += "\n  canonical: " + canonical;
    }
    if (breach.empty()) return;
    failures.push_back({change, sql, breach});
  };

  for (const std::string& statement : corpus.statements) {
    check(Change::none, statement);
    std::vector<Token> statement_tokens;
    if (tokenizeStatement(statement, statement_tokens) != Error::ok) continue;
    MutantMaker(statement, statement_tokens).make(check);
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("statements: %zu distinct (%zu from %zu case files, %zu from docs/sql.md); "
              "mutants: %zu distinct, %zu accepted; %.1f s\n",
              corpus.statements.size(), corpus.from_cases, corpus.case_files, corpus.from_docs,
              mutants, accepted, seconds);
  for (size_t c = 0; c < kChangeCount; ++c)
    std::printf("  %-22s %8zu mutants %8zu accepted\n", changeName(static_cast<Change>(c)),
                per_change[c], accepted_per_change[c]);
  for (size_t k = 0; k < test::kKnownFaults.size(); ++k) {
    std::printf("  known fault, %zu mutants: %s\n", known_hits[k], test::kKnownFaults[k].what);
    EXPECT_GT(known_hits[k], 0u) << "no mutant shows the known fault any more, so it leaves "
                                    "test::kKnownFaults: "
                                 << test::kKnownFaults[k].what;
  }

  // The first five failures of each kind of change in full, then the
  // count: one fault often fails many mutants.
  std::map<std::string, size_t> shown;
  for (const Failure& f : failures) {
    if (shown[changeName(f.change)]++ >= 5) continue;
    ADD_FAILURE() << changeName(f.change) << ": " << f.statement << "\n  " << f.breach;
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " mutants break the property";
}

// The checks the property is made of must see what they are there for:
// each row gives a statement, a canonical text made for it (dropping a
// token, or writing it as the printer does) and the token reported missing.
TEST(StatementProperties, UnreadTokenFindsEveryTokenTheCanonicalTextDrops) {
  static const struct {
    const char* sql;
    const char* canonical;
    const char* missing;  // "" when every token shows
  } cases[] = {
      {"SELECT a FROM t ORDER BY a DESC", "SELECT a FROM 't' ORDER BY a", "`DESC` (byte 27)"},
      {"SELECT a FROM t OFFSET 3", "SELECT a FROM 't'", "`OFFSET` (byte 16)"},
      {"SELECT a, a FROM t", "SELECT a FROM 't'", "`a` (byte 10)"},
      {"SELECT a FROM t WHERE s = 'x' OR s = x", "SELECT a FROM 't' WHERE s = 'x'", "`OR` (byte 30)"},
      {"SELECT a FROM t WHERE b NOT LIKE 'x'", "SELECT a FROM 't' WHERE b LIKE 'x'", "`NOT` (byte 24)"},
      {"SELECT a x y FROM t", "SELECT a AS \"x\" FROM 't'", "`y` (byte 11)"},
      {"SELECT 'it''s' FROM t", "SELECT 'its' FROM 't'", "`'it''s'` (byte 7)"},
      {"SELECT a FROM data/x-1.csv", "SELECT a FROM 'data/x'", "`data/x-1.csv` (byte 14)"},
      {"SELECT a FROM t LIMIT 1_0", "SELECT a FROM 't' LIMIT 1", "`1_0` (byte 22)"},
      {"SELECT a FROM t JOIN u ON t.k = u.k", "SELECT a FROM 't' JOIN 'u' ON t.k = k", "`u` (byte 32)"},
      // The spelling the canonical text writes otherwise.
      {"select A x, b AS 'my c', c AS \"d\" from t", "SELECT A AS \"x\", b AS \"my c\", c AS \"d\" FROM 't'", ""},
      {"SELECT Cost Total FROM t", "SELECT Cost AS \"Total\" FROM 't'", ""},
      {"SELECT a FROM data/x-1.csv D", "SELECT a FROM 'data/x-1.csv' AS d", ""},
      {"SELECT a FROM \"my t\" INNER JOIN stdin ON t.k=stdin.k", "SELECT a FROM 'my t' JOIN stdin ON t.k = stdin.k", ""},
      {"SELECT a FROM t ORDER BY a ASC LIMIT +0_10 OFFSET 007;", "SELECT a FROM 't' ORDER BY a LIMIT 10 OFFSET 7", ""},
      {"SELECT a FROM t OFFSET 3 LIMIT 2", "SELECT a FROM 't' LIMIT 2 OFFSET 3", ""},
      {"SELECT +a FROM t WHERE a IN (SELECT b FROM u)", "SELECT a FROM 't' WHERE a IN (SELECT)", ""},
      {"SELECT EXTRACT(year FROM d) FROM t", "SELECT EXTRACT(year FROM d) FROM 't'", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::unreadToken(c.sql, c.canonical), c.missing) << c.sql << "\n" << c.canonical;
}

TEST(StatementProperties, TokenizerBreachFindsEveryBrokenTokenList) {
  const std::string sql = "SELECT 'it''s', \"b\" FROM t";
  std::vector<Token> good;
  ASSERT_OK(tokenizeStatement(sql, good));
  ASSERT_EQ(test::tokenizerBreach(sql, good), "");
  // Tokens: SELECT 'it''s' , "b" FROM t end.
  static const struct {
    const char* what;
    void (*spoil)(std::vector<Token>&);
    const char* breach;
  } cases[] = {
      {"no end", [](std::vector<Token>& t) { t.pop_back(); }, "no end token last"},
      {"two ends", [](std::vector<Token>& t) { t.insert(t.end() - 1, t.back()); },
       "an end token before the last"},
      {"overlap", [](std::vector<Token>& t) { t[2].start -= 1; t[2].length += 1; },
       "a token overlaps the one before it"},
      {"gap", [](std::vector<Token>& t) { t.erase(t.begin() + 2); }, "byte 14 is neither"},
      {"tail", [](std::vector<Token>& t) { t.erase(t.end() - 2); }, "byte 25 is neither"},
      {"empty", [](std::vector<Token>& t) { t[2].length = 0; }, "an empty token"},
      {"blank start", [](std::vector<Token>& t) { t[1].start -= 1; t[1].length += 1; },
       "a token starts with whitespace"},
      {"space_before", [](std::vector<Token>& t) { t[2].space_before = true; }, "space_before is wrong"},
      {"escaped", [](std::vector<Token>& t) { t[1].escaped = false; }, "escaped is wrong"},
      {"not escaped", [](std::vector<Token>& t) { t[3].escaped = true; }, "escaped is wrong"},
      {"quote cut", [](std::vector<Token>& t) { t[1].length -= 1; t[2].start -= 1; t[2].length += 1; },
       "a quoted token without its quotes"},
      {"quote kind", [](std::vector<Token>& t) { t[3].kind = TokenKind::text; },
       "a quoted token without its quotes"},
      {"blank inside", [](std::vector<Token>& t) { t[4].length += 2; t.erase(t.begin() + 5); },
       "whitespace inside"},
      {"word as number", [](std::vector<Token>& t) { t[0].kind = TokenKind::number; },
       "a number that is none"},
      {"word cut", [](std::vector<Token>& t) { t[0].length -= 1; }, "a word cut short"},
      {"mark kind", [](std::vector<Token>& t) { t[2].kind = TokenKind::dot; },
       "bytes that are not their kind's"},
  };
  for (const auto& c : cases) {
    std::vector<Token> tokens = good;
    c.spoil(tokens);
    EXPECT_NE(test::tokenizerBreach(sql, tokens).find(c.breach), std::string::npos)
        << c.what << ": " << test::tokenizerBreach(sql, tokens);
  }
  // A text cut inside a doubled quote; an unterminated quote that stops
  // short of the end, or that holds its closing quote; marks and comments
  // cut short.
  static const struct {
    const char* sql;
    void (*spoil)(std::vector<Token>&);
    const char* breach;
  } own[] = {
      {"'a''b' c", [](std::vector<Token>& t) { t[0].length = 4; }, "a lone quote inside"},
      {"'abc", [](std::vector<Token>& t) { t[0].length = 3; }, "ends before the statement"},
      {"'ab' c",
       [](std::vector<Token>& t) {
         t[0].kind = TokenKind::unterminated;
         t[0].length = 6;
         t.erase(t.begin() + 1);
       },
       "holds its closing quote"},
      {"a <= b",
       [](std::vector<Token>& t) {
         t[1].kind = TokenKind::lt;
         t[1].length = 1;
         t[2].space_before = false;
         t.insert(t.begin() + 2, Token{3, 1, TokenKind::eq, false, false});
       },
       "a mark cut short"},
      {"a -- b\nc", [](std::vector<Token>& t) { t[1].length -= 1; }, "a line comment that does not end"},
      {"a /* b */ c */", [](std::vector<Token>& t) { t[1].length += 5; t.erase(t.begin() + 2); },
       "a block comment that does not end at its first */"},
      {"a ! b", [](std::vector<Token>& t) { t[1].kind = TokenKind::word; }, "a byte no word holds"},
      {"a < b", [](std::vector<Token>& t) { t[1].kind = TokenKind::other; },
       "a known byte taken for an unknown one"},
      {"a | b", [](std::vector<Token>& t) { t[1].kind = TokenKind::concat; },
       "bytes that are not their kind's"},
  };
  for (const auto& c : own) {
    std::vector<Token> tokens;
    ASSERT_OK(tokenizeStatement(c.sql, tokens));
    ASSERT_EQ(test::tokenizerBreach(c.sql, tokens), "") << c.sql;
    c.spoil(tokens);
    EXPECT_NE(test::tokenizerBreach(c.sql, tokens).find(c.breach), std::string::npos)
        << c.sql << ": " << test::tokenizerBreach(c.sql, tokens);
  }
}

// Inputs fuzz/fuzz_tokenizer.cpp found breaking a property, kept once
// they hold again: each as found, and its shortest form.
TEST(StatementProperties, FuzzFindingsKeepEveryProperty) {
  using namespace std::string_view_literals;
  static const std::string_view kFindings[] = {
      // A LIMIT or OFFSET glued into a value is a word of the value, and the
      // number after it prints as written, not as a window's value (the
      // check took it for a window).
      "SELECT a FROM t WHERE a = l-OFFSET+02"sv,
      "SELECT''\x09""a\x0d\x0a""FROM~pad\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
      "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
      "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
      "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
      "0\x00\x01\xe8\xc5t\x0cWHERE\x09""a\x09=l\xff""2024\xa4-OFFSET+02-29e\xff\xff""2024"
      "\xa4-OFFSET+\x90VROMFR/a"sv,
  };
  for (std::string_view sql : kFindings) {
    ParsedQuery q;
    EXPECT_OK(parseStatementTree(sql, q)) << sql;
    EXPECT_EQ(test::statementBreach(sql), "") << sql;
  }
}

}  // namespace
}  // namespace tavix
