/*
 * Turns a call node into an FnCall plus the nodes to be evaluated per row (describeCall), and
 * evaluates a described call over text arguments (applyFunction). describeCall finds the name in
 * kFunctions, or the type word in kCastTypes for CAST, checks the argument count, and reads the
 * arguments that must be literals (positions, widths, units, formats, texts) into FnCall fields;
 * only the other arguments go into `values`. applyFunction works on text alone: numbers and dates
 * are parsed from the text and written back, and a value that cannot be read is mostly returned
 * unchanged. New texts come from TextBuilder, which allocates from its allocator and bounds each
 * text by max_bytes.
 */
#include "engine/expr/expr_functions.h"

#include <cmath>
#include <cstring>

#include "common/number_rule.h"
#include "common/text.h"
#include "engine/expr/number_text.h"
#include "engine/expr/value_compare.h"
#include "sql/tree_text.h"

namespace tavix {

char* TextBuilder::bytes(uint64_t n) noexcept {
  // A text longer than max_bytes fails with FileTooBig before anything is allocated; callers see
  // nullptr and give an empty view.
  if (n > max_bytes) {
    fail(Error::FileTooBig);
    return nullptr;
  }
  char* out = static_cast<char*>(allocator.alloc(n, 1));
  if (out == nullptr) fail(Error::OutOfMemory);
  return out;
}

std::string_view TextBuilder::keep(std::string_view text) noexcept {
  // An empty text is returned as it is, so keep never asks for zero bytes.
  if (text.empty()) return text;
  char* out = bytes(text.size());
  if (out == nullptr) return {};
  std::memcpy(out, text.data(), text.size());
  return {out, text.size()};
}

std::string_view TextBuilder::join(std::string_view a, std::string_view b) noexcept {
  // With one side empty the other is returned without copying; it is copied only when it exceeds
  // max_bytes, so that bytes reports FileTooBig for it.
  if (a.empty()) return b.size() > max_bytes ? keep(b) : b;
  if (b.empty()) return a.size() > max_bytes ? keep(a) : a;
  // The sum is taken in 64 bits, so two large sizes cannot wrap a narrower size_t.
  char* out = bytes(uint64_t{a.size()} + b.size());
  if (out == nullptr) return {};
  std::memcpy(out, a.data(), a.size());
  std::memcpy(out + a.size(), b.data(), b.size());
  return {out, a.size() + b.size()};
}

namespace {

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";
constexpr std::string_view kZero = "0";

// ROUND writes at most this many decimals, and its text must fit this many
// bytes; a longer text leaves the value unchanged.
constexpr uint8_t kMaxRoundDecimals = 9;
constexpr size_t kRoundTextCapacity = 64;

// ---- reading a call ----

struct FunctionName {
  std::string_view name;
  Fn fn;
  uint8_t min_args;  // value and literal arguments together
  uint8_t max_args;
};

// Several names share one Fn (substr and substring, ceil and ceiling); year, month, day, hour,
// minute and second all map to extract, and describeCall takes the unit from the matched name.
constexpr FunctionName kFunctions[] = {
    {"upper", Fn::upper, 1, 1},       {"lower", Fn::lower, 1, 1},
    {"trim", Fn::trim, 1, 1},         {"reverse", Fn::reverse, 1, 1},
    {"length", Fn::length, 1, 1},     {"substr", Fn::substr, 2, 3},
    {"substring", Fn::substr, 2, 3},  {"lpad", Fn::lpad, 2, 3},
    {"rpad", Fn::rpad, 2, 3},         {"abs", Fn::abs, 1, 1},
    {"sign", Fn::sign, 1, 1},         {"ceil", Fn::ceil, 1, 1},
    {"ceiling", Fn::ceil, 1, 1},      {"floor", Fn::floor, 1, 1},
    {"mod", Fn::mod, 2, 2},           {"round", Fn::round, 1, 2},
    {"coalesce", Fn::coalesce, 1, 255},  {"datediff", Fn::datediff, 3, 3},
    {"dateadd", Fn::dateadd, 3, 3},   {"strftime", Fn::strftime, 2, 2},
    {"date_part", Fn::strftime, 2, 2},  {"replace", Fn::replace, 3, 3},
    {"split_part", Fn::split_part, 3, 3},  {"greatest", Fn::greatest, 2, 255},
    {"least", Fn::least, 2, 255},     {"concat", Fn::concat, 1, 255},
    {"year", Fn::extract, 1, 1},      {"month", Fn::extract, 1, 1},
    {"day", Fn::extract, 1, 1},       {"hour", Fn::extract, 1, 1},
    {"minute", Fn::extract, 1, 1},    {"second", Fn::extract, 1, 1},
};

// Case-insensitive linear search; an unknown name gives nullptr, which describeCall reports as
// ColumnNotFound.
const FunctionName* findFunction(std::string_view name) noexcept {
  for (const FunctionName& f : kFunctions)
    if (equalsIgnoreCase(name, f.name)) return &f;
  return nullptr;
}

// A literal written where a text stands: a quoted text, a double-quoted
// name (its text), or one bare word or number as written.
bool literalText(const SyntaxTree& tree, NodeId id, std::string_view& out) noexcept {
  const Node& n = tree[id];
  if (n.kind == NodeKind::text || n.kind == NodeKind::number) {
    out = n.text;
    return true;
  }
  // An unqualified one-word column name counts as a literal word here, so DATEDIFF(day, a, b)
  // reads "day" instead of binding a column.
  if (n.kind == NodeKind::column && n.a == kNoNode && !n.has(kMultiWord)) {
    out = n.text;
    return true;
  }
  return false;
}

// A literal in quotes: a text, or a double-quoted name's text.
bool quotedLiteral(const SyntaxTree& tree, NodeId id, std::string_view& out) noexcept {
  const Node& n = tree[id];
  // A bare word is not accepted, so formats, pad texts and replace texts must be written in
  // quotes.
  if (n.kind == NodeKind::text || (n.kind == NodeKind::column && n.has(kQuoted) && n.a == kNoNode)) {
    out = n.text;
    return true;
  }
  return false;
}

// A number written as a literal, a minus sign before it allowed.
bool literalNumberText(const SyntaxTree& tree, NodeId id, bool& negative,
                       std::string_view& text) noexcept {
  const Node* n = &tree[id];
  negative = false;
  // Only one negate node is looked through, and its operand must be a number node; -(x) or --5 is
  // not a literal.
  if (n->kind == NodeKind::negate) {
    negative = true;
    n = &tree[n->a];
  }
  if (n->kind != NodeKind::number) return false;
  text = n->text;
  return true;
}

template <typename Int>
bool literalInteger(const SyntaxTree& tree, NodeId id, Int& out) noexcept {
  bool negative = false;
  std::string_view text;
  if (!literalNumberText(tree, id, negative, text)) return false;
  // A literal without a minus sign parses straight into Int, and parseInteger refuses a value
  // outside Int's range.
  if (!negative) return parseInteger(text, out) == Error::ok;
  int64_t v = 0;
  if (parseInteger(text, v) != Error::ok) return false;
  // For an unsigned Int the only negative literal accepted is -0, giving 0.
  if constexpr (std::is_unsigned_v<Int>) {
    if (v != 0) return false;
    out = 0;
    return true;
  } else {
    // A negated value below Int's minimum is refused rather than wrapped.
    if (-v < std::numeric_limits<Int>::min()) return false;
    out = static_cast<Int>(-v);
    return true;
  }
}

bool literalNumber(const SyntaxTree& tree, NodeId id, double& out) noexcept {
  bool negative = false;
  std::string_view text;
  if (!literalNumberText(tree, id, negative, text)) return false;
  if (parseNumber(text, out) != Error::ok) return false;
  // The sign is applied after parsing, so "-0" gives -0.0.
  if (negative) out = -out;
  return true;
}

bool isLiteral(const SyntaxTree& tree, NodeId id) noexcept {
  const NodeKind k = tree[id].kind;
  // A negated number is a literal, as literalNumberText reads it.
  if (k == NodeKind::negate) return tree[tree[id].a].kind == NodeKind::number;
  return k == NodeKind::text || k == NodeKind::number;
}

// CAST's type words, by the kind of value they make.
struct CastType {
  std::string_view name;
  Fn fn;
  // How many parameters in parentheses the type word may carry: varchar(10) one, numeric(10, 2)
  // two, int none.
  uint8_t max_params;
};

constexpr CastType kCastTypes[] = {
    {"int", Fn::cast_int, 0},         {"integer", Fn::cast_int, 0},
    {"int2", Fn::cast_int, 0},        {"int4", Fn::cast_int, 0},
    {"int8", Fn::cast_int, 0},        {"int16", Fn::cast_int, 0},
    {"int32", Fn::cast_int, 0},       {"int64", Fn::cast_int, 0},
    {"bigint", Fn::cast_int, 0},      {"smallint", Fn::cast_int, 0},
    {"tinyint", Fn::cast_int, 0},     {"hugeint", Fn::cast_int, 0},
    {"float", Fn::cast_float, 1},     {"float4", Fn::cast_float, 0},
    {"float8", Fn::cast_float, 0},    {"double", Fn::cast_float, 0},
    {"double precision", Fn::cast_float, 0},  {"real", Fn::cast_float, 0},
    {"numeric", Fn::cast_float, 2},   {"decimal", Fn::cast_float, 2},
    {"text", Fn::cast_text, 0},       {"varchar", Fn::cast_text, 1},
    {"char", Fn::cast_text, 1},       {"character", Fn::cast_text, 1},
    {"character varying", Fn::cast_text, 1},  {"string", Fn::cast_text, 0},
    {"nvarchar", Fn::cast_text, 1},   {"nchar", Fn::cast_text, 1},
};

// For "double   precision" the written text splits at its first blank: "double" matches, and the
// trimmed rest "precision" matches; one-word names compare the whole text.
bool sameWords(std::string_view written, std::string_view name) noexcept {
  // The type as written may hold any blanks between its two words.
  const size_t space = name.find(' ');
  if (space == std::string_view::npos) return equalsIgnoreCase(written, name);
  const size_t gap = written.find_first_of(" \t\r\n\v\f");
  if (gap == std::string_view::npos) return false;
  return equalsIgnoreCase(written.substr(0, gap), name.substr(0, space)) &&
         equalsIgnoreCase(trim(written.substr(gap)), name.substr(space + 1));
}

Error describeCast(const Node& n, FnCall& call) {
  for (const CastType& t : kCastTypes) {
    if (!sameWords(n.text, t.name)) continue;
    // More type parameters than the type takes is refused with the same ColumnNotFound as an
    // unknown type word.
    if (n.list_count > t.max_params) return Error::ColumnNotFound;
    call.fn = t.fn;
    return Error::ok;
  }
  return Error::ColumnNotFound;
}

}  // namespace

DateUnit datePartOf(std::string_view word) noexcept { return dateUnitFromText(word); }


Error describeCall(const SyntaxTree& tree, NodeId id, FnCall& call, std::vector<NodeId>& values) {
  const Node& n = tree[id];
  // Each case fills only its own fields, so the reset keeps start, unit or literal_args of an
  // earlier call from carrying over.
  call = FnCall{};
  values.clear();
  if (n.kind == NodeKind::cast) {
    TAVIX_TRY(describeCast(n, call));
    values.push_back(n.a);
    return Error::ok;
  }
  if (n.kind == NodeKind::extract) {
    call.fn = Fn::extract;
    call.unit = datePartOf(n.text);
    if (call.unit == DateUnit::unlisted) return Error::InvalidExpression;
    values.push_back(n.a);
    return Error::ok;
  }
  if (n.kind == NodeKind::is_null) {
    call.fn = n.has(kNegated) ? Fn::is_not_null : Fn::is_null;
    values.push_back(n.a);
    return Error::ok;
  }
  const FunctionName* f = findFunction(n.text);
  // DISTINCT inside a scalar call is not accepted.
  if (f == nullptr || n.has(kDistinct)) return Error::ColumnNotFound;
  const uint32_t count = n.list_count;
  // Too many arguments to CONCAT, GREATEST or LEAST is TooManyArgs; any other count outside a
  // function's bounds is ColumnNotFound.
  if (count > f->max_args && (f->fn == Fn::concat || f->fn == Fn::greatest || f->fn == Fn::least))
    return Error::TooManyArgs;
  if (count < f->min_args || count > f->max_args) return Error::ColumnNotFound;
  const auto arg = [&](uint32_t i) { return tree.listItem(n, i); };
  // A star argument such as UPPER(*) is refused.
  for (uint32_t i = 0; i < count; ++i)
    if (tree[arg(i)].kind == NodeKind::star) return Error::ColumnNotFound;
  call.fn = f->fn;
  switch (f->fn) {
    case Fn::upper:
    case Fn::lower:
    case Fn::trim:
    case Fn::reverse:
    case Fn::length:
    case Fn::abs:
    case Fn::sign:
    case Fn::ceil:
    case Fn::floor:
      values.push_back(arg(0));
      return Error::ok;
    case Fn::extract:
      // The unit comes from the function's own name, since all six date-part functions share
      // Fn::extract.
      call.unit = datePartOf(f->name);
      values.push_back(arg(0));
      return Error::ok;
    case Fn::substr:
      // SUBSTR's start and length must be literal integers; only the text is evaluated per row.
      if (!literalInteger(tree, arg(1), call.start)) return Error::ColumnNotFound;
      if (count == 3) {
        if (!literalInteger(tree, arg(2), call.length)) return Error::ColumnNotFound;
        call.has_length = true;
      }
      values.push_back(arg(0));
      return Error::ok;
    case Fn::lpad:
    case Fn::rpad:
      call.fn = equalsIgnoreCase(f->name, "lpad") ? Fn::lpad : Fn::rpad;
      if (!literalInteger(tree, arg(1), call.width)) return Error::ColumnNotFound;
      // Without a third argument call.pad stays empty, and padText then only cuts, never pads.
      if (count == 3 && !quotedLiteral(tree, arg(2), call.pad)) return Error::ColumnNotFound;
      values.push_back(arg(0));
      return Error::ok;
    case Fn::mod:
      if (!literalNumber(tree, arg(1), call.modulus)) return Error::ColumnNotFound;
      values.push_back(arg(0));
      return Error::ok;
    case Fn::round:
      // Without a second argument digits stays 0, which rounds to an integer.
      if (count == 2 && !literalInteger(tree, arg(1), call.digits)) return Error::ColumnNotFound;
      values.push_back(arg(0));
      return Error::ok;
    case Fn::coalesce: {
      uint32_t not_literal = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (isLiteral(tree, arg(i))) {
          // Bit i marks argument i as a literal; arguments past the 32nd share bit 31. COALESCE(a,
          // 'none') sets bit 1.
          call.literal_args |= uint32_t{1} << std::min<uint32_t>(i, 31);
        } else {
          ++not_literal;
        }
      }
      if (count > kMaxFnArgs || not_literal > kMaxFnArgs - 1) return Error::TooManyArgs;
      // A COALESCE of literals alone is refused.
      if (not_literal == 0) return Error::ColumnNotFound;
      for (uint32_t i = 0; i < count; ++i) values.push_back(arg(i));
      return Error::ok;
    }
    case Fn::datediff:
    case Fn::dateadd: {
      std::string_view unit;
      // The unit may be a bare word, a quoted text or a number as written; a word dateUnitFromText
      // does not list is InvalidExpression.
      if (!literalText(tree, arg(0), unit)) return Error::ColumnNotFound;
      call.unit = dateUnitFromText(unit);
      if (call.unit == DateUnit::unlisted) return Error::InvalidExpression;
      if (f->fn == Fn::datediff) {
        values.push_back(arg(1));
        values.push_back(arg(2));
        return Error::ok;
      }
      // DATEADD's amount must be a literal integer; only the date (third argument) is evaluated
      // per row.
      if (!literalInteger(tree, arg(1), call.amount)) return Error::ColumnNotFound;
      values.push_back(arg(2));
      return Error::ok;
    }
    case Fn::strftime: {
      std::string_view word;
      if (equalsIgnoreCase(f->name, "date_part")) {
        if (!literalText(tree, arg(0), word)) return Error::ColumnNotFound;
        // DATE_PART's part word is turned into a strftime format; an empty format means the word
        // names no part.
        call.format = datePartFormat(word);
        if (call.format.empty()) return Error::InvalidExpression;
      } else {
        // A format is a text in quotes.
        if (!quotedLiteral(tree, arg(0), word)) return Error::ColumnNotFound;
        call.format = word;
      }
      values.push_back(arg(1));
      return Error::ok;
    }
    case Fn::replace:
      // An empty search text is refused: replaceText would otherwise find it at the same offset
      // without end.
      if (!quotedLiteral(tree, arg(1), call.from) || !quotedLiteral(tree, arg(2), call.to) ||
          call.from.empty())
        return Error::ColumnNotFound;
      values.push_back(arg(0));
      return Error::ok;
    case Fn::split_part:
      // Parts are counted from 1, so part 0 is refused, as is an empty delimiter.
      if (!quotedLiteral(tree, arg(1), call.delimiter) || call.delimiter.empty() ||
          !literalInteger(tree, arg(2), call.part) || call.part == 0)
        return Error::ColumnNotFound;
      values.push_back(arg(0));
      return Error::ok;
    case Fn::greatest:
    case Fn::least:
    case Fn::concat:
      // Variadic calls take at most kMaxFnArgs - 1 arguments.
      if (count > kMaxFnArgs - 1) return Error::TooManyArgs;
      for (uint32_t i = 0; i < count; ++i) values.push_back(arg(i));
      return Error::ok;
    default:
      return Error::ColumnNotFound;
  }
}

namespace {

// ---- the functions ----

std::string_view numberText(TextBuilder& build, double x) noexcept {
  // Formats into a stack buffer and copies into the builder, since the buffer ends with the call.
  char buffer[kMaxNumberTextLength];
  return build.keep(formatNumberText(buffer, sizeof buffer, x));
}

std::string_view integerText(TextBuilder& build, int64_t v) noexcept {
  char buffer[kMaxIntegerTextLength];
  return build.keep(formatIntegerText(buffer, sizeof buffer, v));
}

bool readNumber(std::string_view text, double& x) noexcept {
  return parseNumber(text, x) == Error::ok;
}

void appendBytes(char* out, size_t& w, std::string_view text) noexcept {
  if (text.empty()) return;
  std::memcpy(out + w, text.data(), text.size());
  w += text.size();
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool isWellFormedUtf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // lo and hi narrow the second byte: E0 needs A0..BF, so the overlong E0 80 80 is refused.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;       // overlong below U+0800
      else if (b == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;       // overlong below U+10000
      else if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

constexpr bool isContinuationByte(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string_view reverseText(std::string_view value, TextBuilder& build) noexcept {
  if (value.empty()) return value;
  char* out = build.bytes(value.size());
  if (out == nullptr) return {};
  size_t w = 0;
  // Only well-formed UTF-8 is reversed by code point; other text is reversed byte by byte. "aé"
  // (61 C3 A9) becomes C3 A9 61, "éa".
  if (isWellFormedUtf8(value)) {
    // Take code points from the end, each kept in its own byte order.
    size_t end = value.size();
    while (end > 0) {
      size_t begin = end - 1;
      while (begin > 0 && isContinuationByte(value[begin])) --begin;
      appendBytes(out, w, value.substr(begin, end - begin));
      end = begin;
    }
  } else {
    for (size_t i = value.size(); i > 0; --i) out[w++] = value[i - 1];
  }
  return {out, value.size()};
}

// Maps ASCII letters only; other bytes are copied, so the length never changes.
std::string_view mapCase(std::string_view value, bool to_upper, TextBuilder& build) noexcept {
  if (value.empty()) return value;
  char* out = build.bytes(value.size());
  if (out == nullptr) return {};
  for (size_t i = 0; i < value.size(); ++i)
    out[i] = to_upper ? toUpperAscii(value[i]) : toLowerAscii(value[i]);
  return {out, value.size()};
}

// Bytes from the 1-based `start` (0 is 1, a negative start counts from the
// end), `length` of them, or, for a negative length, the bytes before start.
std::string_view substrText(std::string_view value, const FnCall& call) noexcept {
  // With "hello": start 2, length 3 gives offset 1 and end 4, "ell"; start -2 gives offset 3,
  // "lo"; start 4, length -2 gives begin 1 and end 3, "el"; a start past the end gives offset 5,
  // an empty text.
  if (value.empty()) return value;
  const int64_t n = static_cast<int64_t>(value.size());
  const int64_t start = call.start;
  int64_t offset;
  if (start > 0) {
    offset = start - 1 < n ? start - 1 : n;
  } else if (start == 0) {
    offset = 0;
  } else {
    offset = n + start > 0 ? n + start : 0;
  }
  int64_t begin = offset;
  int64_t end = n;
  if (call.has_length && call.length >= 0) {
    end = offset + call.length < n ? offset + call.length : n;
  } else if (call.has_length) {
    begin = offset + call.length > 0 ? offset + call.length : 0;
    end = offset;
  }
  return value.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string_view padText(const FnCall& call, std::string_view value, TextBuilder& build) noexcept {
  const uint64_t n = value.size();
  const uint64_t w = call.width;
  // An empty value stays empty at any width.
  if (value.empty() || n == w) return value;
  if (n > w) {
    // Cut to at most w bytes, moving back so no code point is split.
    uint64_t k = w;
    while (k > 0 && isContinuationByte(value[k])) --k;
    return value.substr(0, k);
  }
  // Without a pad text a shorter value is left as it is.
  if (call.pad.empty()) return value;
  char* out = build.bytes(w);
  if (out == nullptr) return {};
  const uint64_t fill = w - n;
  // LPAD puts the fill before the value, RPAD after it; the pad repeats, so LPAD('x', 4, 'ab') is
  // "abax" and LPAD('7', 3, '0') is "007".
  char* fill_at = call.fn == Fn::lpad ? out : out + n;
  char* value_at = call.fn == Fn::lpad ? out + fill : out;
  for (uint64_t i = 0; i < fill; ++i) fill_at[i] = call.pad[i % call.pad.size()];
  std::memcpy(value_at, value.data(), n);
  return {out, w};
}

// Rounds x * scale half away from zero in doubles: the product is taken as
// the double it rounds to, so 2.675 * 100 is 267.5 and ROUND(2.675, 2) is
// 2.68.
double roundScaledHalfAway(double x, double scale) noexcept {
  const double y = x * scale;
  // Adds kLargestBelowHalf with y's sign, then truncates toward zero, so a fraction of exactly .5
  // moves away from zero: 267.5 becomes 268.
  return std::trunc(y + std::copysign(kLargestBelowHalf, y));
}

// ROUND(x) and ROUND(x, n). Values that cannot be rounded (not numbers,
// infinities, NaN, beyond the integer range for n = 0) are returned as they
// are.
std::string_view roundText(const FnCall& call, std::string_view value, TextBuilder& build) noexcept {
  double x;
  if (!readNumber(value, x)) return value;
  if (call.digits == 0) {
    int64_t v;
    // With no decimals the value is rounded to an int64 and written as an integer.
    if (!roundHalfAwayToInt64(x, v)) return value;
    return integerText(build, v);
  }
  if (!std::isfinite(x)) return value;
  // ROUND(3.14159, 2): scale 100, y 314.159 is not integral, so it rounds to 314 and divides back
  // to 3.14, written with 2 decimals.
  const double scale = std::pow(10.0, call.digits);
  const double y = x * scale;
  // When x * 10^n overflows, or is already integral, rounding at that scale
  // cannot change x; dividing back would only bring in a rounding error or an
  // infinity, so x itself is printed.
  const double r =
      std::isfinite(y) && y != std::trunc(y) ? roundScaledHalfAway(x, scale) / scale : x;
  // Decimals written are capped at 9, while the rounding itself uses the full digits.
  const uint8_t decimals = call.digits < kMaxRoundDecimals ? call.digits : kMaxRoundDecimals;
  char buffer[kRoundTextCapacity];
  const std::string_view text = formatFixedText(buffer, sizeof buffer, r, decimals);
  if (text.empty()) return value;
  return build.keep(text);
}

std::string_view replaceText(const FnCall& call, std::string_view value,
                             TextBuilder& build) noexcept {
  // Counting non-overlapping matches first gives the exact output size for one allocation;
  // REPLACE('aaa', 'aa', 'b') counts one match and gives "ba".
  uint64_t count = 0;
  for (size_t at = value.find(call.from); at != std::string_view::npos;
       at = value.find(call.from, at + call.from.size()))
    ++count;
  if (count == 0) return value;
  const uint64_t size = value.size() - count * call.from.size() + count * call.to.size();
  // When every byte is replaced by nothing the result is empty, without allocating.
  if (size == 0) return {};
  char* out = build.bytes(size);
  if (out == nullptr) return {};
  size_t w = 0;
  size_t begin = 0;
  // The second pass resumes past each match, as the count did, so it writes exactly `size` bytes.
  for (size_t at = value.find(call.from); at != std::string_view::npos;
       at = value.find(call.from, begin)) {
    appendBytes(out, w, value.substr(begin, at - begin));
    appendBytes(out, w, call.to);
    begin = at + call.from.size();
  }
  appendBytes(out, w, value.substr(begin));
  return {out, size};
}

// SPLIT_PART('a,b,c', ',', 2) gives "b"; the last piece runs to the end of the text (npos as
// length), and part 4 gives an empty text.
std::string_view splitPartText(const FnCall& call, std::string_view value) noexcept {
  size_t begin = 0;
  for (uint64_t piece = 1;; ++piece) {
    const size_t at = value.find(call.delimiter, begin);
    if (piece == call.part)
      return value.substr(begin, at == std::string_view::npos ? at : at - begin);
    if (at == std::string_view::npos) return {};
    begin = at + call.delimiter.size();
  }
}

std::string_view concatTexts(const std::string_view* args, uint32_t count,
                             TextBuilder& build) noexcept {
  uint64_t size = 0;
  for (uint32_t i = 0; i < count; ++i) size += args[i].size();
  if (size == 0) return {};
  // One non-empty argument is the value itself.
  for (uint32_t i = 0; i < count; ++i)
    if (args[i].size() == size) return size > build.max_bytes ? build.keep(args[i]) : args[i];
  char* out = build.bytes(size);
  if (out == nullptr) return {};
  size_t w = 0;
  for (uint32_t i = 0; i < count; ++i) appendBytes(out, w, args[i]);
  return {out, static_cast<size_t>(size)};
}

std::string_view strftimeText(const FnCall& call, std::string_view value,
                              TextBuilder& build) noexcept {
  const size_t capacity = strftimeCapacity(call.format);
  // A format with capacity 0 yields an empty result without allocating.
  if (capacity == 0) return {};
  char* out = build.bytes(capacity);
  if (out == nullptr) return {};
  const std::string_view text = formatStrftime(call.format, value, out, capacity);
  // Give back the unused tail where the allocator can (an arena's last block).
  if (text.size() < capacity) build.allocator.resize(out, capacity, text.size());
  return text;
}

}  // namespace

std::string_view applyFunction(const FnCall& call, const std::string_view* args,
                               TextBuilder& build) noexcept {
  // A call with no arguments sees an empty value.
  const std::string_view value = call.arg_count > 0 ? args[0] : std::string_view();
  double x;
  switch (call.fn) {
    case Fn::upper: return mapCase(value, true, build);
    case Fn::lower: return mapCase(value, false, build);
    case Fn::trim: return trim(value);
    case Fn::reverse: return reverseText(value, build);
    case Fn::length:
      // An empty value has no length text at all (not "0").
      if (value.empty()) return value;
      return integerText(build, static_cast<int64_t>(value.size()));
    case Fn::substr: return substrText(value, call);
    case Fn::lpad:
    case Fn::rpad: return padText(call, value, build);
    case Fn::abs:
      if (!readNumber(value, x)) return value;
      return numberText(build, std::fabs(x));
    case Fn::sign:
      if (!readNumber(value, x)) return value;
      if (x < 0) return "-1";
      return x > 0 ? std::string_view("1") : kZero;  // zero, -0 and NaN
    case Fn::ceil:
    case Fn::floor: {
      if (!readNumber(value, x)) return value;
      char buffer[kMaxNumberTextLength];
      const double r = call.fn == Fn::ceil ? std::ceil(x) : std::floor(x);
      return build.keep(formatNumberTextPointZero(buffer, sizeof buffer, r));
    }
    case Fn::mod: {
      if (!readNumber(value, x)) return value;
      // fmod keeps the sign of x; for a negative x the remainder is shifted once more: MOD(-7, 3)
      // gives fmod -1, then fmod(2, 3) = 2.
      double r = std::fmod(x, call.modulus);
      if (x < 0) r = std::fmod(r + call.modulus, call.modulus);
      return numberText(build, r);
    }
    case Fn::round: return roundText(call, value, build);
    case Fn::coalesce:
      // The first argument that is not blank after trimming is returned untrimmed; when all are
      // blank the last is returned only if it is a literal, read from the same bit describeCall
      // set.
      for (uint32_t i = 0; i < call.arg_count; ++i)
        if (!trim(args[i]).empty()) return args[i];
      if (call.arg_count > 0 && (call.literal_args >> std::min<uint32_t>(call.arg_count - 1, 31)) & 1)
        return args[call.arg_count - 1];
      return {};
    case Fn::cast_int: {
      int64_t v;
      // Text that is not a number, or that truncateToInt64 refuses, stays as it is.
      if (!readNumber(value, x) || !truncateToInt64(x, v)) return value;
      return integerText(build, v);
    }
    case Fn::cast_float:
    // CAST to a float or text type leaves the text unchanged.
    case Fn::cast_text: return value;
    case Fn::datediff: {
      int64_t a, b;
      // DATEDIFF gives "0" when either date cannot be read, unlike most functions, which return
      // the value.
      if (parseDateTime(args[0], a) != Error::ok) return kZero;
      if (parseDateTime(args[1], b) != Error::ok) return kZero;
      return numberText(build, dateDiffInUnits(a, b, call.unit));
    }
    case Fn::dateadd: {
      int64_t seconds;
      // A date that cannot be read is returned unchanged; otherwise the moved date is written from
      // its epoch seconds.
      if (parseDateTime(value, seconds) != Error::ok) return value;
      char text[kMaxDateTimeTextLength];
      return build.keep(writeEpochSeconds(addDateUnits(seconds, call.amount, call.unit), text));
    }
    case Fn::extract: {
      int64_t seconds;
      // EXTRACT of a date that cannot be read gives "0".
      if (parseDateTime(value, seconds) != Error::ok) return kZero;
      return integerText(build, extractDatePart(seconds, call.unit));
    }
    case Fn::strftime: return strftimeText(call, value, build);
    case Fn::replace: return replaceText(call, value, build);
    case Fn::split_part: return splitPartText(call, value);
    case Fn::greatest:
    case Fn::least:
      return pickExtremeText(args, call.arg_count, call.fn == Fn::greatest);
    case Fn::concat: return concatTexts(args, call.arg_count, build);
    // Null means an empty text here; a value of blanks is not null, unlike in COALESCE, which
    // trims.
    case Fn::is_null: return value.empty() ? kTrue : kFalse;
    case Fn::is_not_null: return value.empty() ? kFalse : kTrue;
  }
  // Reached only for a call whose fn has no case above.
  return value;
}

}  // namespace tavix
