// Evaluation of compiled select expressions on one row.
//
// `evalScalarExpr` turns a `ScalarExpr` (scalar_expr.h) into text for one row.
// A missing column reads as the empty text, and a value that is not a number
// or not a date or an unlisted date unit each give a fixed fallback for the
// kind (usually the value unchanged, "0" or the empty text). It fails only
// when a text cannot be built: one longer than the bound the caller gives
// (the answer's, FileTooBig, found before any memory is asked for), or one
// whose block cannot be had (OutOfMemory). A failure never passes for a
// value: the unchanged input is not an answer to a pad or a replacement.
//
// Results are views. Wherever the kind allows they point into the row's
// fields, into the compiled expression's literals (the select text) or at
// constant texts; only texts that must be built (upper, numbers, dates, pads,
// replacements, concatenations...) take a block from the `Allocator` passed
// in, sized to the text. Nothing is ever released: the scan loops pass an
// arena they reset per row, the row predicates a small fixed buffer. A result
// stays valid while the row, the compiled expression and that allocator's
// memory do.
//
// Pure functions of their arguments: any number of threads may evaluate the
// same compiled expression at once, each with its own allocator.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/allocator.h"
#include "common/text.h"
#include "common/error.h"
#include "engine/expr/scalar_expr.h"

namespace tavix {

// Sets `out` to the value of `expr` on the row `fields[0 .. field_count)`.
// New texts come from `allocator`, and none longer than `max_bytes`: the
// executors pass the answer's bound (`QueryOptions::max_answer_bytes`),
// since a longer text could never be written. The bound holds for every
// text built, the value itself and the argument of an outer function alike:
// `length(rpad(v, 4294967296, 'x'))` fails as `rpad(v, 4294967296, 'x')`
// does, at once, instead of building 4 GiB to count them. Fails with
// FileTooBig (a text past `max_bytes`) or OutOfMemory (a block that cannot
// be had); `out` is then empty.
[[nodiscard]] Error evalScalarExpr(const ScalarExpr& expr, const FieldSlice* fields,
                                   uint64_t field_count, const Allocator& allocator,
                                   uint64_t max_bytes, std::string_view& out) noexcept;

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

// The text of a CASE branch: a text operand as stored, a number operand as
// its number text in a new block (OutOfMemory when none can be had), a
// column operand as the row's field (the empty text past the row).
[[nodiscard]] Error evalOperandText(const Operand& operand, const FieldSlice* fields,
                                    uint64_t field_count, const Allocator& allocator,
                                    std::string_view& out) noexcept;

}  // namespace tavix
