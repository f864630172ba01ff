// Fuzzes the tokenizer and the grammar over arbitrary bytes.
//
// The input is the statement, every byte of it (NULs too). Its tokens must
// keep the tokenizer's contract, and a statement the grammar accepts must
// show every word of it in its canonical text, which must read back to the
// same records and print the same (support/statement_properties.h). A
// statement that shows a fault listed in kKnownFaults is passed over. A
// broken property aborts the process with a message, which the fuzzer
// records as a crash with its input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/statement_properties.h"

namespace {

[[noreturn]] void propertyBroken(std::string_view what, std::string_view sql) {
  std::fprintf(stderr, "property broken: %.*s\nstatement (%zu bytes): %.*s\n",
               static_cast<int>(what.size()), what.data(), sql.size(),
               static_cast<int>(sql.size() > 2000 ? 2000 : sql.size()), sql.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavix;
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  std::vector<Token> tokens;
  if (tokenizeStatement(sql, tokens) != Error::ok) propertyBroken("the tokenizer refuses it", sql);
  std::string breach = test::tokenizerBreach(sql, tokens);
  if (!breach.empty()) propertyBroken(breach, sql);
  ParsedQuery q;
  if (parseStatementTree(sql, q) != Error::ok) return 0;
  const std::string canonical = printStatement(q);
  breach = test::unreadToken(sql, canonical);
  if (!breach.empty()) breach = "the canonical text misses " + breach + "\ncanonical: " + canonical;
  if (breach.empty()) breach = test::roundTripBreach(q);
  if (!breach.empty() && test::knownFaultOf(q, breach) == nullptr) propertyBroken(breach, sql);
  return 0;
}
