/*
 * Turns the GROUP BY items of a statement into key specs, then gives each record's part for each
 * key. compileGroupKeys resolves positions and aliases, and it tries the strftime/date_part,
 * substr and round forms over a plain column first. Otherwise it compiles the item as an
 * expression, and an expression that only reads one slot becomes a plain column key.
 * computeKeyPart serves every kind except a non-arithmetic expression, writing into one caller
 * scratch buffer sized by keyPartScratchBytes. evalKeyPart computes the remaining kind from an
 * arena. keyFieldSpan tells the scan how many leading fields to cut.
 */
#include "exec/group/group_keys.h"

#include <algorithm>

#include "common/number_rule.h"
#include "engine/expr/expr_functions.h"
#include "engine/expr/number_text.h"
#include "engine/output/answer_budget.h"
#include "sql/tree_text.h"

namespace tavix {

namespace {

// The column an expression of the record reads as it is, if it is one.
bool plainColumnOf(const SyntaxTree& tree, NodeId id, ExprBinder& binder, uint64_t& column) {
  // Only a bare column node counts, and a failed bind returns false rather than an error, so the
  // caller falls back to compiling the item as an expression.
  const Node& n = tree[id];
  if (n.kind != NodeKind::column) return false;
  return binder.bindColumn(tree, id, column) == Error::ok;
}

template <typename Unsigned>
bool unsignedLiteral(const SyntaxTree& tree, NodeId id, Unsigned& out) noexcept {
  // Anything but a number literal that parseInteger accepts into `Unsigned` rejects the form, and
  // the call is then compiled as a general expression.
  const Node& n = tree[id];
  return n.kind == NodeKind::number && parseInteger(n.text, out) == Error::ok;
}

// strftime('<format>', col), date_part('<part>', col), substr(col, start[,
// len]) with unsigned numbers, round(col[, digits]): the key forms with
// rules of their own. False when `id` is none of them over a plain column.
bool keyForm(const SyntaxTree& tree, NodeId id, ExprBinder& binder, GroupKeySpec& key) {
  const Node& n = tree[id];
  if (n.kind != NodeKind::call) return false;
  const auto arg = [&](uint32_t i) { return tree.listItem(n, i); };
  if ((equalsIgnoreCase(n.text, "strftime") || equalsIgnoreCase(n.text, "date_part")) &&
      n.list_count == 2) {
    std::string_view format;
    const Node& f = tree[arg(0)];
    // date_part gets its format from isDatePartCall; strftime takes its format from a text literal
    // or from a quoted name, which is read as the format text.
    if (isDatePartCall(tree, id, format)) {
      key.format.assign(format);
    } else if (equalsIgnoreCase(n.text, "strftime") &&
               (f.kind == NodeKind::text || (f.kind == NodeKind::column && f.has(kQuoted)))) {
      key.format.assign(f.text);
    } else {
      return false;
    }
    if (!plainColumnOf(tree, arg(1), binder, key.column)) return false;
    key.run = strftimeRunOf(key.format);
    key.kind = GroupKeyKind::strftime;
    return true;
  }
  if (equalsIgnoreCase(n.text, "substr") && (n.list_count == 2 || n.list_count == 3)) {
    uint64_t start = 0;
    if (!unsignedLiteral(tree, arg(1), start)) return false;
    if (n.list_count == 3 && !unsignedLiteral(tree, arg(2), key.length)) return false;
    if (!plainColumnOf(tree, arg(0), binder, key.column)) return false;
    // SQL starts are 1-based: substr(col, 3) keeps offset 2, and a start of 0 acts like 1.
    key.start = start == 0 ? 0 : start - 1;
    key.has_length = n.list_count == 3;
    key.kind = GroupKeyKind::substr;
    return true;
  }
  if (equalsIgnoreCase(n.text, "round") && (n.list_count == 1 || n.list_count == 2)) {
    if (n.list_count == 2 && !unsignedLiteral(tree, arg(1), key.digits)) return false;
    if (!plainColumnOf(tree, arg(0), binder, key.column)) return false;
    key.has_digits = n.list_count == 2;
    key.kind = GroupKeyKind::round;
    return true;
  }
  return false;
}

// A strftime, substr or round key whose arguments fit no form of the call.
bool malformedKeyCall(const SyntaxTree& tree, NodeId id) {
  const Node& n = tree[id];
  if (n.kind != NodeKind::call) return false;
  if (!equalsIgnoreCase(n.text, "strftime") && !equalsIgnoreCase(n.text, "substr") &&
      !equalsIgnoreCase(n.text, "round"))
    return false;
  FnCall call;
  std::vector<NodeId> values;
  // describeCall rejecting the arguments is what makes the call malformed, so it gives
  // InvalidQuery instead of falling through to the general compile.
  return describeCall(tree, id, call, values) != Error::ok;
}

// The select item whose alias is `name` (ASCII case aside), or kNoNode.
NodeId aliasedItem(const ParsedQuery& query, const Node& name) {
  // Only an unqualified-looking column node outside SELECT * can name an alias; the first item
  // whose alias matches wins.
  if (name.kind != NodeKind::column || name.a != kNoNode || query.select_star) return kNoNode;
  for (const SelectItem& item : query.items)
    if (item.has_alias && equalsIgnoreCase(item.alias, name.text)) return item.expr;
  return kNoNode;
}

}  // namespace

Error compileGroupKeys(const ParsedQuery& query, ExprBinder& binder, GroupKeys& out) {
  // Resetting `out` makes the nodes, columns and specs grow in step, one entry per GROUP BY item.
  out = GroupKeys{};
  const SyntaxTree& tree = *query.tree;
  for (NodeId node : query.group_keys) {
    // A position lends its select item's expression.
    const Node& n = tree[node];
    uint64_t position = 0;
    // With three select items, GROUP BY 2 becomes items[1].expr; 0 or 4 stays a number and is
    // handled below.
    if (!query.select_star && n.kind == NodeKind::number &&
        parseInteger(n.text, position) == Error::ok && position >= 1 &&
        position <= query.items.size())
      node = query.items[position - 1].expr;
    // A number that is no position names no key, unless a column bears it.
    if (tree[node].kind == NodeKind::number) {
      bool bound = false;
      uint64_t slot = 0;
      // A leftover number is a key only when some column is literally written with that name;
      // otherwise the statement fails with ColumnNotFound.
      TAVIX_TRY(binder.bindWrittenName(tree, node, bound, slot));
      if (!bound) return Error::ColumnNotFound;
    }
    GroupKeySpec key;
    uint64_t column = UINT64_MAX;
    if (!keyForm(tree, node, binder, key)) {
      if (malformedKeyCall(tree, node)) return Error::InvalidQuery;
      // A column of the file comes before a select item's alias.
      ExprProgram program;
      // Only ColumnNotFound triggers the alias lookup, so a file column of the same name always
      // takes precedence over an alias.
      Error e = compileExpression(tree, node, binder, program);
      if (e == Error::ColumnNotFound) {
        const NodeId aliased = aliasedItem(query, tree[node]);
        if (aliased != kNoNode) {
          node = aliased;
          if (keyForm(tree, node, binder, key)) {
            out.specs.push_back(key);
            out.nodes.push_back(node);
            // A key form reached through an alias records UINT64_MAX in `columns`, the same as any
            // non-plain key.
            out.columns.push_back(UINT64_MAX);
            continue;
          }
          if (malformedKeyCall(tree, node)) return Error::InvalidQuery;
          e = compileExpression(tree, node, binder, program);
        }
      }
      TAVIX_TRY(e);
      // A program that just reads one slot becomes a column key, so computeKeyPart returns the
      // field with no evaluation.
      if (program.plainSlot() != UINT64_MAX) {
        key.kind = GroupKeyKind::column;
        key.column = program.plainSlot();
        column = key.column;
      } else {
        out.programs.push_back(std::move(program));
        key.kind = GroupKeyKind::expression;
        // `programs` is a deque, so later push_backs leave this pointer valid.
        key.program = &out.programs.back();
      }
    }
    out.specs.push_back(key);
    out.nodes.push_back(node);
    out.columns.push_back(column);
  }
  return Error::ok;
}

// The buffer is shared by all keys and reused per call, so the maximum suffices: for a column key
// plus a round key this is kMaxNumberTextLength; column and substr keys need none.
size_t keyPartScratchBytes(const std::vector<GroupKeySpec>& keys) noexcept {
  size_t bytes = 0;
  for (const GroupKeySpec& key : keys) {
    if (key.kind == GroupKeyKind::strftime)
      bytes = std::max(bytes, strftimeCapacity(key.format));
    else if (key.kind == GroupKeyKind::round ||
             (key.kind == GroupKeyKind::expression && key.program->arithmetic()))
      bytes = std::max(bytes, kMaxNumberTextLength);
  }
  return bytes;
}

bool hasExpressionKeys(const std::vector<GroupKeySpec>& keys) noexcept {
  return std::any_of(keys.begin(), keys.end(), [](const GroupKeySpec& k) {
    return k.kind == GroupKeyKind::expression && !k.program->arithmetic();
  });
}

namespace {

// The part of an expression key: an arithmetic one's text, written into
// `scratch` when it is a computed number (an expression reads the columns it
// names, past a short record too); none for any other, which evalKeyPart
// computes.
FieldSlice expressionKeyPart(const GroupKeySpec& key, const FieldSlice* fields,
                             size_t field_count, char* scratch) noexcept {
  // An empty result here is not the key; the caller must use evalKeyPart for these keys.
  if (!key.program->arithmetic()) return {};
  return evalArithmeticText(*key.program, fields, field_count, scratch);
}

}  // namespace

FieldSlice computeKeyPart(const GroupKeySpec& key, const FieldSlice* fields, size_t field_count,
                          char* scratch) noexcept {
  // A short record gives an empty part, but an expression key is still evaluated because it reads
  // its own slots rather than `key.column`.
  if (key.column >= field_count) [[unlikely]]
    return key.kind == GroupKeyKind::expression ? expressionKeyPart(key, fields, field_count, scratch)
                                                : FieldSlice();
  const FieldSlice field = fields[key.column];
  switch (key.kind) {
    case GroupKeyKind::column: return field;
    case GroupKeyKind::strftime:
      return formatStrftime(key.format, key.run, field, scratch, strftimeCapacity(key.format));
    case GroupKeyKind::substr: {
      // For "abcdef", substr(col, 2, 3) keeps start 1 and returns "bcd"; substr(col, 10) returns
      // empty; substr clamps a length running past the end.
      if (key.start >= field.size()) return {};
      const FieldSlice rest = field.substr(key.start);
      return key.has_length ? rest.substr(0, key.length) : rest;
    }
    case GroupKeyKind::round:
      return formatRounded(key.digits, key.has_digits, field, scratch, kMaxNumberTextLength);
    case GroupKeyKind::expression: return expressionKeyPart(key, fields, field_count, scratch);
  }
  return {};
}

Error evalKeyPart(const GroupKeySpec& key, const FieldSlice* fields, size_t field_count,
                  ArenaAllocator& arena, FieldSlice& out) noexcept {
  const ExprProgram& program = *key.program;
  // The registers and the text come from the arena and stay there until the caller resets it; a
  // program with no registers may get null.
  Value* regs = static_cast<Value*>(
      arena.alloc(program.registerCount() * sizeof(Value), alignof(Value)));
  if (regs == nullptr && program.registerCount() > 0) return Error::OutOfMemory;
  std::string_view text;
  TAVIX_TRY(evalProgramText(program, fields, field_count, regs, arena.allocator(),
                            kMaxResultBytes, text));
  out = text;
  return Error::ok;
}

// For a column key on column 2 and an expression reading slots 0 and 5, the span is 6.
uint64_t keyFieldSpan(const std::vector<GroupKeySpec>& keys) noexcept {
  uint64_t span = 0;
  for (const GroupKeySpec& key : keys) {
    if (key.kind != GroupKeyKind::expression) {
      span = std::max(span, key.column + 1);
    } else {
      for (const uint64_t slot : key.program->slotsRead()) span = std::max(span, slot + 1);
    }
  }
  return span;
}

}  // namespace tavix
