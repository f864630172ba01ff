// The tokenizer and the grammar: what each statement reads as (its
// canonical text), which error refuses it, and that the canonical text of
// every statement read back gives the same records.
#include "sql/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/statement_parser.h"
#include "sql/tokenizer.h"
#include "sql/tree_printer.h"

namespace tavix {
namespace {

// Maps each token kind to the short prefix used in the expected strings of the tokenizer table: w
// word, n number, t quoted text, q quoted name, open an unterminated quote, c comment, ? a
// character the tokenizer marks as other. Any kind not listed falls to the default "p", which the
// table shows for punctuation and operators such as "=", "<>", "||" and ";".
std::string kindName(TokenKind k) {
  switch (k) {
    case TokenKind::end: return "end";
    case TokenKind::word: return "w";
    case TokenKind::number: return "n";
    case TokenKind::text: return "t";
    case TokenKind::name: return "q";
    case TokenKind::unterminated: return "open";
    case TokenKind::comment: return "c";
    case TokenKind::other: return "?";
    default: return "p";
  }
}

// Each token as kind:bytes, a "+" before a token glued to the one before.
std::string describeTokens(std::string_view sql) {
  // Filled by tokenizeStatement; the loop below stops at the end token, so nothing after it is
  // ever printed.
  std::vector<Token> tokens;
  // Any tokenizer failure collapses to the single word "error", which no table row expects, so a
  // failing tokenize shows up as a mismatch naming the input.
  if (tokenizeStatement(sql, tokens) != Error::ok) return "error";
  std::string out;
  for (const Token& t : tokens) {
    // The end token is left out of the string, so an input of only whitespace describes as the
    // empty string, as the last table row expects.
    if (t.kind == TokenKind::end) break;
    // Spaced tokens get " " and glued ones " +", so "a,b" reads "w:a +p:, +w:b". The first token
    // gets no separator because out is still empty then.
    if (!out.empty()) out += t.space_before ? " " : " +";
    // tokenBytes gives the token's slice of the source as written, quotes and doubled quotes
    // included, which is why 'it''s' shows unchanged here; unescaping is checked separately below.
    out += kindName(t.kind) + ":" + std::string(tokenBytes(sql, t));
  }
  return out;
}

// Rows worth noting: "10AND" stays one word and "1_000" one number, while "2024-01-15" splits into
// number, minus, number; a lone "|", "!" or "#" comes out as other, while "||", "!=" and "<>" are
// punctuation tokens.
TEST(Tokenizer, CutsEveryKindOfToken) {
  static const struct {
    const char* sql;
    const char* tokens;
  } cases[] = {
      {"SELECT a,b", "w:SELECT w:a +p:, +w:b"},
      {"x1 _y $z é€", "w:x1 w:_y w:$z w:é€"},
      {"12 1.5 .5 5. 1e3 1e-3 0x1F 1_000", "n:12 n:1.5 n:.5 n:5. n:1e3 n:1e-3 n:0x1F n:1_000"},
      // A run that starts with a digit and is no number is a word.
      {"1st 10AND 15.03.2024", "w:1st w:10AND w:15.03.2024"},
      // A dot glued after a name is a qualifier's dot, not a number's.
      {"b.2024 t.* (x).5", "w:b +p:. +n:2024 w:t +p:. +p:* p:( +w:x +p:) +p:. +n:5"},
      {"2024-01-15 10:30", "n:2024 +p:- +n:01 +p:- +n:15 n:10 +p:: +n:30"},
      // One quote rule: a doubled quote inside stands for one.
      {"'it''s' \"a \"\"b\"\"\" ''", "t:'it''s' q:\"a \"\"b\"\"\" t:''"},
      {"'abc", "open:'abc"},
      {"\"ab", "open:\"ab"},
      {"a -- b\nc /* d */ e /* f", "w:a c:-- b w:c c:/* d */ w:e c:/* f"},
      {"= == != <> < <= > >= || | ! # :",
       "p:= p:== p:!= p:<> p:< p:<= p:> p:>= p:|| ?:| ?:! ?:# p::"},
      {"a+b*c/d%e-f", "w:a +p:+ +w:b +p:* +w:c +p:/ +w:d +p:% +w:e +p:- +w:f"},
      {"f(x);", "w:f +p:( +w:x +p:) +p:;"},
      {"  \t\r\n", ""},
  };
  // Streaming c.sql into the failure names the broken row; EXPECT_EQ does not stop the test, so
  // every row is checked even after one fails.
  for (const auto& c : cases) EXPECT_EQ(describeTokens(c.sql), c.tokens) << c.sql;
}

// Checks that unescapeToken folds each doubled quote inside a quoted token to one quote, for text
// and quoted names alike: 'it''s' gives it's.
TEST(Tokenizer, ResolvesDoubledQuotesOnce) {
  const std::string sql = "'it''s' \"say \"\"x\"\"\" 'plain'";
  std::vector<Token> tokens;
  ASSERT_EQ(tokenizeStatement(sql, tokens), Error::ok);
  // Four, not three: the vector also holds the end token after the three quoted ones. ASSERT stops
  // the test here, so tokens[2] is never read from a shorter vector.
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(unescapeToken(sql, tokens[0]), "it's");
  // The outer double quotes drop and each "" inside becomes one ", giving say "x".
  EXPECT_EQ(unescapeToken(sql, tokens[1]), "say \"x\"");
  EXPECT_EQ(unescapeToken(sql, tokens[2]), "plain");
  // A token with no doubled quote inside is not marked escaped, and its value is just the bytes
  // between the quotes.
  EXPECT_FALSE(tokens[2].escaped);
}

// Parses one statement and returns its printed canonical text, or "error: " and the error's name,
// so acceptance and refusal compare as plain strings in one table; for example "price > 10AND qty
// > 1" yields "error: InvalidExpression".
std::string canonical(const std::string& sql) {
  // A fresh record per call, so each statement is parsed into empty records.
  ParsedQuery q;
  const Error e = parseStatementTree(sql, q);
  if (e != Error::ok) return std::string("error: ") + std::string(errorName(e));
  return printStatement(q);
}

// Statements as the grammar reads them: every word ends up somewhere in
// the records, and the canonical text shows where.
TEST(Grammar, StatementsReadAsTheirCanonicalText) {
  // Each row pairs an input with the exact text printStatement gives back. For "select a, b from
  // t" keywords print upper-case, column names stay as written and the bare file name is quoted,
  // giving "SELECT a, b FROM 't'"; stdin and - stay bare, so a quoted 'stdin' is printed as a
  // file. A FROM alias prints lower-cased ("D" becomes AS d), while column aliases keep their case
  // in double quotes.
  static const struct {
    const char* sql;
    const char* canonical;
  } cases[] = {
      {"select a, b from t", "SELECT a, b FROM 't'"},
      {"SELECT DISTINCT * FROM stdin", "SELECT DISTINCT * FROM stdin"},
      {"SELECT a FROM -", "SELECT a FROM -"},
      // A quoted path is a file, whatever its name.
      {"SELECT a FROM 'stdin'", "SELECT a FROM 'stdin'"},
      {"SELECT a FROM \"-\"", "SELECT a FROM '-'"},
      {"SELECT a FROM data/x-1.csv AS d", "SELECT a FROM 'data/x-1.csv' AS d"},
      {"SELECT a FROM 'my file.csv' D", "SELECT a FROM 'my file.csv' AS d"},
      // Aliases: AS and a word or a quoted text, or a bare word; a name of
      // several words gives its last word as the alias.
      {"SELECT a AS x, b y, c AS 'my c', d AS \"d, e\" FROM t",
       "SELECT a AS \"x\", b AS \"y\", c AS \"my c\", d AS \"d, e\" FROM 't'"},
      {"SELECT Cost Total FROM t", "SELECT Cost AS \"Total\" FROM 't'"},
      {"SELECT Cost Total AS c, upper(Cost Total) FROM t",
       "SELECT Cost Total AS \"c\", upper(Cost Total) FROM 't'"},
      {"SELECT price 2 FROM t", "SELECT (price 2) FROM 't'"},
      // A name of several words that ends an item without alias is
      // printed in parentheses: bare, its last word would read as an alias.
      {"SELECT (a b), x || (a b), -(a b), (a b) AS c FROM t",
       "SELECT (a b), (x || a b), (-a b), a b AS \"c\" FROM 't'"},
      {"SELECT upper(name) n FROM t", "SELECT upper(name) AS \"n\" FROM 't'"},
      {"SELECT \"order id\", \"x \"\"y\"\"\" FROM t", "SELECT \"order id\", \"x \"\"y\"\"\" FROM 't'"},
      {"SELECT i.price, b.Preis €, b.2024, t.*, sum(b.Preis €) FROM t",
       "SELECT i.price, b.Preis AS \"€\", b.2024, t.*, sum(b.Preis €) FROM 't'"},
      // Expressions keep their structure.
      {"SELECT a + b * c, (a + b) * c, -a - -b, a || b || c FROM t",
       "SELECT a + (b * c), (a + b) * c, (-a) - (-b), (a || b) || c FROM 't'"},
      {"SELECT count(*), count(DISTINCT x), sum(CASE WHEN a > 1 THEN 1 ELSE 0 END) FROM t",
       "SELECT count(*), count(DISTINCT x), sum(CASE WHEN a > 1 THEN 1 ELSE 0 END) FROM 't'"},
      {"SELECT CASE WHEN a < 1 THEN 'x' WHEN a < 2 THEN 'y' END FROM t",
       "SELECT CASE WHEN a < 1 THEN 'x' WHEN a < 2 THEN 'y' END FROM 't'"},
      {"SELECT cast(a as decimal(10, 2)), CAST(b AS double precision) FROM t",
       "SELECT CAST(a AS decimal(10, 2)), CAST(b AS double precision) FROM 't'"},
      {"SELECT extract(year from d), x is not null FROM t",
       "SELECT EXTRACT(year FROM d), x IS NOT NULL FROM 't'"},
      // Joins.
      {"SELECT a.x FROM a.csv a INNER JOIN 'b.csv' AS b ON a.k=b.k JOIN c ON b.k = c.k",
       "SELECT a.x FROM 'a.csv' AS a JOIN 'b.csv' AS b ON a.k = b.k JOIN 'c' ON b.k = c.k"},
      {"SELECT * FROM a cleft JOIN b c ON cleft.k = c.k",
       "SELECT * FROM 'a' AS cleft JOIN 'b' AS c ON cleft.k = c.k"},
      // Conditions: AND binds tighter than OR, NOT to one test or group.
      {"SELECT a FROM t WHERE a = 1 OR b = 2 AND NOT c = 3",
       "SELECT a FROM 't' WHERE a = 1 OR (b = 2 AND NOT c = 3)"},
      {"SELECT a FROM t WHERE NOT(a = 1 OR b = 2) AND (c)=3",
       "SELECT a FROM 't' WHERE NOT (a = 1 OR b = 2) AND c = 3"},
      {"SELECT a FROM t WHERE a BETWEEN 1 AND 5 AND b NOT BETWEEN -2 AND x",
       "SELECT a FROM 't' WHERE a BETWEEN 1 AND 5 AND b NOT BETWEEN -2 AND x"},
      {"SELECT a FROM t WHERE a IN(1,'b', \"c\") OR a NOT IN (2) OR a IN (SELECT b FROM u)",
       "SELECT a FROM 't' WHERE a IN (1, 'b', \"c\") OR a NOT IN (2) OR a IN (SELECT)"},
      {"SELECT a FROM t WHERE a LIKE 'x%' OR a NOT ILIKE y OR a IS NULL OR a IS NOT NULL",
       "SELECT a FROM 't' WHERE a LIKE 'x%' OR a NOT ILIKE y OR a IS NULL OR a IS NOT NULL"},
      // A value is one quoted text or one glued run of words and numbers.
      {"SELECT a FROM t WHERE d >= 2024-01-15 AND t < 10:30 AND c = office AND n > -5 AND m = NULL",
       "SELECT a FROM 't' WHERE d >= 2024-01-15 AND t < 10:30 AND c = office AND n > -5 AND m = NULL"},
      {"SELECT a FROM t WHERE price > 10AND qty > 1", "error: InvalidExpression"},
      {"SELECT a FROM t WHERE s = 'it''s'", "SELECT a FROM 't' WHERE s = 'it''s'"},
      {"SELECT a FROM t WHERE EXTRACT(MONTH FROM d) = 2 AND qty % 2 = 0",
       "SELECT a FROM 't' WHERE EXTRACT(MONTH FROM d) = 2 AND (qty % 2) = 0"},
      {"SELECT g, count(*) FROM t GROUP BY g, substr(h, 1, 2) HAVING count(*) > max(x) ORDER BY 2 DESC, g",
       "SELECT g, count(*) FROM 't' GROUP BY g, substr(h, 1, 2) HAVING count(*) > max(x) ORDER BY "
       "2 DESC, g"},
      {"SELECT a FROM t ORDER BY id DESCENDING", "SELECT a FROM 't' ORDER BY id DESCENDING"},
      {"SELECT a FROM t LIMIT 1_0 OFFSET 0", "SELECT a FROM 't' LIMIT 10 OFFSET 0"},
      {"SELECT a FROM t OFFSET 3 LIMIT 2;", "SELECT a FROM 't' LIMIT 2 OFFSET 3"},
  };
  // Nested arithmetic and concatenation operands print in parentheses, so "a + b * c" gives "a +
  // (b * c)" and "a || b || c" gives "(a || b) || c", showing left association. LIMIT always
  // prints before OFFSET whatever the input order, and "LIMIT 1_0" prints as "LIMIT 10".
  for (const auto& c : cases) EXPECT_EQ(canonical(c.sql), c.canonical) << c.sql;
}

// Each row fixes the exact Error that parseStatementTree returns, so a statement still refused but
// with another code fails here. One row, "SELECT a FROM t UNIONS", expects ok: UNION is refused
// only as a whole word. "xin (SELECT 1)" is refused as a subquery because of the parenthesised
// SELECT, whatever word stands before it.
TEST(Grammar, RefusalsNameTheirError) {
  static const struct {
    const char* sql;
    // Error::ok is allowed here, for rows that show a near miss is accepted.
    Error expected;
  } cases[] = {
      // Refusals of the whole statement come first, wherever they stand.
      {"SELECT a FROM x UNION SELECT a FROM y", Error::UnsupportedSetOperation},
      {"SELECT a FROM x union all SELECT a FROM y", Error::UnsupportedSetOperation},
      {"SELECT a,, b FROM x\nEXCEPT SELECT a FROM y", Error::UnsupportedSetOperation},
      {"SELECT a FROM t union", Error::UnsupportedSetOperation},
      {"SELECT a FROM (SELECT a FROM t)", Error::SubqueriesNotSupported},
      {"SELECT (select 1)", Error::SubqueriesNotSupported},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u)", Error::SubqueriesNotSupported},
      {"SELECT a FROM t WHERE xin (SELECT 1)", Error::SubqueriesNotSupported},
      {"SELECT a FROM t -- note", Error::InvalidQuery},
      {"-- note\nSELECT a FROM t", Error::InvalidQuery},
      {"SELECT a FROM t /* c */ LIMIT 2", Error::InvalidQuery},
      {"SELECT a FROM t; SELECT b FROM u", Error::InvalidQuery},
      {"SELECT a FROM t;;", Error::InvalidQuery},
      // The statement is SELECT and what follows it.
      {"", Error::InvalidQuery},
      {"   ", Error::InvalidQuery},
      {"EXPLAIN SELECT a FROM t", Error::InvalidQuery},
      {"DISTINCT SELECT category FROM t", Error::InvalidQuery},
      {"SELECTa FROM t", Error::InvalidQuery},
      {"SELECT", Error::InvalidQuery},
      {"SELECT a", Error::InvalidQuery},
      {"SELECT a FROM", Error::InvalidQuery},
      {"SELECT FROM t", Error::InvalidQuery},
      {"SELECT DISTINCT FROM t", Error::InvalidQuery},
      // Empty items, keys and arguments are typos.
      {"SELECT , a FROM t", Error::InvalidQuery},
      {"SELECT a,, b FROM t", Error::InvalidQuery},
      {"SELECT a, FROM t", Error::InvalidQuery},
      {"SELECT concat(name,,category) FROM t", Error::InvalidExpression},
      {"SELECT group_concat(name,) FROM t", Error::InvalidExpression},
      {"SELECT CAST(qty AS INTEGER, ) FROM t", Error::InvalidExpression},
      {"SELECT a FROM t GROUP BY , a", Error::InvalidQuery},
      {"SELECT a FROM t GROUP BY a,", Error::InvalidQuery},
      {"SELECT a FROM t GROUP BY", Error::InvalidQuery},
      {"SELECT a FROM t ORDER BY a,", Error::OrderByColumnNotFound},
      {"SELECT a FROM t ORDER BY", Error::OrderByColumnNotFound},
      // An alias is a word that is no keyword and no number.
      {"SELECT name AS from FROM t", Error::InvalidQuery},
      {"SELECT sum(price) OVER FROM t", Error::InvalidQuery},
      {"SELECT count(*) FILTER FROM t", Error::InvalidQuery},
      {"SELECT count(*) JOIN FROM t", Error::InvalidQuery},
      {"SELECT price ORDER FROM t", Error::InvalidQuery},
      {"SELECT name AS n|| FROM t", Error::InvalidQuery},
      {"SELECT name AS n) FROM t", Error::InvalidQuery},
      {"SELECT name AS 5 FROM t", Error::InvalidQuery},
      {"SELECT * x FROM t", Error::InvalidQuery},
      {"SELECT i.price i.name FROM t i", Error::InvalidQuery},
      {"SELECT a FROM t NOT WHERE a > 1", Error::InvalidQuery},
      {"SELECT a FROM t UNIONS", Error::ok},
      {"SELECT a FROM t ORDER", Error::InvalidQuery},
      {"SELECT a FROM t 5 OFFSET 3", Error::InvalidQuery},
      {"SELECT a FROM t JOIN u NOT ON t.k = NOT.k", Error::InvalidQuery},
      {"SELECT a FROM t AS", Error::InvalidQuery},
      {"SELECT a FROM t AS x y", Error::InvalidQuery},
      {"SELECT a FROM t garbage words", Error::InvalidQuery},
      {"SELECT a FROM FROM t", Error::InvalidQuery},
      {"SELECT a FROM 'data.csv", Error::InvalidQuery},
      {"SELECT a FROM t,u", Error::UnsupportedJoinType},
      {"SELECT * FROM a x, b y", Error::UnsupportedJoinType},
      {"SELECT name AS \"total FROM t", Error::UnterminatedQuotedValue},
      // Joins.
      {"SELECT a FROM t LEFT JOIN u ON t.k = u.k", Error::UnsupportedJoinType},
      {"SELECT a FROM t left\nouter  join u ON t.k = u.k", Error::UnsupportedJoinType},
      {"SELECT a FROM t CROSS JOIN u", Error::UnsupportedJoinType},
      {"SELECT a FROM t NATURAL JOIN u", Error::UnsupportedJoinType},
      {"SELECT a FROM t JOIN u", Error::InvalidJoinSyntax},
      {"SELECT a FROM t JOIN u ON t.k", Error::InvalidJoinSyntax},
      {"SELECT a FROM t JOIN u ON t.k <> u.k", Error::InvalidJoinSyntax},
      {"SELECT a FROM t JOIN u ON t.k >= u.k", Error::InvalidJoinSyntax},
      {"SELECT a FROM t JOIN u ON  WHERE a = 1", Error::InvalidJoinSyntax},
      {"SELECT a FROM t JOIN u ON t.k = u.k AND t.m = u.m", Error::JoinColumnNotFound},
      {"SELECT * FROM a x JOIN b y junk ON x.k = y.k", Error::InvalidQuery},
      // Conditions.
      {"SELECT a FROM t WHERE", Error::InvalidExpression},
      {"SELECT a FROM t WHERE price > 10 AND", Error::InvalidExpression},
      {"SELECT a FROM t WHERE price > 10 OR OR qty > 1", Error::InvalidExpression},
      {"SELECT a FROM t WHERE price > 5 LIMT 2", Error::InvalidExpression},
      {"SELECT a FROM t WHERE name = pen OR", Error::InvalidExpression},
      {"SELECT a FROM t WHERE sold >= DATE '2024-01-01'", Error::InvalidExpression},
      {"SELECT a FROM t WHERE sold > DATE'2024-01-31'", Error::InvalidExpression},
      {"SELECT a FROM t WHERE name = N'pen'", Error::InvalidExpression},
      {"SELECT a FROM t WHERE qty = 10::int", Error::InvalidExpression},
      {"SELECT a FROM t WHERE price > 5'", Error::UnterminatedQuotedValue},
      {"SELECT a FROM t WHERE qty >= 3,", Error::InvalidExpression},
      {"SELECT a FROM t WHERE price BETWEEN 5, AND 40", Error::InvalidExpression},
      {"SELECT a FROM t WHERE qty IN (10\"\", 3)", Error::InvalidExpression},
      {"SELECT a FROM t WHERE price > 5*2", Error::InvalidExpression},
      {"SELECT a FROM t WHERE a == 5", Error::InvalidExpression},
      {"SELECT a FROM t WHERE sold > NOW()", Error::InvalidExpression},
      {"SELECT a FROM t WHERE name = 'pen' 'ink'", Error::InvalidExpression},
      {"SELECT a FROM t WHERE name IN ('pen', )", Error::InvalidExpression},
      {"SELECT a FROM t WHERE qty IS NULL junk", Error::InvalidExpression},
      {"SELECT a FROM t WHERE name LIKE 'p%' junk", Error::InvalidExpression},
      {"SELECT a FROM t WHERE a = 'abc", Error::UnterminatedQuotedValue},
      {"SELECT a FROM t WHERE a", Error::InvalidExpression},
      {"SELECT a FROM t GROUP BY a HAVING", Error::InvalidExpression},
      // ORDER BY takes one direction per key and nothing after it.
      {"SELECT a FROM t ORDER BY a DESC garbage words", Error::OrderByColumnNotFound},
      {"SELECT a FROM t ORDER BY a DESC NULLS FIRST", Error::OrderByColumnNotFound},
      {"SELECT a FROM t ORDER BY a NULLS LAST", Error::OrderByColumnNotFound},
      {"SELECT a FROM t ORDER BY a ASC DESC", Error::OrderByColumnNotFound},
      {"SELECT a FROM t ORDER BY \"a\" garbage", Error::OrderByColumnNotFound},
      {"SELECT a FROM t ORDER BY \"a\" DESC garbage", Error::OrderByColumnNotFound},
      // LIMIT and OFFSET: once each, in either order, last; LIMIT's error
      // before OFFSET's.
      {"SELECT a FROM t LIMIT 4 OFFSET 1 LIMIT 1", Error::InvalidCharacter},
      {"SELECT a FROM t OFFSET 1 LIMIT 4 OFFSET 3", Error::InvalidCharacter},
      {"SELECT a FROM t LIMIT 4 OFFSET 1 LIMIT", Error::InvalidCharacter},
      {"SELECT a FROM t LIMIT 2 LIMIT 3", Error::InvalidCharacter},
      {"SELECT a FROM t LIMIT 5 ORDER BY a", Error::InvalidCharacter},
      {"SELECT a FROM t LIMIT", Error::InvalidCharacter},
      {"SELECT a FROM t LIMIT 1.5", Error::InvalidCharacter},
      {"SELECT a FROM t LIMIT - 1", Error::InvalidCharacter},
      {"SELECT a FROM t OFFSET ten", Error::InvalidCharacter},
      {"SELECT a FROM t LIMIT -1", Error::NegativeLimitNotAllowed},
      {"SELECT a FROM t OFFSET -5", Error::NegativeOffsetNotAllowed},
      {"SELECT a FROM t LIMIT 2147483648", Error::Overflow},
      {"SELECT a FROM t OFFSET -1 LIMIT -1", Error::NegativeLimitNotAllowed},
      {"SELECT a FROM t OFFSET x LIMIT 2147483648", Error::Overflow},
      {"SELECT a FROM t LIMIT -1 WHERE a = 1", Error::NegativeLimitNotAllowed},
      // Stars: count(*) alone.
      {"SELECT count(DISTINCT *) FROM t", Error::InvalidExpression},
      {"SELECT sum(price, *) FROM t", Error::InvalidExpression},
      // Misspelt or misplaced words inside an item.
      {"SELECT round(avg(price), 2 x) FROM t", Error::InvalidExpression},
      {"SELECT upper(name FROM t", Error::InvalidExpression},
      {"SELECT CAST(price AS DECIMAL(x y z)) FROM t", Error::InvalidExpression},
      {"SELECT EXTRACT('month' FROM d) FROM t", Error::InvalidExpression},
      {"SELECT CASE a WHEN 1 THEN 2 END FROM t", Error::InvalidExpression},
      {"SELECT CASE WHEN a THEN 2 END FROM t", Error::InvalidExpression},
  };
  // A fresh ParsedQuery per row, so no row sees records left by the one before; only the returned
  // code is checked, not what was filled in.
  for (const auto& c : cases) {
    ParsedQuery q;
    EXPECT_EQ(parseStatementTree(c.sql, q), c.expected) << c.sql;
  }
}

// Nesting is bounded so that no statement exhausts the stack; chains of
// AND and OR are lists of any length.
TEST(Grammar, NestingIsBoundedAndChainsAreNot) {
  // Builds "SELECT a FROM t WHERE ", then depth copies of open, the inner condition, then depth
  // copies of close. For depth 2 with "(" and ")" that is "... WHERE ((a = 1))"; with "NOT " and
  // an empty close it is a run of NOTs before one test.
  const auto nested = [](int depth, const char* open, const char* inner, const char* close) {
    std::string s = "SELECT a FROM t WHERE ";
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // One ParsedQuery is reused for every parse below; until the OR chain only the returned codes
  // are checked, and the records are read only after the last parse.
  ParsedQuery q;
  // 999 nested parentheses are accepted and 1001 refused, so the bound lies between. The same
  // InvalidExpression comes back for 1001 NOTs, 1001 nested calls and a sum with 1001 plus signs,
  // so every one of these forms of nesting is refused at that depth.
  EXPECT_EQ(parseStatementTree(nested(999, "(", "a = 1", ")"), q), Error::ok);
  EXPECT_EQ(parseStatementTree(nested(1001, "(", "a = 1", ")"), q), Error::InvalidExpression);
  EXPECT_EQ(parseStatementTree(nested(1001, "NOT ", "a = 1", ""), q), Error::InvalidExpression);
  std::string calls = "SELECT ";
  // Each upper( opens one call inside the last, so the argument "a" sits 1001 calls deep.
  for (int i = 0; i < 1001; ++i) calls += "upper(";
  calls += "a";
  for (int i = 0; i < 1001; ++i) calls += ")";
  EXPECT_EQ(parseStatementTree(calls + " FROM t", q), Error::InvalidExpression);
  std::string sum = "SELECT a";
  // "a" followed by 1001 " + a" is 1002 terms; the plus operators nest one inside another, unlike
  // AND and OR, so the sum is refused like deep parentheses.
  for (int i = 0; i < 1001; ++i) sum += " + a";
  EXPECT_EQ(parseStatementTree(sum + " FROM t", q), Error::InvalidExpression);

  std::string ors = "SELECT a FROM t WHERE ";
  // The ternary puts no OR before the first term, giving "a = 0 OR a = 1 OR ... OR a = 199999".
  for (int i = 0; i < 200000; ++i) ors += (i ? " OR a = " : "a = ") + std::to_string(i);
  // Accepted although far past the nesting bound, which the checks below explain: OR does not nest
  // but collects its terms in one list.
  ASSERT_EQ(parseStatementTree(ors, q), Error::ok);
  // where_node indexes the node storage that q.tree points to, and names the root of the WHERE
  // condition.
  const Node& root = (*q.tree)[q.where_node];
  EXPECT_EQ(root.kind, NodeKind::logical_or);
  // list_count counts the operands, 200000, not the 199999 OR words between them, so the whole
  // chain sits flat under one node.
  EXPECT_EQ(root.list_count, 200000u);
}

// The canonical text of a statement reads back to the same records.
TEST(Grammar, CanonicalTextReadsBackToTheSameRecords) {
  // The statements cover doubled quotes in names, aliases and file names, multi-word names with
  // aliases, mixed precedence with unary minus, NOT around a group, joins with and without
  // aliases, LIMIT 0 alone and OFFSET alone.
  static const char* const kStatements[] = {
      "select a, b from t",
      "SELECT Cost Total AS c, upper(Cost Total), b.Preis €, b.2024 FROM t b",
      "SELECT \"x \"\"y\"\"\" AS 'a''b', '' FROM 'a''b.csv' WHERE s = 'it''s' OR s = \"q\"\"q\"",
      "SELECT a + b * c - -d / (e % f) || 'x' FROM t",
      "SELECT CASE WHEN a IS NULL AND b > 2 THEN 1 WHEN NOT c LIKE 'x' THEN 2 ELSE 3 END FROM t",
      "SELECT CAST(a AS DECIMAL(10,2)), EXTRACT(year FROM d), count(DISTINCT upper(x)) FROM t",
      "SELECT a.x FROM a JOIN b ON a.k = b.k JOIN c q ON b.k = q.k WHERE a.x BETWEEN 1 AND 2",
      "SELECT a FROM t WHERE NOT (a = 1 OR (b = 2 AND c IN (1, 'x'))) OR d NOT BETWEEN 1 AND z",
      "SELECT g FROM t GROUP BY g, round(h, 1) HAVING sum(x) > 2 ORDER BY 1 DESC, g LIMIT 0",
      "SELECT a FROM stdin ORDER BY a OFFSET 5",
      "SELECT a FROM t WHERE d >= 2024-01-15 AND n = -5 AND w = NULL",
  };
  // Round trip for each statement: parse, print, parse the printed text, then require equal
  // records and an identical second print.
  for (const char* sql : kStatements) {
    ParsedQuery q;
    // ASSERT, not EXPECT: printing or re-parsing records of a refused statement would test
    // nothing.
    ASSERT_EQ(parseStatementTree(sql, q), Error::ok) << sql;
    const std::string text = printStatement(q);
    ParsedQuery again;
    // The failure shows both the input and its canonical text, since it is the printed text that
    // the grammar refused.
    ASSERT_EQ(parseStatementTree(text, again), Error::ok) << sql << "\n" << text;
    // sameStatement compares the two parsed records, so a canonical text that reads back to
    // different records fails here even if it prints the same.
    EXPECT_TRUE(sameStatement(q, again)) << sql << "\n" << text;
    // Printing the re-read records must give the same text again, so the canonical text is stable
    // after one step: printing, reading and printing again changes nothing.
    EXPECT_EQ(printStatement(again), text) << sql;
  }
}

}  // namespace
}  // namespace tavix
