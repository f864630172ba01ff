#include "exec/sort/order_rule.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "common/number_rule.h"
#include "exec/sort/stable_sort.h"

namespace tavix {

namespace {

// Unsigned bytes over the common length, then the shorter text first.
// (std::string_view compares its chars as unsigned char.)
int compareTexts(FieldSlice a, FieldSlice b) noexcept {
  const int c = a.compare(b);
  return (c > 0) - (c < 0);
}

}  // namespace

double readSortNumber(FieldSlice text) noexcept {
  double value = 0;
  if (parseNumber(text, value) != Error::ok) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

uint64_t makeOrderKey(double number, FieldSlice key_text) noexcept {
  if (!std::isnan(number)) {
    const uint64_t bits = std::bit_cast<uint64_t>(number);
    // Negative values: flipping every bit reverses their magnitude order and
    // puts them below all non-negative values, whose sign bit is set instead.
    constexpr uint64_t kSignBit = 0x8000000000000000ull;
    return (bits & kSignBit) != 0 ? ~bits : bits ^ kSignBit;
  }
  uint64_t key = 0;
  const size_t n = key_text.size() < 8 ? key_text.size() : 8;
  for (size_t i = 0; i < n; ++i) {
    key |= static_cast<uint64_t>(static_cast<unsigned char>(key_text[i])) << (56 - 8 * i);
  }
  return key;
}

int compareOrderValuesThreeWay(const OrderValue& a, const OrderValue& b) noexcept {
  if (!std::isnan(a.number) && !std::isnan(b.number)) {
    if (a.number < b.number) return -1;
    if (b.number < a.number) return 1;
    return 0;
  }
  return compareTexts(a.text, b.text);
}

bool orderByRowLessThan(const SortKey* keys, size_t key_count, const FieldSlice* row_a,
                        size_t a_count, const FieldSlice* row_b, size_t b_count) noexcept {
  for (size_t k = 0; k < key_count; ++k) {
    const uint64_t column = keys[k].column;
    const FieldSlice a = column < a_count ? row_a[column] : FieldSlice{};
    const FieldSlice b = column < b_count ? row_b[column] : FieldSlice{};
    const int c = compareOrderValuesThreeWay(makeOrderValue(a), makeOrderValue(b));
    if (c != 0) return ordersBefore(c, keys[k].descending);
  }
  return false;
}

void sortRowsByOrderKeys(FieldRow* rows, size_t n, const SortKey* keys, size_t key_count,
                         size_t needed) noexcept {
  if (key_count == 0) return;
  // Each row's key values are read by the number rule once, not at every
  // comparison. A row is sorted with its first value beside it (the one most
  // comparisons settle on) and its further values apart, then copied back.
  struct KeyedRow {
    OrderValue first;
    const OrderValue* more;  // key_count - 1 of them
    FieldRow row;
    size_t position;  // in the input
  };
  const auto valueOf = [&](const FieldRow& row, size_t k) {
    const uint64_t column = keys[k].column;
    return makeOrderValue(column < row.count ? row.fields[column] : FieldSlice{});
  };
  const size_t more_count = key_count - 1;
  std::unique_ptr<OrderValue[]> more(more_count == 0 ? nullptr
                                                     : new (std::nothrow) OrderValue[n * more_count]);
  std::unique_ptr<KeyedRow[]> keyed(new (std::nothrow) KeyedRow[n]);
  if (keyed == nullptr || (more_count != 0 && more == nullptr)) {
    // Without room for the values, every comparison reads them again.
    stableSort(rows, n, [keys, key_count](const FieldRow& a, const FieldRow& b) {
      return orderByRowLessThan(keys, key_count, a.fields, a.count, b.fields, b.count);
    });
    return;
  }
  // Whether some key holds both numbers and texts, which the rule compares
  // in a way that is not transitive.
  uint8_t kinds[64] = {};  // per key (the first 64): bit 1 a number seen, bit 2 a text
  bool mixed = key_count > sizeof kinds;
  for (size_t i = 0; i < n; ++i) {
    OrderValue* row_more = more_count == 0 ? nullptr : &more[i * more_count];
    for (size_t k = 1; k < key_count; ++k) row_more[k - 1] = valueOf(rows[i], k);
    keyed[i] = KeyedRow{valueOf(rows[i], 0), row_more, rows[i], i};
    for (size_t k = 0; k < key_count && !mixed; ++k) {
      const OrderValue& v = k == 0 ? keyed[i].first : row_more[k - 1];
      kinds[k] |= std::isnan(v.number) ? 2 : 1;
      mixed = kinds[k] == 3;
    }
  }
  const auto before = [keys, more_count](const KeyedRow& a, const KeyedRow& b) {
    int c = compareOrderValuesThreeWay(a.first, b.first);
    if (c != 0) return ordersBefore(c, keys[0].descending);
    for (size_t k = 0; k < more_count; ++k) {
      c = compareOrderValuesThreeWay(a.more[k], b.more[k]);
      if (c != 0) return ordersBefore(c, keys[k + 1].descending);
    }
    return false;
  };
  if (!mixed && needed < n / 4) {
    // Numbers only or texts only under each key: the rule is a strict weak
    // order, and with the input position breaking ties a total one, whose
    // first `needed` rows are those the stable sort puts first. They are
    // picked out and sorted alone.
    const auto total = [&before](const KeyedRow& a, const KeyedRow& b) {
      if (before(a, b)) return true;
      return !before(b, a) && a.position < b.position;
    };
    std::nth_element(keyed.get(), keyed.get() + needed, keyed.get() + n, total);
    std::sort(keyed.get(), keyed.get() + needed, total);
    for (size_t i = 0; i < needed; ++i) rows[i] = keyed[i].row;
    return;
  }
  stableSort(keyed.get(), n, before);
  for (size_t i = 0; i < n; ++i) rows[i] = keyed[i].row;
}

}  // namespace tavix
