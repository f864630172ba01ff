/*
 * Builds labels and references from the statement's own bytes rather than from a printed tree.
 * `textWithoutQualifiers` and `ExpressionLabels::labelOf` both walk the nodes with forEachNode to
 * collect edits, sort them by start, then copy the span between edits, skipping any edit that
 * overlaps one already applied. `labelOf` also splices in STRFTIME text for DATE_PART calls,
 * recursing on the date argument. `datePartFormat` and `isDatePartCall` are shared with the
 * printer's key form.
 */
#include "sql/tree_text.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace tavix {

std::string textWithoutQualifiers(const SyntaxTree& tree, NodeId root, uint32_t begin,
                                  uint32_t end, std::span<const std::string_view> aliases) {
  // The qualifiers to cut, each with its ".": [qualifier begin, name begin).
  std::vector<std::pair<uint32_t, uint32_t>> cuts;
  // Only qualifiers lying inside [begin, end) are cut; `q.end < end` keeps the following dot at
  // q.end inside the span too, and the cut takes that dot with the qualifier.
  if (!aliases.empty() && root != kNoNode) {
    forEachNode(tree, root, [&](NodeId id) {
      const Node& n = tree[id];
      if ((n.kind != NodeKind::column && n.kind != NodeKind::star) || n.a == kNoNode) return;
      const Node& q = tree[n.a];
      const bool known = std::any_of(aliases.begin(), aliases.end(), [&](std::string_view a) {
        // An empty alias never matches.
        return !a.empty() && equalsIgnoreCase(a, q.text);
      });
      if (known && q.begin >= begin && q.end < end) cuts.emplace_back(q.begin, q.end + 1);
    });
  }
  std::sort(cuts.begin(), cuts.end());
  const std::string_view sql = tree.sql;
  std::string out;
  out.reserve(end - begin);
  uint32_t at = begin;
  for (const auto& [from, to] : cuts) {
    // A cut starting before `at` overlaps one already taken and is skipped.
    if (from < at) continue;
    out.append(sql.substr(at, from - at));
    at = to;
  }
  out.append(sql.substr(at, end - at));
  return out;
}

std::string_view datePartFormat(std::string_view part) noexcept {
  static constexpr struct {
    std::string_view part;
    std::string_view format;
  } kFormats[] = {
      {"year", "%Y"}, {"month", "%m"},  {"day", "%d"},
      {"hour", "%H"}, {"minute", "%M"}, {"second", "%S"},
  };
  for (const auto& f : kFormats)
    if (equalsIgnoreCase(part, f.part)) return f.format;
  return {};
}

bool isDatePartCall(const SyntaxTree& tree, NodeId id, std::string_view& format) noexcept {
  const Node& n = tree[id];
  if (n.kind != NodeKind::call || n.list_count != 2 || !equalsIgnoreCase(n.text, "date_part"))
    return false;
  const Node& part = tree[tree.listItem(n, 0)];
  // The part may be written as a text ('month') or as a bare unqualified name (month); anything
  // else is not a date part.
  if (part.kind != NodeKind::text && !(part.kind == NodeKind::column && part.a == kNoNode))
    return false;
  // An unknown part gives an empty format, so the call is not treated as DATE_PART.
  format = datePartFormat(part.text);
  return !format.empty();
}

ExpressionLabels::ExpressionLabels(const ParsedQuery& query) : query_(query) {
  // `labelOf` looks qualifiers up lower-cased, so an alias stored with capitals here is never
  // matched.
  if (!query.from_alias.empty()) aliases_.insert(query.from_alias);
  for (const JoinClause& join : query.joins)
    if (!join.alias.empty()) aliases_.insert(join.alias);
}

std::string ExpressionLabels::labelOf(NodeId root) const {
  const SyntaxTree& tree = *query_.tree;
  struct Edit {
    uint32_t begin;
    uint32_t end;
    std::string text;
  };
  std::vector<Edit> edits;
  // Date parts are replaced whole, their own texts labelled in turn.
  std::vector<std::pair<uint32_t, uint32_t>> replaced;
  // Each DATE_PART span is replaced whole, and its argument is labelled recursively, so qualifiers
  // inside it are dropped as well.
  forEachNode(tree, root, [&](NodeId id) {
    std::string_view format;
    const Node& n = tree[id];
    if (isDatePartCall(tree, id, format)) {
      std::string text = "STRFTIME('";
      text += format;
      text += "', ";
      text += labelOf(tree.listItem(n, 1));
      text += ')';
      edits.push_back(Edit{n.begin, n.end, std::move(text)});
    }
  });
  // This pass also records qualifiers inside DATE_PART spans; those begin after the replaced
  // span's start and are skipped in the loop below. For "date_part('month', t.sold)" with alias t,
  // the result is "STRFTIME('%m', sold)".
  forEachNode(tree, root, [&](NodeId id) {
    const Node& n = tree[id];
    if ((n.kind != NodeKind::column && n.kind != NodeKind::star) || n.a == kNoNode) return;
    const Node& q = tree[n.a];
    if (aliases_.count(toLowerCopy(q.text)) > 0)
      edits.push_back(Edit{q.begin, q.end + 1, std::string()});
  });
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  const Node& r = tree[root];
  const std::string_view sql = tree.sql;
  std::string out;
  uint32_t at = r.begin;
  for (const Edit& e : edits) {
    // Edits overlapping an earlier one, or reaching past the root's span, are skipped.
    if (e.begin < at || e.end > r.end) continue;
    out.append(sql.substr(at, e.begin - at));
    out += e.text;
    at = e.end;
  }
  out.append(sql.substr(at, r.end - at));
  return out;
}

std::string columnReference(const SyntaxTree& tree, NodeId id) {
  // The qualifier is kept (lower-cased) rather than dropped, so `t.id` and `u.id` give different
  // references.
  const Node& n = tree[id];
  std::string out;
  if (n.a != kNoNode) {
    out = toLowerCopy(tree[n.a].text);
    out += '.';
  }
  out += toLowerCopy(n.text);
  return out;
}


}  // namespace tavix
