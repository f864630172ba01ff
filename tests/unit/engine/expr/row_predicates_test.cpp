#include "engine/expr/row_predicates.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/number_rule.h"
#include "heap_counter.h"

namespace tavix {
namespace {

TEST(LikeMatch, Patterns) {
  static const struct {
    const char* text;
    const char* pattern;
    bool like;
    bool ilike;
  } cases[] = {
      {"abc", "a%", true, true},
      {"abc", "%c", true, true},
      {"abc", "_b_", true, true},
      {"abc", "%", true, true},
      {"abc", "abc", true, true},
      {"abc", "%%b%%", true, true},
      {"abc", "ab", false, false},
      {"abc", "abcd", false, false},
      {"a", "a_", false, false},
      {"", "%", true, true},
      {"", "%%", true, true},
      {"", "", true, true},
      {"", "_", false, false},
      {"x", "", false, false},
      {"%abc", "%", true, true},
      {"a%b", "a%", true, true},
      {"a_b", "a\\_b", false, false},  // no escape character
      {"xaya", "%a", true, true},
      {"ab", "a%c", false, false},
      {"mississippi", "%iss%ppi", true, true},
      {"mississippi", "m%s_s%i", true, true},
      {"ABC", "abc", false, true},
      {"abc", "A_C", false, true},
      {"Straße", "STRASSE", false, false},
      {"STRAßE", "straße", false, true},   // only ASCII letters fold
      {"É", "é", false, false},            // multi-byte letters never fold
      {"é", "_", false, false},            // two bytes need two '_'
      {"é", "__", true, true},
      {"hé!", "h%!", true, true},
      {"[x]", "[_]", true, true},
      {"@", "`", false, false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(likeMatch(c.text, c.pattern), c.like) << '"' << c.text << "\" LIKE " << c.pattern;
    EXPECT_EQ(likeMatchIgnoreCase(c.text, c.pattern), c.ilike)
        << '"' << c.text << "\" ILIKE " << c.pattern;
  }
}

// The obvious exponential definition of LIKE, used as the reference.
bool referenceLike(std::string_view t, std::string_view p, bool fold) {
  if (p.empty()) return t.empty();
  if (p[0] == '%')
    return referenceLike(t, p.substr(1), fold) ||
           (!t.empty() && referenceLike(t.substr(1), p, fold));
  if (t.empty()) return false;
  const char a = fold ? toLowerAscii(p[0]) : p[0];
  const char b = fold ? toLowerAscii(t[0]) : t[0];
  if (p[0] != '_' && a != b) return false;
  return referenceLike(t.substr(1), p.substr(1), fold);
}

TEST(LikeMatchSweep, AgreesWithReferenceOnRandomShortTexts) {
  static constexpr char kTextBytes[] = {'a', 'b', 'A', 'B', '%', '_', '\xC3', '\xA9'};
  static constexpr char kPatternBytes[] = {'a', 'b', 'A', '%', '%', '_', '\xC3'};
  std::mt19937 rng(20240611);
  const auto randomText = [&](const char* bytes, size_t n, size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = bytes[rng() % n];
    return s;
  };
  for (int i = 0; i < 200000; ++i) {
    const std::string text = randomText(kTextBytes, sizeof kTextBytes, 9);
    const std::string pattern = randomText(kPatternBytes, sizeof kPatternBytes, 6);
    ASSERT_EQ(likeMatch(text, pattern), referenceLike(text, pattern, false))
        << '"' << text << "\" LIKE \"" << pattern << '"';
    ASSERT_EQ(likeMatchIgnoreCase(text, pattern), referenceLike(text, pattern, true))
        << '"' << text << "\" ILIKE \"" << pattern << '"';
  }
}

// A lone sign used to read as 0 ("-" and "+ " passed `= 0`); without a digit
// a field now has no number. Blanks are allowed only around integers.
TEST(ReadFieldNumber, IntegersWithBlanksOtherwiseTheNumberRule) {
  static const struct {
    const char* field;
    bool is_number;
    double value;
  } cases[] = {
      {" 15 ", true, 15},
      {"\t42\r\n", true, 42},
      {"-7", true, -7},
      {"+5", true, 5},
      {" -12 ", true, -12},
      {"1.5", true, 1.5},
      {"1e3", true, 1000},
      {"0x10", true, 16},
      {"1_000", true, 1000},
      {"9223372036854775807", true, 9223372036854775807.0},
      {"9223372036854775808", true, 9223372036854775808.0},
      {"-9223372036854775808", true, -9223372036854775808.0},
      {" 9223372036854775808", false, 0},  // beyond int64 the blanks reach the number rule
      {" 1.5", false, 0},
      {"1.5 ", false, 0},
      {"12abc", false, 0},
      {"1 2", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"- ", false, 0},
      {" + ", false, 0},
      {"--1", false, 0},
      {"n/a", false, 0},
      // Decimals with a point only.
      {"924.77", true, 924.77},
      {"-0.5", true, -0.5},
      {"+.25", true, 0.25},
      {".5", true, 0.5},
      {"5.", true, 5},
      {".", false, 0},
      {"-.", false, 0},
      {"1.2.3", false, 0},
      {"1.5x", false, 0},
      {"0.1000000000000000055511151231257827", true, 0.1},
      {"9007199254740993.0", true, 9007199254740992.0},
      {"123456789012345678901.5", true, 123456789012345678901.5},
      {"0.00000000000000000000000123", true, 1.23e-24},
  };
  for (const auto& c : cases) {
    double x = -123;
    EXPECT_EQ(readFieldNumber(c.field, x), c.is_number) << '"' << c.field << '"';
    if (c.is_number) {
      EXPECT_EQ(x, c.value) << '"' << c.field << '"';
    }
  }

  double x;
  ASSERT_TRUE(readFieldNumber(" -0 ", x));
  EXPECT_FALSE(std::signbit(x));
  ASSERT_TRUE(readFieldNumber("-0.0", x));
  EXPECT_TRUE(std::signbit(x));
  ASSERT_TRUE(readFieldNumber("nan", x));
  EXPECT_TRUE(std::isnan(x));
}

// Decimals with a point read as the number rule reads them, bit for bit,
// with and without a sign, short and long.
TEST(ReadFieldNumber, DecimalsAgreeWithTheNumberRule) {
  std::mt19937_64 random(7);
  for (int n = 0; n < 200000; ++n) {
    const uint64_t r = random();
    std::string text = (r & 3) == 0 ? "-" : ((r & 3) == 1 ? "+" : "");
    const int int_digits = static_cast<int>((r >> 2) % 12);
    const int frac_digits = static_cast<int>((r >> 6) % 24);
    for (int d = 0; d < int_digits; ++d) text += static_cast<char>('0' + random() % 10);
    text += '.';
    for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + random() % 10);
    double expected = 0;
    const bool is_number = parseNumber(text, expected) == Error::ok;
    double x = 0;
    ASSERT_EQ(readFieldNumber(text, x), is_number) << text;
    if (is_number) {
      ASSERT_EQ(std::signbit(x), std::signbit(expected)) << text;
      ASSERT_EQ(x, expected) << text;
    }
  }
}

// The short plain forms read inline give what the full reading gives, bit
// for bit, and every other field is handed to it: fields of up to 18 bytes
// over an alphabet of digits, signs, points, blanks and exponent letters.
TEST(ReadFieldNumber, InlineFormsAgreeWithTheFullReading) {
  static const char kAlphabet[] = "0123456789000999-+. e";
  std::mt19937_64 random(5);
  for (int n = 0; n < 400000; ++n) {
    const uint64_t r = random();
    std::string text;
    const size_t length = r % 19;
    // Mostly digits, with a leading minus or a point now and then.
    for (size_t k = 0; k < length; ++k) {
      const uint64_t pick = random();
      text += (pick & 7) != 0 ? static_cast<char>('0' + pick % 10)
                              : kAlphabet[(pick >> 3) % (sizeof(kAlphabet) - 1)];
    }
    if ((r >> 8) % 4 == 0 && !text.empty()) text[0] = '-';
    if ((r >> 10) % 3 == 0 && text.size() > 1) text[(r >> 12) % text.size()] = '.';
    double fast = 0;
    double full = 0;
    const bool is_number = readFieldNumberGeneral(text, full);
    ASSERT_EQ(readFieldNumber(text, fast), is_number) << '"' << text << '"';
    if (is_number) {
      ASSERT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(full)) << '"' << text << '"';
    }
  }
}

ComparisonLeaf textLeaf(ComparisonOp op, std::string value) {
  ComparisonLeaf leaf;
  leaf.column = "a";
  leaf.op = op;
  leaf.value = std::move(value);
  return leaf;
}

ComparisonLeaf numberLeaf(ComparisonOp op, std::string value, double number) {
  ComparisonLeaf leaf = textLeaf(op, std::move(value));
  leaf.value_number = number;
  return leaf;
}

ComparisonLeaf inLeaf(std::vector<std::string> items, bool negated) {
  ComparisonLeaf leaf = textLeaf(ComparisonOp::eq, "");
  leaf.in_list = std::move(items);
  leaf.negated = negated;
  return leaf;
}

ComparisonLeaf betweenLeaf(std::string low, std::string high, bool low_number,
                           bool high_number) {
  ComparisonLeaf leaf = textLeaf(ComparisonOp::between, low);
  leaf.upper = high;
  if (low_number) leaf.value_number = std::stod(low);
  if (high_number) leaf.upper_number = std::stod(high);
  return leaf;
}

ComparisonLeaf moduloLeaf(double modulus, ComparisonOp op, std::string value) {
  ComparisonLeaf leaf = textLeaf(op, std::move(value));
  leaf.modulus = modulus;
  leaf.value_number = std::stod(leaf.value);
  return leaf;
}

TEST(EvalComparison, EachOperatorAndForm) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  using Op = ComparisonOp;
  const struct {
    const char* what;
    ComparisonLeaf leaf;
    const char* field;
    bool expected;
  } cases[] = {
      {"IS NULL empty", textLeaf(Op::is_null, ""), "", true},
      {"IS NULL blank", textLeaf(Op::is_null, ""), " ", false},
      {"IS NOT NULL empty", textLeaf(Op::is_not_null, ""), "", false},
      {"IS NOT NULL blank", textLeaf(Op::is_not_null, ""), " ", true},
      // Numeric literal: the field by the field number reading.
      {"9 > 10", numberLeaf(Op::gt, "10", 10), "9", false},
      {"11 > 10", numberLeaf(Op::gt, "10", 10), "11", true},
      {"10 >= 10", numberLeaf(Op::ge, "10", 10), "10", true},
      {"10 < 10", numberLeaf(Op::lt, "10", 10), "10", false},
      {"1e1 <= 10", numberLeaf(Op::le, "10", 10), "1e1", true},
      {"' 15' = 15", numberLeaf(Op::eq, "15", 15), " 15", true},
      {"' 1.5' = 1.5", numberLeaf(Op::eq, "1.5", 1.5), " 1.5", false},
      {"'' = 0", numberLeaf(Op::eq, "0", 0), "", false},
      {"'-' = 0", numberLeaf(Op::eq, "0", 0), "-", false},
      {"'+ ' = 0", numberLeaf(Op::eq, "0", 0), "+ ", false},
      {"'-0' = 0", numberLeaf(Op::eq, "0", 0), "-0", true},
      {"abc != 5", numberLeaf(Op::ne, "5", 5), "abc", false},
      {"6 != 5", numberLeaf(Op::ne, "5", 5), "6", true},
      {"nan != 5", numberLeaf(Op::ne, "5", 5), "nan", true},
      {"nan = nan", numberLeaf(Op::eq, "nan", kNaN), "nan", false},
      {"nan >= 5", numberLeaf(Op::ge, "5", 5), "nan", false},
      {"3 != nan", numberLeaf(Op::ne, "nan", kNaN), "3", true},
      // Text literal: bytes, unsigned, a proper prefix first.
      {"b > abc", textLeaf(Op::gt, "abc"), "b", true},
      {"abc >= abc", textLeaf(Op::ge, "abc"), "abc", true},
      {"ab < abc", textLeaf(Op::lt, "abc"), "ab", true},
      {"ab <= abc", textLeaf(Op::le, "abc"), "abc", true},
      {"0xC3 > z", textLeaf(Op::gt, "z"), "\xC3", true},
      {"abc = abc", textLeaf(Op::eq, "abc"), "abc", true},
      {"abc = 'abc '", textLeaf(Op::eq, "abc "), "abc", false},
      {"ABC != abc", textLeaf(Op::ne, "abc"), "ABC", true},
      {"10 > 9 as texts", textLeaf(Op::gt, "9"), "10", false},
      // LIKE / ILIKE.
      {"LIKE", textLeaf(Op::like, "a%"), "abc", true},
      {"LIKE case", textLeaf(Op::like, "A%"), "abc", false},
      {"ILIKE", textLeaf(Op::ilike, "A%"), "abc", true},
      // IN / NOT IN: exact bytes.
      {"1.0 IN (1)", inLeaf({"1"}, false), "1.0", false},
      {"1 IN (1)", inLeaf({"2", "1"}, false), "1", true},
      {"c NOT IN (a, b)", inLeaf({"a", "b"}, true), "c", true},
      {"'' NOT IN (a, b)", inLeaf({"a", "b"}, true), "", true},
      {"a NOT IN (a, b)", inLeaf({"a", "b"}, true), "a", false},
      {"A IN (a)", inLeaf({"a"}, false), "A", false},
      // BETWEEN.
      {"1 BETWEEN 1 AND 5", betweenLeaf("1", "5", true, true), "1", true},
      {"5 BETWEEN 1 AND 5", betweenLeaf("1", "5", true, true), "5", true},
      {"3.5 BETWEEN 1 AND 5", betweenLeaf("1", "5", true, true), "3.5", true},
      {"6 BETWEEN 1 AND 5", betweenLeaf("1", "5", true, true), "6", false},
      {"abc BETWEEN 1 AND 5", betweenLeaf("1", "5", true, true), "abc", false},
      {"' 3' BETWEEN 1 AND 5", betweenLeaf("1", "5", true, true), " 3", false},
      {"b BETWEEN a AND c", betweenLeaf("a", "c", false, false), "b", true},
      {"c BETWEEN a AND c", betweenLeaf("a", "c", false, false), "c", true},
      {"c1 BETWEEN a AND c", betweenLeaf("a", "c", false, false), "c1", false},
      {"number low, text high", betweenLeaf("1", "z", true, false), "5", false},
      // Modulo: both sides by the strict number rule, the remainder keeps
      // the field's sign.
      {"-3 % 2 = -1", moduloLeaf(2, Op::eq, "-1"), "-3", true},
      {"-3 % 2 = 1", moduloLeaf(2, Op::eq, "1"), "-3", false},
      {"3 % 2 = 1", moduloLeaf(2, Op::eq, "1"), "3", true},
      {"' 3' % 2 = 1", moduloLeaf(2, Op::eq, "1"), " 3", false},
      {"7 % 3 > 0", moduloLeaf(3, Op::gt, "0"), "7", true},
      {"6 % 3 != 0", moduloLeaf(3, Op::ne, "0"), "6", false},
      {"x % 3 != 0", moduloLeaf(3, Op::ne, "0"), "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(evalComparison(c.leaf, c.field), c.expected) << c.what << " (field \"" << c.field
                                                           << "\")";
}

// The two readings of a field as a number part only over blanks around an
// integer: a comparison (`=` .. `<=`) reads the field number rule and takes
// " 12 " as 12, BETWEEN and the modulo test read the number rule and take no
// blanks. Every other field is a number to both or to neither, with one
// value. Each case is checked on the readings and on the three leaf forms.
TEST(FieldNumberRule, DiffersFromTheNumberRuleOnlyOverBlanksAroundIntegers) {
  static const struct {
    const char* field;
    bool field_number;  // readFieldNumber takes it
    bool number_rule;   // parseNumber takes it
    double value;       // the value of either reading that takes it
  } cases[] = {
      {" 12 ", true, false, 12},
      {"\t7\r\n", true, false, 7},
      {" -3", true, false, -3},
      {"+5 ", true, false, 5},
      {"  9223372036854775807  ", true, false, 9223372036854775807.0},
      {"12", true, true, 12},
      {"+5", true, true, 5},
      {"1e3", true, true, 1000},
      {"4.5", true, true, 4.5},
      {"0x10", true, true, 16},
      {"1_000", true, true, 1000},
      {"9223372036854775808", true, true, 9223372036854775808.0},
      {" 4.5", false, false, 0},
      {"4.5 ", false, false, 0},
      {" 1e3", false, false, 0},
      {" 9223372036854775808", false, false, 0},  // beyond int64: the number rule
      {" 1_000", false, false, 0},
      {" ", false, false, 0},
      {"", false, false, 0},
      {" - ", false, false, 0},
      {"12abc", false, false, 0},
  };
  for (const auto& c : cases) {
    double by_field = 0;
    double by_rule = 0;
    ASSERT_EQ(readFieldNumber(c.field, by_field), c.field_number) << '"' << c.field << '"';
    ASSERT_EQ(parseNumber(c.field, by_rule) == Error::ok, c.number_rule) << '"' << c.field << '"';
    if (c.field_number) {
      EXPECT_EQ(by_field, c.value) << '"' << c.field << '"';
    }
    if (c.number_rule) {
      EXPECT_EQ(by_rule, c.value) << '"' << c.field << '"';
    }
    // The leaves: `= value` by the field number rule; BETWEEN value AND
    // value and `% 1e300 = value` (the remainder is the value itself) by the
    // number rule.
    const std::string value = std::to_string(c.value);
    EXPECT_EQ(evalComparison(numberLeaf(ComparisonOp::eq, value, c.value), c.field), c.field_number)
        << '"' << c.field << '"';
    ComparisonLeaf between = textLeaf(ComparisonOp::between, value);
    between.value_number = between.upper_number = c.value;
    EXPECT_EQ(evalComparison(between, c.field), c.number_rule) << '"' << c.field << '"';
    if (c.value >= 0) {
      ComparisonLeaf modulo = textLeaf(ComparisonOp::eq, value);
      modulo.modulus = 1e300;
      EXPECT_EQ(evalComparison(modulo, c.field), c.number_rule) << '"' << c.field << '"';
    }
  }
}

// Over random short texts: whatever the number rule takes, the field number
// rule takes with the same value (the sign of a zero aside: "-0" reads +0 as
// an integer); what only the field number rule takes is an integer with
// blanks around it.
TEST(FieldNumberRule, TakesEveryNumberOfTheNumberRuleAndBlankedIntegersBesides) {
  static const char kAlphabet[] = "0123456789 \t+-.e_x";
  std::mt19937_64 random(11);
  for (int n = 0; n < 300000; ++n) {
    std::string text;
    for (size_t k = 0, length = random() % 9; k < length; ++k)
      text += kAlphabet[random() % (sizeof(kAlphabet) - 1)];
    double by_field = 0;
    double by_rule = 0;
    const bool field_number = readFieldNumber(text, by_field);
    const bool number_rule = parseNumber(text, by_rule) == Error::ok;
    if (number_rule) {
      ASSERT_TRUE(field_number) << '"' << text << '"';
      ASSERT_TRUE(by_field == by_rule || (std::isnan(by_field) && std::isnan(by_rule)))
          << '"' << text << '"';
    } else if (field_number) {
      const size_t first = text.find_first_not_of(" \t");
      const size_t last = text.find_last_not_of(" \t");
      ASSERT_NE(first, std::string::npos) << '"' << text << '"';
      const std::string core = text.substr(first, last + 1 - first);
      ASSERT_NE(core, text) << '"' << text << '"';
      const size_t digits = core[0] == '+' || core[0] == '-' ? 1 : 0;
      ASSERT_LT(digits, core.size()) << '"' << text << '"';
      ASSERT_EQ(core.find_first_not_of("0123456789", digits), std::string::npos) << '"' << text << '"';
    }
  }
}

TEST(EvalNumericOperand, LiteralsAndFields) {
  const std::vector<FieldSlice> fields = {" 7 ", "n/a", "2.5", "- "};
  static const struct {
    NumericOperand operand;
    double expected;
  } cases[] = {
      {NumericOperand::literal(2.5), 2.5},
      {NumericOperand::literal(-0.125), -0.125},
      {NumericOperand::column(0), 7},
      {NumericOperand::column(1), 0},
      {NumericOperand::column(2), 2.5},
      {NumericOperand::column(3), 0},
      {NumericOperand::column(4), 0},  // past the end of the record
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evalNumericOperand(c.operand, fields.data(), fields.size()), c.expected)
        << (c.operand.is_column ? "column " : "literal ") << c.operand.literal_or_index;
  }
}

}  // namespace
}  // namespace tavix
