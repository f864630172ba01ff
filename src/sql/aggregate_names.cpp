/*
 * Finds an aggregate's table entry by comparing the called name against each entry, ignoring ASCII
 * case.
 */
#include "sql/aggregate_names.h"

#include "common/text.h"

namespace tavix {

const AggregateName* findAggregateName(std::string_view name) noexcept {
  // Linear scan in table order; the first matching entry wins.
  for (const AggregateName& a : kAggregateNames)
    if (equalsIgnoreCase(name, a.name)) return &a;
  return nullptr;
}

}  // namespace tavix
