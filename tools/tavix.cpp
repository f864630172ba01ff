// tavix: runs one SQL statement through libtavix and prints the answer.
//
//   tavix [--csv] [--] "SELECT ..."
//   tavix [--csv] -f FILE
//   tavix --help | -h | --version
//
// The result goes to standard output (exit 0); an error text goes to standard
// error (exit 1). A usage error (no statement, two statements, an unknown
// option, `-f` without a file or with "-") prints the usage to standard error
// (exit 2); --help prints it to standard output (exit 0), --version the
// version of tavix.h (exit 0). `-f FILE` reads the statement from FILE, read
// through to its end, so a statement may be longer than the 128 KiB the
// kernel allows one argument; a file that cannot be read, or that holds a
// NUL byte (the statement would end there), is an error (exit 1). "-" is no
// statement file: standard input is the table of FROM stdin. "--" ends the options: the argument after it is
// the statement even when it starts with '-'. Standard input passes through
// to the library, so `... | tavix "SELECT count(*) FROM stdin"` reads the
// piped data. A text that cannot be written whole to standard output (a full
// disk, a closed descriptor, a reader that has gone away) is an error on
// standard error (exit 1), so a script never takes a cut answer for a whole
// one: SIGPIPE is ignored, so a write to a closed pipe fails with EPIPE
// instead of killing the program without a word.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "tavix.h"

namespace {

#define TAVIX_TEXT(x) #x
#define TAVIX_NUMBER_TEXT(x) TAVIX_TEXT(x)
// "major.minor.patch", from tavix.h, which the build holds to the project's
// version.
#define TAVIX_VERSION_TEXT                        \
  TAVIX_NUMBER_TEXT(TAVIX_VERSION_MAJOR)          \
  "." TAVIX_NUMBER_TEXT(TAVIX_VERSION_MINOR) "." \
  TAVIX_NUMBER_TEXT(TAVIX_VERSION_PATCH)

constexpr const char* kVersion = "tavix " TAVIX_VERSION_TEXT "\n";

constexpr const char* kUsage =
    "usage: tavix [--csv] [--] \"SELECT ...\"\n"
    "       tavix [--csv] -f FILE\n"
    "       tavix --help | --version\n"
    "\n"
    "Runs one statement and prints its answer: a JSON array of objects, or CSV\n"
    "with a header row when --csv is given. Errors go to standard error.\n"
    "FROM stdin (or FROM -) reads the table from standard input.\n"
    "\n"
    "  --csv       answer as CSV\n"
    "  -f FILE     read the statement from FILE, of any length (not \"-\":\n"
    "              standard input is the table of FROM stdin)\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n"
    "  --          end of options: the next argument is the statement, even if\n"
    "              it starts with '-'\n"
    "\n"
    "Exit status: 0 the answer was printed; 1 an error (the statement's error,\n"
    "a statement file that cannot be read, or an answer that could not be\n"
    "written); 2 a usage error.\n"
    "This is tavix " TAVIX_VERSION_TEXT ". The SQL it answers: docs/sql.md in the tavix sources.\n";

enum class Args { run, help, version, usage_error };

// Reads the arguments: options first or after the statement, one statement,
// given as an argument (`sql`) or as the file of `-f` (`sql_file`). An
// argument that starts with '-' is an option until "--", after which every
// argument is a statement.
Args readArgs(int argc, char** argv, bool& csv, const char*& sql, const char*& sql_file) {
  bool options_ended = false;
  const auto second = [&] {
    std::fprintf(stderr, "tavix: one statement only\n");
    return Args::usage_error;
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_ended || arg[0] != '-') {
      if (sql != nullptr || sql_file != nullptr) return second();
      sql = arg;
    } else if (std::strcmp(arg, "--") == 0) {
      options_ended = true;
    } else if (std::strcmp(arg, "--csv") == 0) {
      csv = true;
    } else if (std::strcmp(arg, "-f") == 0) {
      if (i + 1 == argc) {
        std::fprintf(stderr, "tavix: -f needs the name of the file that holds the statement\n");
        return Args::usage_error;
      }
      const char* file = argv[++i];
      if (std::strcmp(file, "-") == 0) {
        std::fprintf(stderr,
                     "tavix: -f - is refused: standard input is the table of FROM stdin, not "
                     "the statement\n");
        return Args::usage_error;
      }
      if (sql != nullptr || sql_file != nullptr) return second();
      sql_file = file;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      return Args::help;
    } else if (std::strcmp(arg, "--version") == 0) {
      return Args::version;
    } else {
      std::fprintf(stderr,
                   "tavix: unknown option '%s' (a statement that starts with '-' goes after "
                   "\"--\")\n",
                   arg);
      return Args::usage_error;
    }
  }
  return sql == nullptr && sql_file == nullptr ? Args::usage_error : Args::run;
}

// Reads the whole of the file named `path` into `out`. Returns false after
// printing the reason to standard error when it cannot be opened or read,
// or when it holds a NUL byte, which would end the statement there.
bool readStatementFile(const char* path, std::string& out) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "tavix: cannot read the statement file '%s': %s\n", path,
                 std::strerror(errno));
    return false;
  }
  char buffer[1 << 16];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, got);
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) {
    std::fprintf(stderr, "tavix: cannot read the statement file '%s': %s\n", path,
                 std::strerror(error));
    return false;
  }
  if (out.find('\0') != std::string::npos) {
    std::fprintf(stderr, "tavix: the statement file '%s' holds a NUL byte\n", path);
    return false;
  }
  return true;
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
  // A reader that goes away (`tavix ... | head -1`) makes the write fail
  // with EPIPE, reported below like any lost answer, rather than end the
  // program by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  bool csv = false;
  const char* sql = nullptr;
  const char* sql_file = nullptr;
  switch (readArgs(argc, argv, csv, sql, sql_file)) {
    case Args::help: return writeStandardOutput(kUsage);
    case Args::version: return writeStandardOutput(kVersion);
    case Args::usage_error: std::fputs(kUsage, stderr); return 2;
    case Args::run: break;
  }
  std::string statement;
  if (sql_file != nullptr) {
    try {
      if (!readStatementFile(sql_file, statement)) return 1;
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "error: OutOfMemory\n");
      return 1;
    }
    sql = statement.c_str();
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
