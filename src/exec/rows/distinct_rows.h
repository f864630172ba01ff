// The rows seen so far, for DISTINCT: whole rows kept as keys, so that a row
// repeating an earlier one is known on sight. Belongs to one thread at a
// time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/allocator.h"
#include "common/error.h"
#include "common/text.h"

namespace tavix {

// The set of rows seen so far, for DISTINCT. A row's key is its whole
// sequence of values (each value's length, then its bytes), so two rows are
// duplicates exactly when all their values are equal, however long they are.
// Keys are copied into the set's arena once, when first seen.
class DistinctRowSet {
 public:
  DistinctRowSet() = default;
  DistinctRowSet(const DistinctRowSet&) = delete;
  DistinctRowSet& operator=(const DistinctRowSet&) = delete;

  // Sets `fresh` and records the row when its values were not seen before.
  // Returns OutOfMemory when the key cannot be kept.
  [[nodiscard]] Error insertRow(std::span<const FieldSlice> values, bool& fresh);

  // The same for a row given as one text (a rendered row).
  [[nodiscard]] Error insertText(std::string_view text, bool& fresh);

 private:
  std::string scratch_;  // the key of the current row; keeps its capacity
  ArenaAllocator arena_;
  std::unordered_set<std::string_view> seen_;
};

}  // namespace tavix
