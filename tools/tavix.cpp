// tavix: runs one SQL statement through libtavix and prints the answer.
//
//   tavix [--csv] "SELECT ..."
//   tavix --help | -h
//
// The result goes to standard output (exit 0); an error text goes to standard
// error (exit 1). A usage error (no statement, two statements, an unknown
// option) prints the usage to standard error (exit 2); --help prints it to
// standard output (exit 0). Standard input passes through to the library, so
// `... | tavix "SELECT count(*) FROM stdin"` reads the piped data.
#include <cstdio>
#include <cstring>

#include "tavix.h"

namespace {

constexpr const char* kUsage =
    "usage: tavix [--csv] \"SELECT ...\"\n"
    "\n"
    "Runs one statement and prints its answer: a JSON array of objects, or CSV\n"
    "with a header row when --csv is given. Errors go to standard error.\n"
    "FROM stdin (or FROM -) reads the table from standard input.\n"
    "\n"
    "  --csv       answer as CSV\n"
    "  -h, --help  print this text and exit\n";

enum class Args { run, help, usage_error };

// Reads the arguments: options first or after the statement, one statement.
// A statement never starts with '-', so an argument that does is an option.
Args readArgs(int argc, char** argv, bool& csv, const char*& sql) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--csv") == 0) {
      csv = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      return Args::help;
    } else if (arg[0] == '-') {
      std::fprintf(stderr, "tavix: unknown option '%s'\n", arg);
      return Args::usage_error;
    } else if (sql == nullptr) {
      sql = arg;
    } else {
      std::fprintf(stderr, "tavix: one statement only\n");
      return Args::usage_error;
    }
  }
  return sql == nullptr ? Args::usage_error : Args::run;
}

}  // namespace

int main(int argc, char** argv) {
  bool csv = false;
  const char* sql = nullptr;
  switch (readArgs(argc, argv, csv, sql)) {
    case Args::help: std::fputs(kUsage, stdout); return 0;
    case Args::usage_error: std::fputs(kUsage, stderr); return 2;
    case Args::run: break;
  }
  char* text = nullptr;
  const int rc = csv ? tavix_query_csv(sql, &text) : tavix_query_json(sql, &text);
  if (rc == 2) {
    std::fprintf(stderr, "error: OutOfMemory\n");
    return 1;
  }
  std::FILE* stream = rc == 0 ? stdout : stderr;
  std::fputs(text, stream);
  if (rc != 0) std::fputc('\n', stream);
  tavix_free(text);
  return rc == 0 ? 0 : 1;
}
