/*
 * Packs up to a key's first eight bytes, big-endian and zero-padded, so that most key comparisons
 * are one integer comparison.
 */
#include "exec/group/group_order.h"

namespace tavix {

uint64_t groupKeyPrefix(FieldSlice key) noexcept {
  uint64_t prefix = 0;
  const size_t n = std::min<size_t>(8, key.size());
  for (size_t i = 0; i < n; ++i)
    prefix |= static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (56 - 8 * i);
  return prefix;
}

}  // namespace tavix
