#include "engine/expr/value_compare.h"

#include "common/number_rule.h"

namespace tavix {

bool compareNumbersByOp(double x, ComparisonOp op, double v) noexcept {
  switch (op) {
    case ComparisonOp::eq: return x == v;
    case ComparisonOp::ne: return x != v;
    case ComparisonOp::gt: return x > v;
    case ComparisonOp::ge: return x >= v;
    case ComparisonOp::lt: return x < v;
    case ComparisonOp::le: return x <= v;
    default: return false;
  }
}

std::string_view pickExtremeText(const std::string_view* texts, uint64_t count,
                                 bool greatest) noexcept {
  double chosen_value = 0;
  uint64_t chosen = 0;
  uint64_t read = 0;
  for (; read < count; ++read) {
    double x;
    if (parseNumber(texts[read], x) != Error::ok) break;
    // IEEE comparisons are false with a NaN on either side, so a NaN is
    // never taken and, once taken first, never replaced.
    if (read == 0 || (greatest ? x > chosen_value : x < chosen_value)) {
      chosen_value = x;
      chosen = read;
    }
  }
  if (read == count) return texts[chosen];
  chosen = 0;
  for (uint64_t i = 1; i < count; ++i) {
    // string_view compares bytes as unsigned char, a proper prefix first.
    const int c = texts[i].compare(texts[chosen]);
    if (greatest ? c > 0 : c < 0) chosen = i;
  }
  return texts[chosen];
}

}  // namespace tavix
