#include "sql/tree_text.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace tavix {

std::string textWithoutQualifiers(const SyntaxTree& tree, NodeId root, uint32_t begin,
                                  uint32_t end, std::span<const std::string_view> aliases) {
  // The qualifiers to cut, each with its ".": [qualifier begin, name begin).
  std::vector<std::pair<uint32_t, uint32_t>> cuts;
  if (!aliases.empty() && root != kNoNode) {
    forEachNode(tree, root, [&](NodeId id) {
      const Node& n = tree[id];
      if ((n.kind != NodeKind::column && n.kind != NodeKind::star) || n.a == kNoNode) return;
      const Node& q = tree[n.a];
      const bool known = std::any_of(aliases.begin(), aliases.end(), [&](std::string_view a) {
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
    if (from < at) continue;
    out.append(sql.substr(at, from - at));
    at = to;
  }
  out.append(sql.substr(at, end - at));
  return out;
}

}  // namespace tavix
