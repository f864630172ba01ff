#include "sql/parser.h"

#include <cctype>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/number_rule.h"
#include "common/text.h"
#include "sql/aggregate_names.h"
#include "sql/tokenizer.h"

namespace tavix {

namespace {

constexpr size_t kNoMatch = SIZE_MAX;

// Words the grammar reads as keywords wherever they stand: none of them is
// a name, an alias or a bare value (NULL is a bare value, below).
constexpr std::string_view kReservedWords[] = {
    "all",    "and",     "as",     "asc",   "between", "by",     "case",   "desc",
    "distinct", "else",  "end",    "except", "exists", "filter", "from",   "group",
    "having", "ilike",   "in",     "inner", "intersect", "is",   "join",   "like",
    "limit",  "not",     "null",   "nulls", "offset",  "on",     "or",     "order",
    "over",   "qualify", "select", "then",  "union",   "using",  "when",   "where",
    "window", "with",
};

// Words that name a kind of join: no table alias may be one of them.
constexpr std::string_view kJoinWords[] = {"left", "right", "full", "outer", "cross", "natural"};

bool inList(std::string_view word, const std::string_view* list, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i)
    if (equalsIgnoreCase(word, list[i])) return true;
  return false;
}

bool isComparison(TokenKind k) noexcept {
  return k == TokenKind::eq || k == TokenKind::ne || k == TokenKind::lt || k == TokenKind::le ||
         k == TokenKind::gt || k == TokenKind::ge || k == TokenKind::double_eq;
}

CompareOp compareOpOf(TokenKind k) noexcept {
  switch (k) {
    case TokenKind::ne: return CompareOp::ne;
    case TokenKind::gt: return CompareOp::gt;
    case TokenKind::ge: return CompareOp::ge;
    case TokenKind::lt: return CompareOp::lt;
    case TokenKind::le: return CompareOp::le;
    default: return CompareOp::eq;
  }
}

// The tokens that may glue two parts of a bare value together
// ("2024-01-15", "10:30", "01/02/2024", "a.b").
bool isValueJoiner(TokenKind k) noexcept {
  return k == TokenKind::minus || k == TokenKind::slash || k == TokenKind::colon ||
         k == TokenKind::dot || k == TokenKind::plus;
}

// One level of nesting, given back when the production returns.
struct LevelGuard {
  int& level;
  explicit LevelGuard(int& l) : level(l) {}
  ~LevelGuard() { --level; }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;
};

class Parser {
 public:
  Parser(std::string_view sql, const std::vector<Token>& tokens, SyntaxTree& tree, ParsedQuery& q)
      : sql_(sql), toks_(tokens), tree_(tree), q_(q) {}

  Error run();

 private:
  // ---- tokens ----
  const Token& cur() const noexcept { return toks_[pos_]; }
  const Token& peek(size_t ahead = 1) const noexcept {
    const size_t at = pos_ + ahead;
    return at < toks_.size() ? toks_[at] : toks_.back();
  }
  TokenKind kind() const noexcept { return cur().kind; }
  bool is(TokenKind k) const noexcept { return cur().kind == k; }
  bool isWord(std::string_view keyword) const noexcept { return wordIs(sql_, cur(), keyword); }
  bool peekWord(size_t ahead, std::string_view keyword) const noexcept {
    return wordIs(sql_, peek(ahead), keyword);
  }
  std::string_view bytes(const Token& t) const noexcept { return tokenBytes(sql_, t); }
  static uint32_t tokenEnd(const Token& t) noexcept { return t.start + t.length; }
  uint32_t lastEnd() const noexcept { return pos_ == 0 ? 0 : tokenEnd(toks_[pos_ - 1]); }
  bool reserved(const Token& t) const noexcept {
    return t.kind == TokenKind::word && isReservedWord(bytes(t));
  }
  // A word that may continue a name: no keyword.
  bool nameWord(const Token& t) const noexcept {
    return t.kind == TokenKind::word && !isReservedWord(bytes(t));
  }
  // A word that may be an alias: no keyword, no leading digit.
  bool aliasWord(const Token& t) const noexcept {
    return nameWord(t) && !isDigit(bytes(t)[0]);
  }
  // Whether the current token ends the clause before WHERE.
  bool atClauseKeyword() const noexcept {
    return isWord("where") || (isWord("group") && peekWord(1, "by")) || isWord("having") ||
           (isWord("order") && peekWord(1, "by")) || isWord("limit") || isWord("offset") ||
           is(TokenKind::semicolon) || is(TokenKind::end);
  }

  // ---- nodes ----
  NodeId add(const Node& n) {
    tree_.nodes.push_back(n);
    return static_cast<NodeId>(tree_.nodes.size() - 1);
  }
  Node& node(NodeId id) noexcept { return tree_.nodes[id]; }
  void setList(NodeId id, const std::vector<NodeId>& items) {
    Node& n = node(id);
    n.list_begin = static_cast<uint32_t>(tree_.lists.size());
    n.list_count = static_cast<uint32_t>(items.size());
    tree_.lists.insert(tree_.lists.end(), items.begin(), items.end());
  }
  // A leaf of `kind` holding `text` that spans the current token, which it
  // consumes.
  NodeId leafOfToken(NodeKind kind, std::string_view text) {
    Node n;
    n.kind = kind;
    n.begin = cur().start;
    n.end = tokenEnd(cur());
    n.text = text;
    ++pos_;
    return add(n);
  }
  // The inner text of a quoted token, its doubled quotes resolved.
  std::string_view quotedText(const Token& t) {
    if (!t.escaped) return tokenInner(sql_, t);
    tree_.owned.push_back(unescapeToken(sql_, t));
    return tree_.owned.back();
  }

  // ---- errors ----
  Error syntax() const noexcept { return in_parens_ > 0 ? paren_error_ : clause_error_; }
  Error unexpected() const noexcept {
    if (is(TokenKind::unterminated)) return Error::UnterminatedQuotedValue;
    return syntax();
  }
  void enterClause(Error clause, Error in_parens) noexcept {
    clause_error_ = clause;
    paren_error_ = in_parens;
    depth_error_ = in_parens;
  }
  Error deeper() noexcept {
    if (++depth_ > kMaxNesting) return depth_error_;
    return Error::ok;
  }
  Error chainLink(int& links) const noexcept {
    if (++links + depth_ > kMaxNesting) return depth_error_;
    return Error::ok;
  }

  // ---- the statement ----
  void matchParens();
  Error prescanStatement();
  Error prescanJoinTypes() const;
  Error parseSelectList();
  Error parseSelectItem(SelectItem& item);
  Error parseAlias(SelectItem& item);
  Error parseTableRef(std::string& path, std::string& alias, bool& is_stdin);
  Error parseJoins();
  Error parseJoinKey(NodeId& out);
  Error parseClauses();
  Error parseGroupBy();
  Error parseOrderBy();
  Error parseLimitOffset();
  void parseWindowValue(Error negative, int32_t& out, Error& error);

  // ---- conditions ----
  Error parseCondition(NodeId& out);
  Error parseLogical(NodeId& out, bool is_or);
  Error parseNot(NodeId& out);
  Error parsePredicate(NodeId& out);
  Error parseTest(NodeId& out);
  Error parseValue(NodeId& out);
  bool barewordsAllowedRightOf(NodeId left) const;
  bool isBareName(const Node& v) const;
  bool isConditionGroup(size_t lparen) const noexcept;

  // ---- expressions ----
  Error parseExpr(NodeId& out);
  Error parseConcat(NodeId& out);
  Error parseAdditive(NodeId& out);
  Error parseMultiplicative(NodeId& out);
  Error parseUnary(NodeId& out);
  Error parsePrimary(NodeId& out);
  Error parseName(NodeId& out);
  Error parseCall(NodeId& out);
  Error parseCase(NodeId& out);
  Error parseCast(NodeId& out);
  Error parseExtract(NodeId& out);
  Error expectClose();
  Error binaryNode(NodeId left, BinaryOp op, size_t op_token, NodeId& out);

  std::string_view sql_;
  const std::vector<Token>& toks_;
  SyntaxTree& tree_;
  ParsedQuery& q_;
  size_t pos_ = 0;
  std::vector<size_t> close_of_;  // per token: the matching ")" of a "(", else kNoMatch
  int depth_ = 0;
  int in_parens_ = 0;
  Error clause_error_ = Error::InvalidQuery;
  Error paren_error_ = Error::InvalidExpression;
  Error depth_error_ = Error::InvalidExpression;
  // HAVING values may be calls, which its compiler names.
  bool value_calls_ = false;
  // The name run read last: its node, its first and last word's tokens and
  // where the part before the last word ends, so that a select item can
  // take that word as its alias ("Cost Total" is Cost under the label
  // Total).
  NodeId last_run_ = kNoNode;
  size_t last_run_first_token_ = SIZE_MAX;
  size_t last_run_token_ = SIZE_MAX;
  uint32_t last_run_prev_end_ = 0;
  NodeId item_first_node_ = 0;  // the first node of the select item being read
};

// Counts one level of nesting for the rest of the enclosing production.
#define TAVIX_DEEPER()   \
  TAVIX_TRY(deeper());   \
  const LevelGuard depth_guard_(depth_)

// Marks the rest of the enclosing production as inside parentheses.
#define TAVIX_IN_PARENS() \
  ++in_parens_;           \
  const LevelGuard paren_guard_(in_parens_)

void Parser::matchParens() {
  close_of_.assign(toks_.size(), kNoMatch);
  std::vector<size_t> open;
  for (size_t i = 0; i < toks_.size(); ++i) {
    if (toks_[i].kind == TokenKind::lparen) {
      open.push_back(i);
    } else if (toks_[i].kind == TokenKind::rparen && !open.empty()) {
      close_of_[open.back()] = i;
      open.pop_back();
    }
  }
}

// Refusals of a whole statement, wherever they stand, in the order a
// statement is refused by them: a comment or a second statement, a set
// operation, a sub-query other than IN (SELECT ...).
Error Parser::prescanStatement() {
  for (size_t i = 0; i < toks_.size(); ++i) {
    const Token& t = toks_[i];
    if (t.kind == TokenKind::comment) return Error::InvalidQuery;
    if (t.kind == TokenKind::semicolon && toks_[i + 1].kind != TokenKind::end)
      return Error::InvalidQuery;
  }
  for (const Token& t : toks_) {
    if (wordIs(sql_, t, "union") || wordIs(sql_, t, "intersect") || wordIs(sql_, t, "except"))
      return Error::UnsupportedSetOperation;
  }
  for (size_t i = 0; i + 1 < toks_.size(); ++i) {
    if (toks_[i].kind != TokenKind::lparen || !wordIs(sql_, toks_[i + 1], "select")) continue;
    if (i > 0 && wordIs(sql_, toks_[i - 1], "in")) continue;
    return Error::SubqueriesNotSupported;
  }
  return Error::ok;
}

// A join of a kind the dialect lacks, anywhere from the current token on.
Error Parser::prescanJoinTypes() const {
  for (size_t i = pos_; i + 1 < toks_.size(); ++i) {
    const Token& t = toks_[i];
    if (t.kind != TokenKind::word) continue;
    const bool sided =
        wordIs(sql_, t, "left") || wordIs(sql_, t, "right") || wordIs(sql_, t, "full");
    size_t next = i + 1;
    if (sided && wordIs(sql_, toks_[next], "outer")) ++next;
    if ((sided || wordIs(sql_, t, "outer") || wordIs(sql_, t, "cross")) &&
        wordIs(sql_, toks_[next], "join"))
      return Error::UnsupportedJoinType;
    if (wordIs(sql_, t, "natural")) {
      for (std::string_view k : {"join", "inner", "left", "right", "full", "cross"})
        if (wordIs(sql_, toks_[next], k)) return Error::UnsupportedJoinType;
    }
  }
  return Error::ok;
}

Error Parser::run() {
  matchParens();
  TAVIX_TRY(prescanStatement());
  // The statement is SELECT and what follows it: a word before SELECT
  // (EXPLAIN, a stray DISTINCT) is no part of the dialect.
  if (!isWord("select")) return Error::InvalidQuery;
  ++pos_;
  if (isWord("distinct")) {
    q_.distinct = true;
    ++pos_;
  }
  TAVIX_TRY(parseSelectList());
  if (!isWord("from")) return unexpected();
  ++pos_;
  TAVIX_TRY(prescanJoinTypes());
  enterClause(Error::InvalidQuery, Error::InvalidQuery);
  TAVIX_TRY(parseTableRef(q_.source, q_.from_alias, q_.from_stdin));
  TAVIX_TRY(parseJoins());
  TAVIX_TRY(parseClauses());
  if (is(TokenKind::semicolon)) ++pos_;
  if (!is(TokenKind::end)) return unexpected();
  return Error::ok;
}

// ---- the select list ----

Error Parser::parseSelectList() {
  enterClause(Error::InvalidQuery, Error::InvalidExpression);
  if (is(TokenKind::star) && peekWord(1, "from")) {
    q_.select_star = true;
    ++pos_;
    return Error::ok;
  }
  // A list with no item at all would answer rows without columns.
  if (isWord("from") || is(TokenKind::end)) return Error::InvalidQuery;
  for (;;) {
    // An empty item ("a,, b", "SELECT , a") is a typo.
    if (is(TokenKind::comma)) return Error::InvalidQuery;
    SelectItem item;
    TAVIX_TRY(parseSelectItem(item));
    q_.items.push_back(item);
    if (!is(TokenKind::comma)) return Error::ok;
    ++pos_;
  }
}

Error Parser::parseSelectItem(SelectItem& item) {
  const uint32_t begin = cur().start;
  item_first_node_ = static_cast<NodeId>(tree_.nodes.size());
  last_run_ = kNoNode;
  if (is(TokenKind::star)) {
    // `*` beside other items: an item of its own, which the select list
    // compilers refuse.
    item.expr = leafOfToken(NodeKind::star, {});
  } else {
    TAVIX_TRY(parseExpr(item.expr));
  }
  TAVIX_TRY(parseAlias(item));
  item.begin = begin;
  item.end = lastEnd();
  return Error::ok;
}

// The alias of a select item: AS and a word or a quoted text, or a bare
// word; else, when the item ends in a name of several words, its last word
// ("Cost Total" is the column Cost under the label Total).
Error Parser::parseAlias(SelectItem& item) {
  if (isWord("as")) {
    ++pos_;
    const Token& t = cur();
    if (t.kind == TokenKind::text || t.kind == TokenKind::name) {
      item.alias = quotedText(t);
    } else if (aliasWord(t)) {
      item.alias = bytes(t);
    } else {
      return unexpected();
    }
    item.has_alias = true;
    ++pos_;
    return Error::ok;
  }
  if (node(item.expr).kind == NodeKind::star) return Error::ok;
  if (aliasWord(cur())) {
    item.alias = bytes(cur());
    item.has_alias = true;
    ++pos_;
    return Error::ok;
  }
  if (last_run_ == kNoNode || last_run_token_ + 1 != pos_) return Error::ok;
  Node& run = node(last_run_);
  const Token& last = toks_[last_run_token_];
  if (!run.has(kMultiWord) || !aliasWord(last)) return Error::ok;
  item.alias = bytes(last);
  item.has_alias = true;
  // The run ends at its part before the alias, and so does every node of
  // the item whose span ended with it.
  const uint32_t old_end = run.end;
  const uint32_t text_start = static_cast<uint32_t>(run.text.data() - sql_.data());
  run.text = sql_.substr(text_start, last_run_prev_end_ - text_start);
  if (last_run_token_ == last_run_first_token_ + 1) run.flags &= ~kMultiWord;
  for (NodeId id = item_first_node_; id < tree_.nodes.size(); ++id)
    if (tree_.nodes[id].end == old_end) tree_.nodes[id].end = last_run_prev_end_;
  return Error::ok;
}

// ---- FROM and JOIN ----

// A table: a quoted path (any bytes), or a bare path that runs to the
// first blank; then at most one alias, after an optional AS. Only the bare
// words stdin and - (lower case) stand for standard input: a quoted path is
// always a file.
Error Parser::parseTableRef(std::string& path, std::string& alias, bool& is_stdin) {
  const Token& first = cur();
  is_stdin = false;
  if (first.kind == TokenKind::text || first.kind == TokenKind::name) {
    path = std::string(quotedText(first));
    ++pos_;
  } else if (isBarePathToken(first.kind)) {
    const size_t start = pos_;
    ++pos_;
    while (isBarePathToken(kind()) && !cur().space_before) ++pos_;
    if (pos_ == start + 1 && reserved(first)) return Error::InvalidQuery;
    path = std::string(sql_.substr(first.start, lastEnd() - first.start));
    is_stdin = path == "stdin" || path == "-";
  } else {
    return Error::InvalidQuery;
  }
  // A comma between tables is the old form of a cross join.
  if (is(TokenKind::comma)) return Error::UnsupportedJoinType;
  const bool as = isWord("as");
  if (as) ++pos_;
  if (aliasWord(cur()) && !inList(bytes(cur()), kJoinWords, std::size(kJoinWords))) {
    alias = toLowerCopy(bytes(cur()));
    ++pos_;
  } else if (as) {
    return Error::InvalidQuery;
  }
  if (is(TokenKind::comma)) return Error::UnsupportedJoinType;
  return Error::ok;
}

Error Parser::parseJoinKey(NodeId& out) {
  if (!is(TokenKind::word) && !is(TokenKind::name)) return Error::InvalidJoinSyntax;
  if (reserved(cur())) return Error::InvalidJoinSyntax;
  return parseName(out);
}

Error Parser::parseJoins() {
  for (;;) {
    const bool inner = isWord("inner") && peekWord(1, "join");
    if (!inner && !isWord("join")) return Error::ok;
    pos_ += inner ? 2 : 1;
    JoinClause join;
    join.left_alias = q_.joins.empty() ? q_.from_alias : q_.joins.back().alias;
    enterClause(Error::InvalidQuery, Error::InvalidQuery);
    TAVIX_TRY(parseTableRef(join.table, join.alias, join.is_stdin));
    if (!isWord("on")) {
      // A join without ON, or a word after the table's name and alias.
      const bool next_join = isWord("join") || (isWord("inner") && peekWord(1, "join"));
      return next_join || atClauseKeyword() ? Error::InvalidJoinSyntax : unexpected();
    }
    ++pos_;
    enterClause(Error::InvalidJoinSyntax, Error::InvalidJoinSyntax);
    TAVIX_TRY(parseJoinKey(join.left_key));
    if (!is(TokenKind::eq)) return Error::InvalidJoinSyntax;
    ++pos_;
    TAVIX_TRY(parseJoinKey(join.right_key));
    q_.joins.push_back(std::move(join));
    // ON takes one equality: anything after it (AND a second one) names no
    // column of the table.
    const bool next_join = isWord("join") || (isWord("inner") && peekWord(1, "join"));
    if (!next_join && !atClauseKeyword())
      return is(TokenKind::unterminated) ? Error::UnterminatedQuotedValue
                                         : Error::JoinColumnNotFound;
  }
}

// ---- the clauses after FROM ----

Error Parser::parseClauses() {
  if (isWord("where")) {
    ++pos_;
    enterClause(Error::InvalidExpression, Error::InvalidExpression);
    TAVIX_TRY(parseCondition(q_.where_node));
  }
  if (isWord("group") && peekWord(1, "by")) {
    pos_ += 2;
    TAVIX_TRY(parseGroupBy());
  }
  if (isWord("having")) {
    ++pos_;
    enterClause(Error::InvalidExpression, Error::InvalidExpression);
    value_calls_ = true;
    TAVIX_TRY(parseCondition(q_.having_node));
    value_calls_ = false;
  }
  if (isWord("order") && peekWord(1, "by")) {
    pos_ += 2;
    TAVIX_TRY(parseOrderBy());
  }
  if (isWord("limit") || isWord("offset")) TAVIX_TRY(parseLimitOffset());
  return Error::ok;
}

Error Parser::parseGroupBy() {
  enterClause(Error::InvalidQuery, Error::InvalidQuery);
  for (;;) {
    // An empty key ("GROUP BY , k", "GROUP BY k,") is a typo.
    if (is(TokenKind::comma) || atClauseKeyword()) return unexpected();
    NodeId key = kNoNode;
    TAVIX_TRY(parseExpr(key));
    q_.group_keys.push_back(key);
    if (!is(TokenKind::comma)) break;
    ++pos_;
  }
  const bool ends = isWord("having") || (isWord("order") && peekWord(1, "by")) ||
                    isWord("limit") || isWord("offset") || is(TokenKind::semicolon) ||
                    is(TokenKind::end);
  return ends ? Error::ok : unexpected();
}

Error Parser::parseOrderBy() {
  enterClause(Error::OrderByColumnNotFound, Error::OrderByColumnNotFound);
  for (;;) {
    if (is(TokenKind::comma) || isWord("limit") || isWord("offset") ||
        is(TokenKind::semicolon) || is(TokenKind::end))
      return unexpected();
    OrderKey key;
    TAVIX_TRY(parseExpr(key.expr));
    if (isWord("asc") || isWord("desc")) {
      key.descending = isWord("desc");
      ++pos_;
    }
    q_.order_keys.push_back(key);
    if (!is(TokenKind::comma)) break;
    ++pos_;
  }
  // A word after a key's direction (a second direction, NULLS FIRST) is no
  // part of the dialect.
  const bool ends =
      isWord("limit") || isWord("offset") || is(TokenKind::semicolon) || is(TokenKind::end);
  return ends ? Error::ok : unexpected();
}

// One LIMIT or OFFSET value: an integer, its sign glued to it. A value that
// is none leaves its error in `error` and the reading at the next LIMIT,
// OFFSET or end, so that LIMIT's error is reported before OFFSET's whatever
// their order.
void Parser::parseWindowValue(Error negative, int32_t& out, Error& error) {
  const size_t start = pos_;
  if ((is(TokenKind::minus) || is(TokenKind::plus)) && peek().kind == TokenKind::number &&
      !peek().space_before)
    ++pos_;
  if (is(TokenKind::number)) {
    const uint32_t begin = toks_[start].start;
    const std::string_view text = sql_.substr(begin, tokenEnd(cur()) - begin);
    ++pos_;
    int32_t value = 0;
    error = parseInteger(text, value);
    if (error == Error::ok && value < 0) error = negative;
    if (error == Error::ok) out = value;
  } else {
    pos_ = start;
    error = Error::InvalidCharacter;
  }
  if (error == Error::ok) return;
  while (!is(TokenKind::end) && !is(TokenKind::semicolon) && !isWord("limit") && !isWord("offset"))
    ++pos_;
}

Error Parser::parseLimitOffset() {
  Error limit_error = Error::ok;
  Error offset_error = Error::ok;
  bool seen_limit = false;
  bool seen_offset = false;
  while (isWord("limit") || isWord("offset")) {
    const bool limit = isWord("limit");
    if ((limit && seen_limit) || (!limit && seen_offset)) break;
    ++pos_;
    if (limit) {
      seen_limit = true;
      parseWindowValue(Error::NegativeLimitNotAllowed, q_.limit, limit_error);
    } else {
      seen_offset = true;
      q_.has_offset = true;
      parseWindowValue(Error::NegativeOffsetNotAllowed, q_.offset, offset_error);
    }
  }
  TAVIX_TRY(limit_error);
  TAVIX_TRY(offset_error);
  // Anything after the window (a second LIMIT, a clause out of its place)
  // is no part of it.
  if (!is(TokenKind::semicolon) && !is(TokenKind::end)) return Error::InvalidCharacter;
  return Error::ok;
}

// ---- conditions ----

Error Parser::parseCondition(NodeId& out) { return parseLogical(out, true); }

// A chain of ORs of ANDs, each chain one node over its terms in order, so
// that no chain deepens the tree however long it is.
Error Parser::parseLogical(NodeId& out, bool is_or) {
  const uint32_t begin = cur().start;
  const std::string_view word = is_or ? "or" : "and";
  NodeId first = kNoNode;
  TAVIX_TRY(is_or ? parseLogical(first, false) : parseNot(first));
  if (!isWord(word)) {
    out = first;
    return Error::ok;
  }
  std::vector<NodeId> terms{first};
  while (isWord(word)) {
    ++pos_;
    NodeId term = kNoNode;
    TAVIX_TRY(is_or ? parseLogical(term, false) : parseNot(term));
    terms.push_back(term);
  }
  Node n;
  n.kind = is_or ? NodeKind::logical_or : NodeKind::logical_and;
  n.begin = begin;
  n.end = lastEnd();
  out = add(n);
  setList(out, terms);
  return Error::ok;
}

// NOT binds to the one test or group that follows it.
Error Parser::parseNot(NodeId& out) {
  if (!isWord("not")) return parsePredicate(out);
  const uint32_t begin = cur().start;
  ++pos_;
  TAVIX_DEEPER();
  NodeId inner = kNoNode;
  TAVIX_TRY(parseNot(inner));
  Node n;
  n.kind = NodeKind::logical_not;
  n.begin = begin;
  n.end = lastEnd();
  n.a = inner;
  out = add(n);
  return Error::ok;
}

// Whether the "(" at `lparen` opens a condition rather than an expression:
// its own level (nested parentheses and CASE ... END skipped) holds a
// comparison or a condition keyword. A level that is one group and nothing
// else ("((a = 1))") is decided by that group.
bool Parser::isConditionGroup(size_t lparen) const noexcept {
  for (;;) {
    const size_t close = close_of_[lparen];
    const size_t end = close == kNoMatch ? toks_.size() - 1 : close;
    if (lparen + 1 < end && toks_[lparen + 1].kind == TokenKind::lparen &&
        close_of_[lparen + 1] != kNoMatch && close_of_[lparen + 1] + 1 == end) {
      lparen = lparen + 1;
      continue;
    }
    int cases = 0;
    for (size_t i = lparen + 1; i < end; ++i) {
      const Token& t = toks_[i];
      if (t.kind == TokenKind::lparen) {
        if (close_of_[i] == kNoMatch) return false;
        i = close_of_[i];
        continue;
      }
      if (wordIs(sql_, t, "case")) {
        ++cases;
        continue;
      }
      if (cases > 0) {
        if (wordIs(sql_, t, "end")) --cases;
        continue;
      }
      if (isComparison(t.kind)) return true;
      if (t.kind == TokenKind::word) {
        const std::string_view w = tokenBytes(sql_, t);
        for (std::string_view k : {"and", "or", "not", "between", "in", "like", "ilike", "is"})
          if (equalsIgnoreCase(w, k)) return true;
      }
    }
    return false;
  }
}

// A bare word right of a test is the text it spells ("category = office").
// That reading is kept where the left side is a column (or, in HAVING, an
// aggregate); right of any other expression a bare word would be read as a
// column by other SQL, so it is refused: `10 < price`, `upper(a) = b`.
bool Parser::barewordsAllowedRightOf(NodeId left) const {
  const Node& n = tree_.nodes[left];
  if (n.kind == NodeKind::column) return true;
  return n.kind == NodeKind::call && findAggregateName(n.text) != nullptr;
}

bool Parser::isBareName(const Node& v) const {
  if (v.kind != NodeKind::value || v.has(kQuoted) || v.text.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(v.text[0]);
  if (!(std::isalpha(first) || first == '_' || first >= 0x80)) return false;
  if (equalsIgnoreCase(v.text, "null")) return false;
  for (const char c : v.text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (!(std::isalnum(b) || b == '_' || b >= 0x80)) return false;
  }
  return true;
}

Error Parser::parsePredicate(NodeId& out) {
  if (!is(TokenKind::lparen) || !isConditionGroup(pos_)) return parseTest(out);
  ++pos_;
  TAVIX_DEEPER();
  TAVIX_TRY(parseCondition(out));
  return expectClose();
}

Error Parser::parseTest(NodeId& out) {
  const uint32_t begin = cur().start;
  Node n;
  n.begin = begin;
  TAVIX_TRY(parseConcat(n.a));
  if (isComparison(kind())) {
    if (is(TokenKind::double_eq)) return unexpected();
    n.kind = NodeKind::compare;
    n.op = static_cast<uint8_t>(compareOpOf(kind()));
    ++pos_;
    TAVIX_TRY(parseValue(n.b));
  } else if (isWord("is")) {
    ++pos_;
    if (isWord("not")) {
      n.flags |= kNegated;
      ++pos_;
    }
    if (!isWord("null")) return unexpected();
    ++pos_;
    n.kind = NodeKind::is_null;
  } else {
    if (isWord("not") && (peekWord(1, "between") || peekWord(1, "in") || peekWord(1, "like") ||
                          peekWord(1, "ilike"))) {
      n.flags |= kNegated;
      ++pos_;
    }
    if (isWord("between")) {
      ++pos_;
      n.kind = NodeKind::between;
      TAVIX_TRY(parseValue(n.b));
      if (!isWord("and")) return unexpected();
      ++pos_;
      TAVIX_TRY(parseValue(n.c));
    } else if (isWord("like") || isWord("ilike")) {
      if (isWord("ilike")) n.flags |= kIlike;
      ++pos_;
      n.kind = NodeKind::like;
      TAVIX_TRY(parseValue(n.b));
    } else if (isWord("in")) {
      ++pos_;
      if (!is(TokenKind::lparen)) return unexpected();
      const size_t open = pos_;
      ++pos_;
      if (isWord("select")) {
        // A sub-query: read past, never run; the statement is refused once
        // the rest of it is read.
        if (close_of_[open] == kNoMatch) return unexpected();
        pos_ = close_of_[open] + 1;
        n.kind = NodeKind::in_subquery;
      } else {
        n.kind = NodeKind::in_list;
        std::vector<NodeId> items;
        for (;;) {
          NodeId item = kNoNode;
          TAVIX_TRY(parseValue(item));
          items.push_back(item);
          if (!is(TokenKind::comma)) break;
          ++pos_;
        }
        TAVIX_TRY(expectClose());
        if (!barewordsAllowedRightOf(n.a)) {
          for (const NodeId v : items)
            if (isBareName(node(v))) return Error::InvalidExpression;
        }
        n.end = lastEnd();
        out = add(n);
        setList(out, items);
        return Error::ok;
      }
    } else {
      // A condition needs an operator.
      return unexpected();
    }
  }
  if (n.kind != NodeKind::is_null && !barewordsAllowedRightOf(n.a)) {
    for (const NodeId v : {n.b, n.c})
      if (v != kNoNode && isBareName(node(v))) return Error::InvalidExpression;
  }
  n.end = lastEnd();
  out = add(n);
  return Error::ok;
}

// One value right of an operator: a quoted text, or a number or word with
// a sign glued before it and further words and numbers glued on by "-",
// "/", ":", "." or "+" ("-5", "2024-01-15", "10:30", "office"). Nothing
// else is part of it: "5*2", "3,", "10AND", "N'pen'" and "10::int" leave a
// token the condition does not take. HAVING takes a call too, which its
// compiler names.
Error Parser::parseValue(NodeId& out) {
  const Token& t = cur();
  Node n;
  n.kind = NodeKind::value;
  n.begin = t.start;
  if (t.kind == TokenKind::text || t.kind == TokenKind::name) {
    n.text = quotedText(t);
    n.flags |= kQuoted;
    if (t.kind == TokenKind::name) n.flags |= kDoubleQuoted;
    ++pos_;
    n.end = lastEnd();
    out = add(n);
    return Error::ok;
  }
  if (t.kind == TokenKind::word && peek().kind == TokenKind::lparen) {
    if (!value_calls_) return unexpected();
    return parseCall(out);
  }
  size_t p = pos_;
  if ((t.kind == TokenKind::minus || t.kind == TokenKind::plus) && !peek().space_before &&
      (peek().kind == TokenKind::number || peek().kind == TokenKind::word))
    ++p;
  const Token& first = toks_[p];
  const bool keyword = reserved(first) && !equalsIgnoreCase(bytes(first), "null");
  if ((first.kind != TokenKind::word && first.kind != TokenKind::number) || keyword)
    return unexpected();
  ++p;
  while (p + 1 < toks_.size() && isValueJoiner(toks_[p].kind) && !toks_[p].space_before &&
         (toks_[p + 1].kind == TokenKind::word || toks_[p + 1].kind == TokenKind::number) &&
         !toks_[p + 1].space_before)
    p += 2;
  pos_ = p;
  n.end = lastEnd();
  n.text = sql_.substr(n.begin, n.end - n.begin);
  out = add(n);
  return Error::ok;
}

// ---- expressions ----

Error Parser::expectClose() {
  if (!is(TokenKind::rparen)) return unexpected();
  ++pos_;
  return Error::ok;
}

// An expression, with IS [NOT] NULL after it (a select item "x IS NULL").
Error Parser::parseExpr(NodeId& out) {
  const uint32_t begin = cur().start;
  TAVIX_TRY(parseConcat(out));
  if (!isWord("is")) return Error::ok;
  ++pos_;
  Node n;
  n.kind = NodeKind::is_null;
  n.begin = begin;
  n.a = out;
  if (isWord("not")) {
    n.flags |= kNegated;
    ++pos_;
  }
  if (!isWord("null")) return unexpected();
  ++pos_;
  n.end = lastEnd();
  out = add(n);
  return Error::ok;
}

Error Parser::binaryNode(NodeId left, BinaryOp op, size_t op_token, NodeId& out) {
  const size_t after = pos_;
  NodeId right = kNoNode;
  if (op == BinaryOp::concat) {
    TAVIX_TRY(parseAdditive(right));
  } else if (op == BinaryOp::add || op == BinaryOp::subtract) {
    TAVIX_TRY(parseMultiplicative(right));
  } else {
    TAVIX_TRY(parseUnary(right));
  }
  Node n;
  n.kind = NodeKind::binary;
  n.op = static_cast<uint8_t>(op);
  n.begin = node(left).begin;
  n.end = lastEnd();
  n.a = left;
  n.b = right;
  if (!toks_[op_token].space_before || !toks_[after].space_before) n.flags |= kUnspaced;
  out = add(n);
  return Error::ok;
}

// Each operator of a chain counts as a level of nesting: the chain builds
// a tree as deep as itself, which every walk of the tree descends.
Error Parser::parseConcat(NodeId& out) {
  TAVIX_TRY(parseAdditive(out));
  int links = 0;
  while (is(TokenKind::concat)) {
    TAVIX_TRY(chainLink(links));
    const size_t op = pos_++;
    TAVIX_TRY(binaryNode(out, BinaryOp::concat, op, out));
  }
  return Error::ok;
}

Error Parser::parseAdditive(NodeId& out) {
  TAVIX_TRY(parseMultiplicative(out));
  int links = 0;
  while (is(TokenKind::plus) || is(TokenKind::minus)) {
    TAVIX_TRY(chainLink(links));
    const BinaryOp b = is(TokenKind::plus) ? BinaryOp::add : BinaryOp::subtract;
    const size_t op = pos_++;
    TAVIX_TRY(binaryNode(out, b, op, out));
  }
  return Error::ok;
}

Error Parser::parseMultiplicative(NodeId& out) {
  TAVIX_TRY(parseUnary(out));
  int links = 0;
  for (;;) {
    BinaryOp b;
    if (is(TokenKind::star)) {
      b = BinaryOp::multiply;
    } else if (is(TokenKind::slash)) {
      b = BinaryOp::divide;
    } else if (is(TokenKind::percent)) {
      b = BinaryOp::modulo;
    } else {
      return Error::ok;
    }
    TAVIX_TRY(chainLink(links));
    const size_t op = pos_++;
    TAVIX_TRY(binaryNode(out, b, op, out));
  }
}

Error Parser::parseUnary(NodeId& out) {
  if (!is(TokenKind::minus) && !is(TokenKind::plus)) return parsePrimary(out);
  const bool minus = is(TokenKind::minus);
  const uint32_t begin = cur().start;
  ++pos_;
  TAVIX_DEEPER();
  NodeId inner = kNoNode;
  TAVIX_TRY(parseUnary(inner));
  if (!minus) {
    // A plus sign changes nothing; the operand's span takes it.
    node(inner).begin = begin;
    out = inner;
    return Error::ok;
  }
  Node n;
  n.kind = NodeKind::negate;
  n.begin = begin;
  n.end = lastEnd();
  n.a = inner;
  out = add(n);
  return Error::ok;
}

Error Parser::parsePrimary(NodeId& out) {
  const Token& t = cur();
  Node n;
  n.begin = t.start;
  switch (t.kind) {
    case TokenKind::number:
      out = leafOfToken(NodeKind::number, bytes(t));
      return Error::ok;
    case TokenKind::text:
      out = leafOfToken(NodeKind::text, quotedText(t));
      return Error::ok;
    case TokenKind::name:
      return parseName(out);
    case TokenKind::lparen: {
      ++pos_;
      TAVIX_DEEPER();
      TAVIX_IN_PARENS();
      TAVIX_TRY(parseExpr(out));
      TAVIX_TRY(expectClose());
      // The expression's span takes its parentheses.
      node(out).begin = t.start;
      node(out).end = lastEnd();
      return Error::ok;
    }
    case TokenKind::word:
      if (isWord("case")) return parseCase(out);
      if (peek().kind == TokenKind::lparen) {
        if (isWord("cast")) return parseCast(out);
        if (isWord("extract")) return parseExtract(out);
        if (reserved(t)) return unexpected();
        return parseCall(out);
      }
      if (reserved(t)) return unexpected();
      return parseName(out);
    default:
      return unexpected();
  }
}

// A name: a "quoted name", or words (and numbers) in a run, each part no
// keyword and no call, the first optionally after a table alias and a
// glued "." ("i.price", "Cost Total", "b.Preis €", "b.2024", "t.*").
Error Parser::parseName(NodeId& out) {
  const Token& first = cur();
  Node n;
  n.kind = NodeKind::column;
  n.begin = first.start;
  if (first.kind == TokenKind::word && peek().kind == TokenKind::dot && !peek().space_before &&
      !peek(2).space_before) {
    Node qualifier;
    qualifier.kind = NodeKind::qualifier;
    qualifier.begin = first.start;
    qualifier.end = tokenEnd(first);
    qualifier.text = bytes(first);
    const Token& after = peek(2);
    if (after.kind == TokenKind::star) {
      n.kind = NodeKind::star;
      n.a = add(qualifier);
      pos_ += 3;
      n.end = lastEnd();
      out = add(n);
      return Error::ok;
    }
    const bool part = after.kind == TokenKind::name || after.kind == TokenKind::number ||
                      (after.kind == TokenKind::word && !reserved(after));
    if (!part) {
      pos_ += 2;
      return unexpected();
    }
    n.a = add(qualifier);
    pos_ += 2;
  }
  const Token& part = cur();
  if (part.kind == TokenKind::name) {
    n.text = quotedText(part);
    n.flags |= kQuoted;
    ++pos_;
    n.end = lastEnd();
    out = add(n);
    return Error::ok;
  }
  if (part.kind != TokenKind::word && part.kind != TokenKind::number) return unexpected();
  const size_t first_part = pos_;
  ++pos_;
  uint32_t prev_end = tokenEnd(part);
  // Further words of the name: no keyword, no call, no qualifier.
  while ((nameWord(cur()) || is(TokenKind::number)) && cur().space_before &&
         peek().kind != TokenKind::lparen &&
         !(peek().kind == TokenKind::dot && !peek().space_before)) {
    prev_end = lastEnd();
    ++pos_;
  }
  n.text = sql_.substr(part.start, lastEnd() - part.start);
  n.end = lastEnd();
  if (pos_ - first_part > 1) n.flags |= kMultiWord;
  out = add(n);
  last_run_ = out;
  last_run_first_token_ = first_part;
  last_run_token_ = pos_ - 1;
  last_run_prev_end_ = prev_end;
  return Error::ok;
}

// name([DISTINCT] arg, ...), name(*), name().
Error Parser::parseCall(NodeId& out) {
  const Token& name = cur();
  Node n;
  n.kind = NodeKind::call;
  n.begin = name.start;
  n.text = bytes(name);
  pos_ += 2;  // the name and "("
  TAVIX_DEEPER();
  TAVIX_IN_PARENS();
  std::vector<NodeId> args;
  if (isWord("distinct")) {
    n.flags |= kDistinct;
    ++pos_;
  }
  // "*" stands for the row in count(*) alone.
  if (is(TokenKind::star) && peek().kind == TokenKind::rparen && !n.has(kDistinct) &&
      equalsIgnoreCase(n.text, "count")) {
    args.push_back(leafOfToken(NodeKind::star, {}));
  } else if (!is(TokenKind::rparen) || n.has(kDistinct)) {
    for (;;) {
      NodeId arg = kNoNode;
      TAVIX_TRY(parseExpr(arg));
      args.push_back(arg);
      if (!is(TokenKind::comma)) break;
      ++pos_;
    }
  }
  TAVIX_TRY(expectClose());
  n.end = lastEnd();
  out = add(n);
  setList(out, args);
  return Error::ok;
}

// CASE WHEN condition THEN result [WHEN ...] [ELSE result] END.
Error Parser::parseCase(NodeId& out) {
  Node n;
  n.kind = NodeKind::case_when;
  n.begin = cur().start;
  ++pos_;
  TAVIX_DEEPER();
  TAVIX_IN_PARENS();
  if (!isWord("when")) return unexpected();
  std::vector<NodeId> branches;
  // Each WHEN's condition reads its values as WHERE does.
  const bool calls = value_calls_;
  value_calls_ = false;
  while (isWord("when")) {
    ++pos_;
    NodeId condition = kNoNode;
    TAVIX_TRY(parseCondition(condition));
    if (!isWord("then")) return unexpected();
    ++pos_;
    NodeId result = kNoNode;
    TAVIX_TRY(parseExpr(result));
    branches.push_back(condition);
    branches.push_back(result);
  }
  value_calls_ = calls;
  if (isWord("else")) {
    ++pos_;
    n.flags |= kHasElse;
    TAVIX_TRY(parseExpr(n.b));
  }
  if (!isWord("end")) return unexpected();
  ++pos_;
  n.end = lastEnd();
  out = add(n);
  setList(out, branches);
  return Error::ok;
}

// CAST(expr AS type): the type one word, or DOUBLE PRECISION or CHARACTER
// VARYING, and an optional list of numbers in parentheses (DECIMAL(10, 2),
// VARCHAR(20)).
Error Parser::parseCast(NodeId& out) {
  Node n;
  n.kind = NodeKind::cast;
  n.begin = cur().start;
  pos_ += 2;  // CAST and "("
  TAVIX_DEEPER();
  TAVIX_IN_PARENS();
  TAVIX_TRY(parseExpr(n.a));
  if (!isWord("as")) return unexpected();
  ++pos_;
  if (!is(TokenKind::word)) return unexpected();
  const Token& type = cur();
  ++pos_;
  uint32_t type_end = tokenEnd(type);
  if ((wordIs(sql_, type, "double") && isWord("precision")) ||
      (wordIs(sql_, type, "character") && isWord("varying"))) {
    type_end = tokenEnd(cur());
    ++pos_;
  }
  n.text = sql_.substr(type.start, type_end - type.start);
  std::vector<NodeId> params;
  if (is(TokenKind::lparen)) {
    ++pos_;
    for (;;) {
      if (!is(TokenKind::number)) return unexpected();
      params.push_back(leafOfToken(NodeKind::number, bytes(cur())));
      if (!is(TokenKind::comma)) break;
      ++pos_;
    }
    TAVIX_TRY(expectClose());
  }
  TAVIX_TRY(expectClose());
  n.end = lastEnd();
  out = add(n);
  setList(out, params);
  return Error::ok;
}

// EXTRACT(part FROM expr): the part one bare word.
Error Parser::parseExtract(NodeId& out) {
  Node n;
  n.kind = NodeKind::extract;
  n.begin = cur().start;
  pos_ += 2;  // EXTRACT and "("
  TAVIX_DEEPER();
  TAVIX_IN_PARENS();
  if (!is(TokenKind::word) || reserved(cur())) return unexpected();
  n.text = bytes(cur());
  ++pos_;
  if (!isWord("from")) return unexpected();
  ++pos_;
  TAVIX_TRY(parseExpr(n.a));
  TAVIX_TRY(expectClose());
  n.end = lastEnd();
  out = add(n);
  return Error::ok;
}

}  // namespace

bool isReservedWord(std::string_view word) noexcept {
  return inList(word, kReservedWords, std::size(kReservedWords));
}

Error parseStatementTree(std::string_view sql, ParsedQuery& out) {
  try {
    auto tree = std::make_shared<SyntaxTree>();
    tree->sql.assign(sql);
    ParsedQuery q;
    {
      std::vector<Token> tokens;
      TAVIX_TRY(tokenizeStatement(tree->sql, tokens));
      Parser parser(tree->sql, tokens, *tree, q);
      TAVIX_TRY(parser.run());
    }
    tree->nodes.shrink_to_fit();
    tree->lists.shrink_to_fit();
    q.tree = std::move(tree);
    out = std::move(q);
    return Error::ok;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace tavix
