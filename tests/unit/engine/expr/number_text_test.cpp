/*
 * Checks the expression engine's number and date text formatters against tables of inputs and
 * exact expected strings. Small helpers wrap the stack-buffer formatters into std::string, while
 * the arena-backed formatters are checked for both their Error result and their text, and a
 * failing allocator must leave the out view untouched. The strftime tests hold the byte-copying
 * path, with and without a precomputed StrftimeRun, to formatStrftimeByParsing over listed and
 * randomly built values at every buffer capacity. Number formatters give the empty text when the
 * capacity is too small, while formatStrftime stops before the first piece that does not fit.
 */
#include "engine/expr/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/failing_allocator.h"

namespace tavix {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// The smallest subnormal: its shortest digit 5 sits at the 324th decimal place, so its negative
// text is 1 + 2 + 323 + 1 = 327 bytes, the longest shortest text.
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
// Exactly 2^63, the first double past INT64_MAX; its negation is exactly INT64_MIN.
constexpr double kTwo63 = 9223372036854775808.0;

// A kMaxNumberTextLength buffer is filled exactly by the longest shortest text, so no case here
// can come back empty for lack of room.
std::string shortest(double x) {
  char buffer[kMaxNumberTextLength];
  return std::string(formatShortestText(buffer, sizeof(buffer), x));
}

std::string fixed(double x, uint8_t decimals) {
  // Sized for 255 decimals, the widest uint8_t count, so every decimals value in the tables fits;
  // fixedTextCapacity must be a constant expression to be an array bound.
  char buffer[fixedTextCapacity(255)];
  return std::string(formatFixedText(buffer, sizeof(buffer), x, decimals));
}

// "0." followed by `zeros` zeros and then `tail`.
std::string smallText(size_t zeros, const char* tail) {
  return "0." + std::string(zeros, '0') + tail;
}

// The cases expect positional text with no exponent form: 1e21 prints 22 digits, and the largest
// double prints its 17 significant digits followed by 292 zeros. A double that cannot hold 2^53 +
// 1 prints the neighbour it rounded to, and the sign of NaN and of zero is kept.
TEST(DecimalPrinter, ShortestIsPositional) {
  static const struct {
    double x;
    std::string text;
  } cases[] = {
      {0.1, "0.1"},
      {100, "100"},
      {123.456, "123.456"},
      {1e21, "1" + std::string(21, '0')},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {-1.5e-5, "-0.000015"},
      {0, "0"},
      {-0.0, "-0"},
      {kNan, "nan"},
      {-kNan, "-nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kDenormMin, smallText(323, "5")},
      {-kDenormMin, "-" + smallText(323, "5")},
      {2.2250738585072014e-308, smallText(307, "22250738585072014")},
      {kMax, "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest(c.x), c.text) << c.x;
}

TEST(DecimalPrinter, FixedRoundsHalfUpOnTheShortestDigits) {
  static const struct {
    double x;
    uint8_t decimals;
    std::string text;
  } cases[] = {
      {0.125, 2, "0.13"},
      {2.675, 2, "2.68"},  // the double is 2.67499999...; its shortest digits are 2.675
      {1.005, 2, "1.01"},
      {1.45, 1, "1.5"},
      {1.5, 3, "1.500"},
      {2.5, 0, "3"},
      {-2.5, 0, "-3"},
      {0.5, 0, "1"},
      {0.4, 0, "0"},
      {0.05, 1, "0.1"},
      {0.005, 2, "0.01"},
      {0.0049, 2, "0.00"},
      {0.0001, 2, "0.00"},
      {9.995, 2, "10.00"},
      {99.96, 1, "100.0"},
      {999.5, 0, "1000"},
      {123, 0, "123"},
      {1e21, 2, "1" + std::string(21, '0') + ".00"},
      {0.1 + 0.2, 9, "0.300000000"},
      {1e-7, 6, "0.000000"},
      {5e-7, 6, "0.000001"},
      {-0.001, 2, "-0.00"},
      {-0.0, 2, "-0.00"},
      {-0.0, 0, "-0"},
      {kNan, 2, "nan"},
      {-kNan, 0, "-nan"},
      {kInf, 3, "inf"},
      {-kInf, 3, "-inf"},
      {kDenormMin, 9, "0.000000000"},
      {-kMax, 1, "-17976931348623157" + std::string(292, '0') + ".0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.x, c.decimals), c.text) << c.x << " with " << int{c.decimals};
  }
}

// Pins the size constants to the widest inputs: the negative smallest subnormal fills
// kMaxNumberTextLength exactly, the negative largest double needs one sign byte plus
// kMaxIntegerPartDigits, and -kMax with 255 decimals fills fixedTextCapacity(255) exactly.
TEST(DecimalPrinter, LongestTextsFitTheDocumentedBounds) {
  EXPECT_EQ(shortest(-kDenormMin).size(), kMaxNumberTextLength);
  EXPECT_EQ(shortest(-kMax).size(), 1 + kMaxIntegerPartDigits);
  EXPECT_LE(fixed(-kMax, kMaxFixedDecimals).size(), fixedTextCapacity(kMaxFixedDecimals));
  EXPECT_EQ(fixed(-kMax, 255).size(), fixedTextCapacity(255));

  char buffer[kMaxNumberTextLength];
  EXPECT_EQ(formatShortestText(buffer, kMaxNumberTextLength, -kDenormMin).size(),
            kMaxNumberTextLength);
  // One byte short gives the empty text rather than a cut-off one. The capacity counts text bytes
  // only, with no room kept for a terminator: "1.3" fits in 3 bytes but not in 2.
  EXPECT_EQ(formatShortestText(buffer, kMaxNumberTextLength - 1, -kDenormMin), "");
  EXPECT_EQ(formatFixedText(buffer, 3, 1.25, 1), "1.3");
  EXPECT_EQ(formatFixedText(buffer, 2, 1.25, 1), "");
  // INT64_MIN's magnitude has no int64_t value, making it the sign-handling edge; its text is 20
  // bytes.
  EXPECT_EQ(formatIntegerText(buffer, kMaxIntegerTextLength, INT64_MIN), "-9223372036854775808");
}

// truncateToInt64 drops the fraction toward zero, and doubleToInt64Exact accepts only integral
// values. Both take doubles in [-2^63, 2^63) and reject NaN and infinities, so 2^63 fails while
// -2^63 gives INT64_MIN, and the next double below it fails.
TEST(Int64Conversion, RangeCheckedAndNeverUndefined) {
  static const struct {
    double x;
    bool truncates;
    int64_t truncated;
    bool exact;
  } cases[] = {
      {3.9, true, 3, false},
      {-3.9, true, -3, false},
      {3.0, true, 3, true},
      {-0.0, true, 0, true},
      {9223372036854774784.0, true, 9223372036854774784, true},  // largest double below 2^63
      {kTwo63, false, 0, false},
      {-kTwo63, true, INT64_MIN, true},
      {std::nextafter(-kTwo63, -kInf), false, 0, false},
      {1e300, false, 0, false},
      {kNan, false, 0, false},
      {kInf, false, 0, false},
      {-kInf, false, 0, false},
  };
  for (const auto& c : cases) {
    // Seeding out with 42 shows that a rejected conversion leaves the output untouched.
    int64_t out = 42;
    EXPECT_EQ(truncateToInt64(c.x, out), c.truncates) << c.x;
    EXPECT_EQ(out, c.truncates ? c.truncated : 42) << c.x;
    out = 42;
    EXPECT_EQ(doubleToInt64Exact(c.x, out), c.exact) << c.x;
    EXPECT_EQ(out, c.exact ? c.truncated : 42) << c.x;
  }

  // roundHalfAwayToInt64 sends halves away from zero (2.5 to 3, -0.5 to -1). 0.49999999999999994,
  // the largest double below 0.5, must give 0; adding 0.5 and truncating would give 1, because
  // that sum rounds to 1.0 in double.
  static const struct {
    double x;
    bool ok;
    int64_t rounded;
  } rounds[] = {
      {2.5, true, 3},   {-2.5, true, -3}, {2.4, true, 2},
      {0.49999999999999994, true, 0},     {-0.5, true, -1},
      {9223372036854774784.0, true, 9223372036854774784},
      {kTwo63, false, 0}, {kNan, false, 0}, {-kInf, false, 0},
  };
  for (const auto& c : rounds) {
    int64_t out = 42;
    EXPECT_EQ(roundHalfAwayToInt64(c.x, out), c.ok) << c.x;
    EXPECT_EQ(out, c.ok ? c.rounded : 42) << c.x;
  }
}

// Integral values up to 1e15 in magnitude print as plain integers, and everything else as shortest
// text. The PointZero variant appends ".0" only to those integers, so 1.5e15 and 1e16 get no
// suffix, and here negative zero loses its sign.
TEST(FormatNumberText, IntegersUpTo1e15ThenShortest) {
  static const struct {
    double x;
    std::string text;
    std::string point_zero;
  } cases[] = {
      {5.0, "5", "5.0"},
      {-2.0, "-2", "-2.0"},
      {-0.0, "0", "0.0"},
      {0.1, "0.1", "0.1"},
      {-3.5, "-3.5", "-3.5"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {-1e15, "-1000000000000000", "-1000000000000000.0"},
      {1.5e15, "1500000000000000", "1500000000000000"},
      {1e16, "10000000000000000", "10000000000000000"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1e40, "1" + std::string(40, '0'), "1" + std::string(40, '0')},
      {1e-31, smallText(30, "1"), smallText(30, "1")},
      {kNan, "nan", "nan"},
      {-kInf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    char buffer[kMaxNumberTextLength];
    EXPECT_EQ(formatNumberText(buffer, sizeof(buffer), c.x), c.text) << c.x;
    EXPECT_EQ(formatNumberTextPointZero(buffer, sizeof(buffer), c.x), c.point_zero) << c.x;
  }
}

// Capacity 32 holds 1e-30, whose text "0." plus 29 zeros plus "1" is 32 bytes. It does not hold
// 1e-31 (33 bytes) or 1e40 (41 bytes), which come back empty.
TEST(FormatNumberText, SmallBufferGivesTheEmptyText) {
  char buffer[32];
  EXPECT_EQ(formatNumberText(buffer, 32, 1e-30), smallText(29, "1"));
  EXPECT_EQ(formatNumberText(buffer, 32, 1e-31), "");
  EXPECT_EQ(formatNumberText(buffer, 32, 1e40), "");
  EXPECT_EQ(formatNumberTextPointZero(buffer, 3, 3.0), "3.0");
  EXPECT_EQ(formatNumberTextPointZero(buffer, 2, 3.0), "");
}

// With default precision, integral values within int64 print as integers, so -2^63 prints exactly
// while 2^63 falls back to shortest digits. With has_digits the value is printed with fixed
// decimals, and a request for 9 digits on 1.5 yields six decimals.
TEST(FormatNumber, AggregateResults) {
  static const struct {
    double x;
    OutputPrecision precision;
    std::string text;
  } cases[] = {
      {10.0, {}, "10"},
      {-0.0, {}, "0"},
      {2.5, {}, "2.5"},
      {0.1 + 0.2, {}, "0.30000000000000004"},
      {1e20, {}, "100000000000000000000"},
      {9007199254740993.0, {}, "9007199254740992"},
      {-kTwo63, {}, "-9223372036854775808"},
      {kTwo63, {}, "9223372036854776000"},  // beyond int64: shortest digits
      {kNan, {}, "nan"},
      {-kNan, {}, "-nan"},
      {kInf, {}, "inf"},
      {2.675, {2, true}, "2.68"},
      {3, {2, true}, "3.00"},
      {2.5, {0, true}, "3"},
      {1.5, {9, true}, "1.500000"},
      {1.0000005, {6, true}, "1.000001"},
      {1.23456789, {5, true}, "1.23457"},
      {-0.0, {1, true}, "-0.0"},
      {1e300, {2, true}, "1" + std::string(300, '0') + ".00"},
  };
  ArenaAllocator arena;
  for (const auto& c : cases) {
    std::string_view text;
    // ASSERT_EQ stops the test on a non-ok result, so text is only read after a successful call.
    ASSERT_EQ(formatNumber(arena.allocator(), c.x, c.precision, text), Error::ok) << c.x;
    EXPECT_EQ(text, c.text) << c.x << " digits " << int{c.precision.digits} << "/"
                            << c.precision.has_digits;
  }

  // The cases cover the two-digit boundary at 99 and 100 and both int64 extremes.
  static const struct {
    int64_t v;
    const char* text;
  } integers[] = {
      {0, "0"}, {7, "7"}, {-1, "-1"}, {99, "99"}, {100, "100"}, {-1234567, "-1234567"},
      {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& c : integers) {
    std::string_view text;
    ASSERT_EQ(formatInteger(arena.allocator(), c.v, text), Error::ok);
    EXPECT_EQ(text, c.text) << c.v;
  }

  std::string_view text;
  // Six decimals with rounding: 2/3 becomes 0.666667.
  ASSERT_EQ(formatFloatFixed6(arena.allocator(), 2.0 / 3, text), Error::ok);
  EXPECT_EQ(text, "0.666667");
}

// The shortest (1.5), integer (3.0) and fixed ({2, true}) paths, plus both integer and fixed-six
// helpers, must each report OutOfMemory and leave the out view as it was.
TEST(FormatNumber, AllocationFailureIsOutOfMemory) {
  std::string_view text = "unchanged";
  EXPECT_EQ(formatNumber(test::failingAllocator(), 1.5, {}, text), Error::OutOfMemory);
  EXPECT_EQ(formatNumber(test::failingAllocator(), 3.0, {}, text), Error::OutOfMemory);
  EXPECT_EQ(formatNumber(test::failingAllocator(), 1.5, {2, true}, text), Error::OutOfMemory);
  EXPECT_EQ(formatInteger(test::failingAllocator(), 3, text), Error::OutOfMemory);
  EXPECT_EQ(formatFloatFixed6(test::failingAllocator(), 3, text), Error::OutOfMemory);
  EXPECT_EQ(text, "unchanged");
}

// Collects the std::string overload's output, used where no capacity limit is in play.
std::string strftime(std::string_view format, std::string_view value) {
  std::string out;
  formatStrftime(format, value, out);
  return out;
}

// %Y %m %d %H %M %S take their parts from a parsed value: the dashed layout, a compact digit run,
// or a slash form read month first. %%, %y, %j and a lone % are copied through unchanged. A value
// that is not a valid date falls back to the bytes at the layout's fixed positions, and a piece
// whose positions run past the value's end is empty. Years wider than four digits print in full.
TEST(FormatStrftime, DirectivesOverDatesAndFallbackPositions) {
  static const struct {
    const char* format;
    const char* value;
    const char* text;
  } cases[] = {
      {"%Y/%m/%d", "2024-03-05 07:08:09", "2024/03/05"},
      {"%H:%M:%S", "2024-03-05 07:08:09", "07:08:09"},
      {"%Y-%m-%d %H", "20240305", "2024-03-05 00"},
      {"%d.%m.%Y", "03/05/2024", "05.03.2024"},
      {"%Y", "0044-01-01", "0044"},
      {"%Y", "10000-01-01", "10000"},
      {"%Y", "2147483647-01-01", "2147483647"},
      {"%y %j %%", "2024-03-05", "%y %j %%"},
      {"at %", "2024-03-05", "at %"},
      {"", "2024-03-05", ""},
      {"%", "x", "%"},
      // Not a date: the directives copy the bytes of "YYYY-MM-DD HH:MM:SS".
      {"%Y-%m", "2024-13-45", "2024-13"},
      {"%Y-%m-%d", "2024", "2024--"},
      {"%Y", "abc", ""},
      {"%H:%M:%S", "2024-13-45 07:08:09", "07:08:09"},
      {"%H:%M:%S", "2024-13-45 07:08:0", "07:08:"},
      {"%d|%H", "2024-13-45 7", "45|"},
      {"[%y]", "not a date", "[%y]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strftime(c.format, c.value), c.text) << c.format << " over " << c.value;
  }
}

// Forty repetitions make a format far longer than any fixed buffer, and the std::string overload
// must write all of it.
TEST(FormatStrftime, LongFormatIsWrittenWhole) {
  std::string format;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    format += "%Y-%m-%d %H:%M:%S|";
    expected += "2024-03-05 07:08:09|";
  }
  EXPECT_EQ(strftime(format, "2024-03-05 07:08:09"), expected);
  // The fallback path writes the same bytes.
  EXPECT_EQ(strftime(format, "2024-03-05 07:08:09 extra"), expected);

  // A buffer of strftimeCapacity bytes holds the widest directive output.
  char buffer[16];
  // strftimeCapacity bounds a format's output by its widest directive output; a %Y of 2147483647
  // is 10 digits and must fit.
  ASSERT_GE(sizeof(buffer), strftimeCapacity("%Y"));
  EXPECT_EQ(formatStrftime("%Y", "2147483647-01-01", buffer, strftimeCapacity("%Y")),
            "2147483647");
}

// Output keeps every piece before the first one that would overflow. With capacity 5 or 6, "2024-"
// fits but the two-byte month does not, and capacity 7 holds all. Capacity 3 gives nothing because
// %Y alone needs 4, and zero capacity gives the empty text even for literal bytes.
TEST(FormatStrftime, SmallBufferStopsBeforeAPieceThatDoesNotFit) {
  char buffer[8];
  EXPECT_EQ(formatStrftime("%Y-%m", "2024-03-05", buffer, 5), "2024-");
  EXPECT_EQ(formatStrftime("%Y-%m", "2024-03-05", buffer, 6), "2024-");
  EXPECT_EQ(formatStrftime("%Y-%m", "2024-03-05", buffer, 7), "2024-03");
  EXPECT_EQ(formatStrftime("%Yx", "2024-03-05", buffer, 3), "");
  EXPECT_EQ(formatStrftime("abc", "", buffer, 0), "");
}

// formatStrftime copies the bytes of ISO-laid-out values; every format,
// value and buffer size must give the text of the general rule.
void expectSameAsByParsing(std::string_view format, std::string_view value) {
  // Sized one past the largest capacity tried, and the loop tries every capacity from 0 up to that
  // bound, so truncation must agree at each cut point.
  std::vector<char> fast(strftimeCapacity(format) + 1);
  std::vector<char> general(fast.size());
  // The run depends only on the format, so it is computed once outside the loop.
  const StrftimeRun run = strftimeRunOf(format);
  for (size_t capacity = 0; capacity <= strftimeCapacity(format); ++capacity) {
    const std::string_view expected =
        formatStrftimeByParsing(format, value, general.data(), capacity);
    ASSERT_EQ(formatStrftime(format, value, fast.data(), capacity), expected)
        << "format \"" << format << "\" over \"" << value << "\", capacity " << capacity;
    ASSERT_EQ(formatStrftime(format, run, value, fast.data(), capacity), expected)
        << "format \"" << format << "\" (run) over \"" << value << "\", capacity " << capacity;
  }
}

// strftimeRunOf reports whether a format is one contiguous slice of the "YYYY-MM-DD HH:MM:SS"
// layout, and gives the slice's byte range: %m-%d covers bytes 5 to 10, and %M:%S covers 14 to 19.
// Gaps, other separators, a leading separator and non-layout directives are not runs. A trailing
// '-' after %Y counts, but one after %d does not, and an embedded NUL byte after %d also breaks
// the run.
TEST(FormatStrftime, RunsOfTheIsoLayout) {
  static const struct {
    std::string_view format;
    bool found;
    uint8_t begin;
    uint8_t end;
  } cases[] = {
      {"%Y-%m", true, 0, 7},     {"%Y-%m-%d", true, 0, 10}, {"%Y", true, 0, 4},
      {"%m-%d", true, 5, 10},    {"%d", true, 8, 10},       {"%H:%M", true, 11, 16},
      {"%M:%S", true, 14, 19},   {"%S", true, 17, 19},
      {"%Y-%m-%d %H:%M:%S", false, 0, 0},  // the date and time part by ' ' or 'T'
      {"%Y-%m-%dT%H", false, 0, 0}, {"%Y%m", false, 0, 0}, {"%m/%d", false, 0, 0},
      {"-%m", false, 0, 0},      {"%Y-", true, 0, 5},       {"%d-", false, 0, 0},
      {"%S:", false, 0, 0},      {std::string_view("%d\0", 3), false, 0, 0},
      {"%Y-%d", false, 0, 0},    {"%%", false, 0, 0},       {"%y", false, 0, 0},
      {"%Y%", false, 0, 0},      {"%", false, 0, 0},        {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    const StrftimeRun run = strftimeRunOf(c.format);
    EXPECT_EQ(run.found, c.found) << c.format;
    if (!c.found) continue;
    EXPECT_EQ(run.begin, c.begin) << c.format;
    EXPECT_EQ(run.end, c.end) << c.format;
  }
  // A run is a view of the value.
  const std::string_view value = "2024-03-05 07:08:09";
  char buffer[32];
  const std::string_view text = formatStrftime("%Y-%m", strftimeRunOf("%Y-%m"), value, buffer, 10);
  EXPECT_EQ(text, "2024-03");
  // Equal data pointers show the run overload returns a view into value itself, with nothing
  // copied into buffer.
  EXPECT_EQ(text.data(), value.data());
}

// Crosses every listed format with every listed value, each at every capacity through
// expectSameAsByParsing.
TEST(FormatStrftime, CopiedIsoValuesMatchTheGeneralRule) {
  static const char* const kFormats[] = {
      "%Y-%m", "%Y-%m-%d", "%H:%M:%S", "%m-%d", "%Y", "%d", "%M:%S", "%H:%M", "%Y%m%d%H%M%S", "%Y-%m-%d %H:%M:%S", "%%", "%y %j %%",
      "%", "at %Y", "%Y%", "", "x", "%Q%Y", "%%Y", "%H", "%S|%M|%d", "%Y-%m-%dT%H"};
  static const char* const kValues[] = {
      // Days of the calendar, leap years and their neighbours.
      "2024-01-15", "2024-02-29", "2000-02-29", "0000-01-01", "9999-12-31", "2024-12-31",
      "2024-01-15 10:30:00", "2024-01-15T10:30:00", "2024-02-29 23:59:59", "0000-02-29 00:00:00",
      // Digits in place but no day of the calendar, or no time of day.
      "2023-02-29", "1900-02-29", "2100-02-29", "2024-02-30", "2024-04-31", "2024-13-01",
      "2024-00-10", "2024-01-00", "2024-01-32", "2024-99-99", "2023-02-29 10:00:00",
      "2024-02-30 10:00:00", "2024-13-01 00:00:00", "2024-01-15 24:00:00", "2024-01-15 23:60:00",
      "2024-01-15 23:59:60", "2024-01-15T99:99:99", "0000-00-00 00:00:00",
      // Near the layouts: single-digit parts, other separators, trailing or
      // leading bytes, a sign, a short time.
      "2024-1-15", "2024-01-5", "2024-1-5 10:30:00", "2024-01-15 1:30:00", "2024-01-15 10:30:0",
      "2024/01/15", "2024-01-15x10:30:00", "2024-01-15_10:30:00", "2024-01-15  10:30:00",
      "2024-01-15 10:30:00Z", "2024-01-15 10:30:00.5", "2024-01-15 ", " 2024-01-15", "+024-01-15",
      "-024-01-15", "2024-01-15 10:30", "2024-01-15T10:30", "2024-01-15 10-30-00",
      "2024:01:15 10:30:00", "20240115", "20240115103000", "2024-01-15T", "2024-01-1a",
      "a024-01-15", "2024-0\x001-15", "10000-01-01", "2024-01-15 10:30:00 ", "2024_1-15",
      "1_24-01-15", "2024-01-15 10:3_:00", ""};
  for (const char* format : kFormats)
    for (const char* value : kValues) expectSameAsByParsing(format, value);
}

TEST(FormatStrftime, CopiedIsoValuesMatchTheGeneralRuleOverRandomValues) {
  // A fixed seed makes every run draw the same 200000 values, so a failing case repeats.
  std::mt19937_64 rng(20240229);
  const auto pick = [&](std::string_view from) { return from[rng() % from.size()]; };
  // Mostly digits, sometimes a byte that breaks a digit place.
  const auto digit = [&]() { return rng() % 8 != 0 ? static_cast<char>('0' + rng() % 10) : pick("0_x+- T:a"); };
  const auto two = [&](unsigned bound) {
    // A part mostly in its range, sometimes past it.
    const unsigned v = static_cast<unsigned>(rng() % (rng() % 4 == 0 ? 100 : bound));
    std::string text{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    // One part in 20 has one of its two bytes replaced by digit(), which may itself be a
    // non-digit.
    if (rng() % 20 == 0) text[rng() % 2] = digit();
    return text;
  };
  static const char* const kPieces[] = {"%Y", "%m", "%d", "%H", "%M", "%S", "%%", "%y", "%j",
                                        "%", "-", ":", " ", "T", "x", "%Z"};
  for (int i = 0; i < 200000; ++i) {
    std::string value;
    value += std::string{digit(), digit(), digit(), digit()};
    // A third of values replace the random year with a leap year, a leap year divisible by 400, or
    // a non-leap century, so day 29 of February meets each leap-year rule.
    if (rng() % 3 == 0) value = rng() % 2 ? "2024" : (rng() % 2 ? "2000" : "1900");
    // Separators are right 29 times in 30; otherwise one of the listed wrong bytes is used.
    value += rng() % 30 != 0 ? '-' : pick("/.x");
    // Bounds 14 and 33 reach one past the largest month and day, so 00, 13, 00 and 32 appear
    // often.
    value += two(14);
    value += rng() % 30 != 0 ? '-' : pick("/.x");
    value += two(33);
    // Half the values carry a time part, with hours below 26 and minutes and seconds below 62, so
    // 24, 60 and 61 come up.
    if (rng() % 2 == 0) {
      value += rng() % 30 != 0 ? pick(" T") : pick("x-:");
      value += two(26);
      value += rng() % 30 != 0 ? ':' : pick("-.");
      value += two(62);
      value += rng() % 30 != 0 ? ':' : pick("-.");
      value += two(62);
    }
    // Sometimes a byte cut off or added at either end.
    switch (rng() % 16) {
      case 0: value.pop_back(); break;
      case 1: value += pick("Z. 0"); break;
      case 2: value.insert(value.begin(), pick(" +-0")); break;
      default: break;
    }
    std::string format;
    // One format in four is a layout run or one slightly off, such as "%m-%d %H" across the
    // separator. The rest join zero to five random pieces.
    if (rng() % 4 == 0) {
      // A run of the layout, or one a byte off.
      static const char* const kRuns[] = {"%Y-%m", "%Y-%m-%d", "%m-%d", "%H:%M:%S", "%M:%S",
                                          "%d", "%Y", "%S", "%m-%d %H", "%Y-%m-"};
      format = kRuns[rng() % std::size(kRuns)];
    } else {
      const size_t pieces = rng() % 6;
      for (size_t p = 0; p < pieces; ++p) format += kPieces[rng() % std::size(kPieces)];
    }
    std::vector<char> fast(strftimeCapacity(format) + 1);
    std::vector<char> general(fast.size());
    // One time in four the capacity is random in 0 to strftimeCapacity, to exercise truncation;
    // otherwise it is exactly the bound.
    const size_t capacity = rng() % 4 == 0 ? rng() % fast.size() : strftimeCapacity(format);
    const std::string_view expected =
        formatStrftimeByParsing(format, value, general.data(), capacity);
    ASSERT_EQ(formatStrftime(format, value, fast.data(), capacity), expected)
        << "format \"" << format << "\" over \"" << value << "\", capacity " << capacity;
    ASSERT_EQ(formatStrftime(format, strftimeRunOf(format), value, fast.data(), capacity),
              expected)
        << "format \"" << format << "\" (run) over \"" << value << "\", capacity " << capacity;
  }
}

// formatRounded turns a group key into a rounded number when its text parses, trimming surrounding
// spaces. With has_digits it prints fixed decimals; otherwise it rounds halves away from zero to
// an integer, so -0.2 gives "0". Text that does not parse, that parses to NaN or infinity, or that
// no int64 holds in the integer case, is returned as given, spaces kept.
TEST(FormatRounded, GroupKeys) {
  static const struct {
    uint8_t digits;
    bool has_digits;
    const char* value;
    std::string text;
  } cases[] = {
      {1, true, " 2.25 ", "2.3"},
      {0, false, "2.5", "3"},
      {0, false, "-2.5", "-3"},
      {0, true, "2.5", "3"},
      {7, false, "2.5", "3"},  // digits without has_digits are ignored
      {0, false, " 7 ", "7"},
      {0, false, "0.49999999999999994", "0"},
      {0, false, "-0.2", "0"},
      {2, true, "2.675", "2.68"},
      {2, true, "-0.001", "-0.00"},
      {9, true, "1", "1.000000"},
      {5, true, "1.234565", "1.23457"},
      {2, true, "1e300", "1" + std::string(300, '0') + ".00"},
      {0, false, "9.2e18", "9200000000000000000"},
      {0, false, "abc", "abc"},
      {1, true, " x ", " x "},
      {0, false, "", ""},
      // No int64 holds these: the key stays the value text.
      {0, false, "1e300", "1e300"},
      {0, false, " -9.3e18", " -9.3e18"},
      {0, false, "nan", "nan"},
      {0, false, "-inf ", "-inf "},
      {2, true, "inf", "inf"},
  };
  for (const auto& c : cases) {
    char buffer[kMaxNumberTextLength];
    EXPECT_EQ(formatRounded(c.digits, c.has_digits, c.value, buffer, sizeof(buffer)), c.text)
        << '"' << c.value << "\" digits " << int{c.digits} << "/" << c.has_digits;
  }
  char small[64];
  // A 64-byte buffer cannot hold 1e300 with two decimals (304 bytes), so the key falls back to the
  // input text rather than the empty text.
  EXPECT_EQ(formatRounded(2, true, "1e300", small, sizeof(small)), "1e300");
}

}  // namespace
}  // namespace tavix
