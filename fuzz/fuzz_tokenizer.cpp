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

#include "support/statement_properties.h"

namespace {

[[noreturn]] void propertyBroken(std::string_view what, std::string_view sql) {
  // The statement as written, NULs and all (the artifact holds it too).
  std::fprintf(stderr, "property broken: %.*s\nstatement (%zu bytes): ", static_cast<int>(what.size()),
               what.data(), sql.size());
  std::fwrite(sql.data(), 1, sql.size() > 2000 ? 2000 : sql.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  const std::string breach = tavix::test::statementBreach(sql);
  if (!breach.empty()) propertyBroken(breach, sql);
  return 0;
}
