// Row predicates: whether one record satisfies a WHERE (or HAVING) condition.
//
// Holds the two LIKE matchers, the test of one comparison or date leaf
// against its fields (the leaves a compiled condition tests, test_leaf.h),
// the field number reading shared by every executor that reads a field as
// a number, and the numeric operand of a conditional aggregate.
//
// Every routine runs once per record, on worker threads as well as on the
// main thread: they are pure functions of their arguments, allocate nothing,
// keep no state and never fail. A field that cannot be read as the test needs
// (not a number, not a date, missing from a short record) makes the test
// false, or a numeric operand 0. Any number of threads may evaluate the same
// tree and header list at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/number_rule.h"
#include "common/text.h"
#include "engine/expr/value_compare.h"
#include "sql/parsed_query.h"

namespace tavix {

// SQL LIKE: '%' matches any run of bytes (also none), '_' exactly one byte,
// every other byte itself; there is no escape character. Case-sensitive.
bool likeMatch(std::string_view text, std::string_view pattern) noexcept;

// ILIKE: as likeMatch with 'A'..'Z' folded to 'a'..'z' on both sides; every
// other byte, including each byte of a multi-byte character, compares exactly.
bool likeMatchIgnoreCase(std::string_view text, std::string_view pattern) noexcept;

// Reads a field as a number, the one way every executor does it:
//  - optional blanks (bytes 9..13 and space), an optional sign, at least one
//    decimal digit and nothing but blanks after them: that integer, while it
//    fits a signed 64-bit value (so " 15 " is 15 and "-0" is +0);
//  - anything else only when the number rule accepts the whole, untouched
//    field, which allows no blank anywhere ("1.5", "1e3", "nan", "0x10").
// A lone sign, with or without blanks, is no number: no digit, no number.
// Returns true and sets `out` when the field is a number.
//
// The short plain forms that make up most numeric columns are read inline
// in one pass (readShortNumber, common/number_rule.h); every other field
// goes to `readFieldNumberGeneral`, which reads every field by the rule above.
// Both give the same double, bit for bit.
bool readFieldNumberGeneral(std::string_view field, double& out) noexcept;

inline bool readFieldNumber(std::string_view field, double& out) noexcept {
  int64_t integer = 0;
  switch (readShortNumber(field, integer, out)) {
    case ShortNumber::integer: out = static_cast<double>(integer); return true;
    case ShortNumber::real: return true;
    case ShortNumber::other: break;
  }
  return readFieldNumberGeneral(field, out);
}

// Whether `evalComparison` decides `leaf` by the field number rule: a
// comparison (`=`, `!=`, `<`, `>`, `<=`, `>=`) with a numeric literal, not a
// modulo test or an IN list. `fieldNumberHolds` is then its
// whole answer.
inline bool comparesFieldNumber(const ComparisonLeaf& leaf) noexcept {
  return leaf.value_number.has_value() && leaf.op <= ComparisonOp::le && !leaf.modulus &&
         !leaf.isInList();
}

// The test of a leaf for which `comparesFieldNumber` holds: the field read by
// readFieldNumber, compared with the literal by the leaf's operator. A field
// without a number fails every operator, `ne` included.
inline bool fieldNumberHolds(const ComparisonLeaf& leaf, FieldSlice field) noexcept {
  double x;
  return readFieldNumber(field, x) && compareNumbersByOp(x, leaf.op, *leaf.value_number);
}

// Whether `field` satisfies `leaf`. The caller passes the empty text for a
// field that the record lacks. Rules, first match decides: IS [NOT] NULL
// (empty or not; blanks are not null); the modulo form (field and value by the
// number rule, fmod keeping the field's sign); IN / NOT IN (exact bytes); LIKE,
// ILIKE; BETWEEN (numeric when both bounds are numbers, false with one numeric
// bound only, bytewise when the low bound is text); a numeric comparison when
// the literal is a number (the field by readFieldNumber; a field without a
// number fails every operator, `ne` included); bytewise otherwise.
bool evalComparison(const ComparisonLeaf& leaf, FieldSlice field) noexcept;

// Whether a date-function leaf holds for the value `a` of its column and,
// for datediff, the value `b` of its second column: extract(unit FROM a) or
// datediff(unit, a, b) compared with the leaf's literal by its operator
// (eq..le; any other operator is false). A value that is not a date makes
// the leaf false: an unreadable date has no part and no distance to compare.
// Allocates nothing.
bool evalDateFunctionLeaf(const DateFunctionLeaf& leaf, FieldSlice a, FieldSlice b) noexcept;

// The THEN or ELSE operand of a conditional aggregate: a number literal, or a
// column of the record read as a number. The aggregating executors build it.
struct NumericOperand {
  // The literal's bits when `is_column` is false, else the 0-based column
  // index; use the accessors.
  uint64_t literal_or_index = 0;
  bool is_column = false;

  static NumericOperand literal(double value) noexcept;
  static NumericOperand column(uint64_t index) noexcept;
  double literalValue() const noexcept;
  uint64_t columnIndex() const noexcept { return literal_or_index; }
};

// The literal, or the operand's field read by readFieldNumber; 0 when the
// record has no such field or the field is not a number.
double evalNumericOperand(const NumericOperand& operand, const FieldSlice* fields,
                          uint64_t field_count) noexcept;

}  // namespace tavix
