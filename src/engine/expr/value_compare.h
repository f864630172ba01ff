// Comparisons of values that the WHERE tests and the scalar functions share.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "sql/parsed_query.h"

namespace tavix {

// The value of column `index` of a row: its field, or the empty text when the
// row has no such field.
inline std::string_view fieldOrEmpty(const FieldSlice* fields, uint64_t field_count,
                                     uint64_t index) noexcept {
  return index < field_count ? fields[index] : std::string_view{};
}

// x `op` v for eq, ne, gt, ge, lt and le by IEEE rules (a NaN on either side
// makes all of them false except ne); any other operator gives false.
bool compareNumbersByOp(double x, ComparisonOp op, double v) noexcept;

// GREATEST (`greatest` true) or LEAST of `count` >= 1 texts: by value when all
// of them are numbers, else bytewise (unsigned, a proper prefix first). The
// earlier of equal texts wins, and a NaN is never chosen over a number that
// came first nor replaced once chosen. Returns one of the given texts.
std::string_view pickExtremeText(const std::string_view* texts, uint64_t count,
                                 bool greatest) noexcept;

}  // namespace tavix
