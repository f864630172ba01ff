// tavix: runs one SQL statement through libtavix and prints the answer.
//
//   tavix [--csv] "SELECT ..."
//   tavix --help | -h
//
// The result goes to standard output (exit 0); an error text goes to standard
// error (exit 1). A usage error (no statement, two statements, an unknown
// option) prints the usage to standard error (exit 2); --help prints it to
// standard output (exit 0). Standard input passes through to the library, so
// `... | tavix "SELECT count(*) FROM stdin"` reads the piped data. A text
// that cannot be written whole to standard output (a full disk, a closed
// descriptor) is an error on standard error (exit 1), so a script never
// takes a cut answer for a whole one.
#include <cerrno>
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

// Writes `text` to standard output, then flushes and closes it. Returns 0,
// or 1 after printing the reason to standard error when the write, the
// flush or the close failed.
int writeStandardOutput(const char* text) {
  bool failed = false;
  int error = 0;
  const auto note = [&](bool bad) {
    if (bad && !failed) {
      failed = true;
      error = errno;
    }
  };
  note(std::fputs(text, stdout) == EOF);
  note(std::fflush(stdout) != 0);
  note(std::fclose(stdout) != 0);
  if (!failed) return 0;
  std::fprintf(stderr, "tavix: cannot write to standard output: %s\n",
               std::strerror(error != 0 ? error : EIO));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool csv = false;
  const char* sql = nullptr;
  switch (readArgs(argc, argv, csv, sql)) {
    case Args::help: return writeStandardOutput(kUsage);
    case Args::usage_error: std::fputs(kUsage, stderr); return 2;
    case Args::run: break;
  }
  char* text = nullptr;
  const int rc = csv ? tavix_query_csv(sql, &text) : tavix_query_json(sql, &text);
  if (rc == 2) {
    std::fprintf(stderr, "error: OutOfMemory\n");
    return 1;
  }
  if (rc != 0) {
    std::fprintf(stderr, "%s\n", text);
    tavix_free(text);
    return 1;
  }
  const int written = writeStandardOutput(text);
  tavix_free(text);
  return written;
}
