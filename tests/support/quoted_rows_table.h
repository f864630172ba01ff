// A generated table for tests that change how a file is read under a
// statement (shrinking, growing, short reads): rows a, b, c (c0..c9), n, every
// seventh c quoted, so records are cut and quotes crossed wherever a read
// ends.
#pragma once

#include <cstdint>
#include <string>

namespace testing {

// Rows of a table of `bytes` bytes or a little more.
inline std::string quotedRowsTable(uint64_t bytes) {
  std::string s = "a,b,c,n\n";
  for (uint64_t i = 0; s.size() < bytes; ++i) {
    s += std::to_string(i) + ",name" + std::to_string(i % 1000) + (i % 7 == 0 ? ",\"c" : ",c") +
         std::to_string(i % 10) + (i % 7 == 0 ? "\"," : ",") + std::to_string(i % 97) + "\n";
  }
  return s;
}

}  // namespace testing
