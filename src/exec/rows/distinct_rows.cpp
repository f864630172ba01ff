#include "exec/rows/distinct_rows.h"

namespace tavix {
namespace {

// Appends the LEB128 form of `n` (seven bits a byte, low bits first, the top
// bit set on every byte but the last) so that a key's value lengths never
// run into its value bytes.
void appendLength(std::string& key, uint64_t n) {
  while (n >= 0x80) {
    key.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  key.push_back(static_cast<char>(n));
}

}  // namespace

Error DistinctRowSet::insertRow(std::span<const FieldSlice> values, bool& fresh) {
  scratch_.clear();
  for (const FieldSlice value : values) {
    appendLength(scratch_, value.size());
    scratch_.append(value);
  }
  return insertText(scratch_, fresh);
}

Error DistinctRowSet::insertText(std::string_view text, bool& fresh) {
  fresh = !seen_.contains(text);
  if (!fresh) return Error::ok;
  std::string_view copy;
  if (!arena_.allocator().copyText(text, copy)) return Error::OutOfMemory;
  seen_.insert(copy);
  return Error::ok;
}

}  // namespace tavix
