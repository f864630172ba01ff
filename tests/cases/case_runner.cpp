// Runs one end-to-end case file through the exported functions.
//
//   tavix_case_runner <file.test>      (REWRITE=1 rewrites expected blocks)
//
// A case file is a sequence of directives, each a header line, a body and a
// fence ("----"):
//
//   # comment
//   file name=items.csv [escaped] [nonl]
//   <file lines>
//   ----
//
//   query json|csv [stdin=NAME] [escaped] [over=A,B,...] [cpus=N,M,...] [memory=MiB]
//   [expect path=STEP,STEP,... [over=A,...] [cpus=N,...]]...
//   <statement lines; {DIR} is the fixture directory>
//   ----
//   <expected lines, up to a blank line or the end of the file>
//
//   generate name=big.csv kind=KIND bytes=N [seed=S] [from=NAME]
//   temp missing | temp normal
//
// `over=A,B,...` runs the statement once per fixture name, with {FILE}
// standing for the name, and every run must give the one expected block:
// the way to show that files on both sides of a size threshold (one byte
// under it and one byte over, so that different executors answer) give the
// same answer. The name `stdin` runs the statement with its source
// '{DIR}/{FILE}' read as `stdin`, from the `stdin=` fixture.
//
// `cpus=N,M,...` runs the statement (every `over=` name) once for each count,
// with the runner limited to the first N CPUs it may run on: the processor
// count the library sees, which its threads inherit. One CPU keeps a large
// file on the one-thread executors, several hand it to the worker threads.
//
// `memory=MiB` runs the statement with the runner's address space bounded
// to what it has mapped plus that many MiB (support/memory_limit.h; not
// under the sanitizers): a statement that once built a text of gigabytes
// then fails at once, with OutOfMemory, should the fault return, instead of
// taking the machine's memory.
//
// `expect path=STEP,...` lines, before the statement, assert the paths the
// query took: its path trace (exec/plan/path_trace.h) must be exactly the
// named steps in that order, e.g. `expect path=join.feed,group.parallel`
// (so a fallback that adds steps shows). With `over=` or `cpus=` a line applies
// only to the runs over those fixtures or on those CPU counts; the last
// line that applies to a run is the one checked, so a general line comes
// first and the exceptions after it (a run that sees one CPU skips a line
// naming a parallel step: it cannot take one):
//
//   query csv over=small.csv,big.csv cpus=1,4
//   expect path=group.one_thread
//   expect path=group.parallel over=big.csv cpus=4
//   SELECT k, count(*) FROM '{DIR}/{FILE}' GROUP BY k
//   ----
//
// A file whose runs take a worker-thread path (a step named "parallel")
// must name such a step in some `expect path=` line: CMake labels the files
// that do "threaded" (tests/cases/CMakeLists.txt), and the TSan build runs
// exactly those, so a file that took worker threads unnamed would escape it.
//
// SHOW_PATHS=1 prints every run's path trace (line, fixture, CPUs, steps) on
// standard error, to write `expect` lines from.
//
// `escaped` decodes (file, query statement) or encodes (query output) \r,
// \t, \\ and \xNN (and decodes \n), so CRLF, tabs, byte-order marks and
// NULs stay visible. `nonl` drops the file's last
// line end. An expected block holding blank lines is fenced twice: "----" on
// two lines before it and after it. The outcome is rendered as the result
// text (followed by "<no final newline>" when it lacks one, "<empty>" when
// empty), as the error text for return code 1, or as "<rc 2>".
//
// Every query runs with TEMP pointing at a fresh directory that must be empty
// again afterwards, and with standard input from /dev/null unless `stdin=`
// names a fixture file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/traced_query.h"
#include "exec/plan/path_trace.h"
#include "generators.h"
#include "support/case_text.h"
#include "support/cpu_limit.h"
#include "support/memory_limit.h"
#include "tavix.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string word;  // the directive's second word ("json", "csv", ...)
  std::map<std::string, std::string> values;
  bool has(const std::string& flag) const { return values.count(flag) > 0; }
};

Options parseHeader(const std::string& line, std::string& directive) {
  std::istringstream in(line);
  in >> directive;
  Options opts;
  std::string token;
  bool first = true;
  while (in >> token) {
    size_t eq = token.find('=');
    if (eq == std::string::npos) {
      if (first) opts.word = token;
      opts.values[token] = "";
    } else {
      opts.values[token.substr(0, eq)] = token.substr(eq + 1);
    }
    first = false;
  }
  return opts;
}

using tavix::test::decodeEscapes;
using tavix::test::replaceAll;
using tavix::test::expectLineCount;
using tavix::test::queryStatement;
using tavix::test::readBlockBody;
using tavix::test::readExpectedBlock;

std::string encodeEscapes(const std::string& s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') out.push_back('\n');
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string renderOutcome(int rc, const char* text, bool escaped) {
  if (rc == 2) return "<rc 2>\n";
  std::string body = text != nullptr ? text : "";
  if (escaped) body = encodeEscapes(body);
  if (rc == 1) return body + "\n";
  if (body.empty()) return "<empty>\n";
  if (body.back() != '\n') body += "\n<no final newline>\n";
  return body;
}

// Redirects descriptor 0 for the duration of one query.
class StdinRedirect {
 public:
  explicit StdinRedirect(const std::string& path) {
    saved_ = dup(0);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 0);
      close(fd);
    }
  }
  ~StdinRedirect() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

using tavix::test::CpuLimit;

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
    fs::remove_all(entry.path(), ec);
  }
  return names;
}

// Splits `list` at commas.
std::vector<std::string> commaList(const std::string& list) {
  std::vector<std::string> items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

// One `expect path=` line: the steps, and the runs it applies to (every
// fixture and CPU count when its lists are empty).
struct PathExpectation {
  std::vector<std::string> steps;
  std::vector<std::string> over;
  std::vector<std::string> cpus;

  bool appliesTo(const std::string& fixture, size_t cpu_count) const {
    const bool fixture_fits =
        over.empty() || std::find(over.begin(), over.end(), fixture) != over.end();
    const bool cpus_fit = cpus.empty() || std::find(cpus.begin(), cpus.end(),
                                                    std::to_string(cpu_count)) != cpus.end();
    return fixture_fits && cpus_fit;
  }

  bool namesParallelStep() const {
    for (const std::string& step : steps)
      if (step.find("parallel") != std::string::npos) return true;
    return false;
  }

  // Whether `trace` holds exactly the steps, in order.
  bool heldBy(const tavix::PathTrace& trace) const {
    if (trace.steps().size() != steps.size() || trace.dropped() != 0) return false;
    for (size_t i = 0; i < steps.size(); ++i)
      if (tavix::pathStepName(trace.steps()[i]) != steps[i]) return false;
    return true;
  }
};

// Reads an `expect path=...` line; false (with `error` set) when it is
// malformed or names an unknown step.
bool parseExpectation(const std::string& line, PathExpectation& out, std::string& error) {
  std::string directive;
  Options opts = parseHeader(line, directive);
  if (!opts.has("path") || opts.values["path"].empty()) {
    error = "expect needs path=STEP,...";
    return false;
  }
  out.steps = commaList(opts.values["path"]);
  for (const std::string& step : out.steps) {
    tavix::PathStep known;
    if (!tavix::pathStepByName(step, known)) {
      error = "unknown path step " + step;
      return false;
    }
  }
  if (opts.has("over")) out.over = commaList(opts.values["over"]);
  if (opts.has("cpus")) out.cpus = commaList(opts.values["cpus"]);
  return true;
}

// The source an `over=` statement names its fixture by.
const std::string kFileSource = "'{DIR}/{FILE}'";

struct Replacement {
  size_t first_line;  // first line of the expected block
  size_t end_line;    // one past its last line (fences included)
  std::string actual;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavix_case_runner <file.test>\n";
    return 2;
  }
  const std::string case_path = argv[1];
  std::ifstream in(case_path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << case_path << "\n";
    return 2;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The rule by which CMake labels the file "threaded": an `expect path=`
  // line whose steps name a worker-thread step.
  bool names_worker_step = false;
  for (const std::string& line : lines) {
    static const std::string kExpectPath = "expect path=";
    if (line.rfind(kExpectPath, 0) != 0) continue;
    const std::string steps = line.substr(kExpectPath.size(), line.find(' ') - kExpectPath.size());
    names_worker_step = names_worker_step || steps.find("parallel") != std::string::npos;
  }

  const char* tmp_root = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp_root != nullptr && *tmp_root ? tmp_root : "/tmp") /
                  ("tavix_case_" + std::to_string(getpid()));
  const fs::path fixtures = root / "data";
  const fs::path temp_dir = root / "temp";
  fs::create_directories(fixtures);
  fs::create_directories(temp_dir);
  // The scratch directory goes on every way out, a malformed case file's
  // early return included.
  struct RemoveOnExit {
    fs::path dir;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_root{root};
  setenv("TEMP", temp_dir.c_str(), 1);

  const bool rewrite = std::getenv("REWRITE") != nullptr;
  const bool show_paths = std::getenv("SHOW_PATHS") != nullptr;
  std::vector<Replacement> replacements;
  int passed = 0;
  int failed = 0;

  size_t i = 0;
  while (i < lines.size()) {
    const std::string& header = lines[i];
    if (header.empty() || header[0] == '#') {
      ++i;
      continue;
    }
    const size_t header_line = i;
    std::string directive;
    Options opts = parseHeader(header, directive);
    ++i;
    if (directive == "temp") {
      setenv("TEMP", opts.word == "missing" ? (root / "missing").c_str() : temp_dir.c_str(), 1);
      continue;
    }
    if (directive == "generate") {
      std::string content;
      std::string error;
      if (opts.has("from")) {
        std::ifstream from(fixtures / opts.values["from"], std::ios::binary);
        opts.values["from_content"] = std::string(std::istreambuf_iterator<char>(from), {});
      }
      if (!generateFixture(opts.values, content, error)) {
        std::cerr << case_path << ":" << header_line + 1 << ": " << error << "\n";
        return 2;
      }
      std::ofstream(fixtures / opts.values["name"], std::ios::binary) << content;
      continue;
    }
    std::vector<std::string> body;
    if (!readBlockBody(lines, i, body)) {
      std::cerr << case_path << ":" << header_line + 1 << ": missing ----\n";
      return 2;
    }
    if (directive == "file") {
      std::string content;
      for (size_t k = 0; k < body.size(); ++k) {
        content += opts.has("escaped") ? decodeEscapes(body[k]) : body[k];
        if (k + 1 < body.size() || !opts.has("nonl")) content += "\n";
      }
      std::ofstream(fixtures / opts.values["name"], std::ios::binary) << content;
      continue;
    }
    if (directive != "query") {
      std::cerr << case_path << ":" << header_line + 1 << ": unknown directive " << directive << "\n";
      return 2;
    }
    std::vector<PathExpectation> expectations;
    for (size_t k = 0; k < expectLineCount(body); ++k) {
      PathExpectation expectation;
      std::string error;
      if (!parseExpectation(body[k], expectation, error)) {
        std::cerr << case_path << ":" << header_line + 2 + k << ": " << error << "\n";
        return 2;
      }
      expectations.push_back(expectation);
    }
    const std::string statement = queryStatement(body, opts.has("escaped"));
    // The fixture names the statement runs over: those of `over=`, or one
    // run of the statement as written.
    std::vector<std::string> over;
    if (opts.has("over")) {
      std::istringstream names(opts.values["over"]);
      for (std::string name; std::getline(names, name, ',');) over.push_back(name);
      if (over.empty() || statement.find("{FILE}") == std::string::npos) {
        std::cerr << case_path << ":" << header_line + 1 << ": over= needs names and {FILE}\n";
        return 2;
      }
      const bool reads_stdin = std::find(over.begin(), over.end(), "stdin") != over.end();
      if (reads_stdin && (!opts.has("stdin") || statement.find(kFileSource) == std::string::npos)) {
        std::cerr << case_path << ":" << header_line + 1
                  << ": over=...,stdin needs stdin= and the source " << kFileSource << "\n";
        return 2;
      }
    } else {
      over.push_back("");
    }
    std::vector<size_t> cpu_counts;
    if (opts.has("cpus")) {
      std::istringstream counts(opts.values["cpus"]);
      for (std::string count; std::getline(counts, count, ',');) {
        const size_t n = std::strtoull(count.c_str(), nullptr, 10);
        if (n == 0) {
          std::cerr << case_path << ":" << header_line + 1 << ": cpus= needs counts of 1 or more\n";
          return 2;
        }
        cpu_counts.push_back(n);
      }
    }
    if (cpu_counts.empty()) cpu_counts.push_back(0);
    // An expectation for a run the query does not make would check nothing.
    for (const PathExpectation& e : expectations) {
      for (const std::string& name : e.over) {
        if (std::find(over.begin(), over.end(), name) == over.end()) {
          std::cerr << case_path << ":" << header_line + 1 << ": expect over=" << name
                    << " is no fixture of the query's over=\n";
          return 2;
        }
      }
      for (const std::string& count : e.cpus) {
        if (std::find(cpu_counts.begin(), cpu_counts.end(), std::strtoull(count.c_str(), nullptr, 10)) ==
            cpu_counts.end()) {
          std::cerr << case_path << ":" << header_line + 1 << ": expect cpus=" << count
                    << " is no count of the query's cpus=\n";
          return 2;
        }
      }
    }

    // The expected block: up to a blank line, or between doubled fences.
    const size_t expected_first = i;
    const std::string expected = readExpectedBlock(lines, i);

    std::string first_actual;
    for (size_t cpu_run = 0; cpu_run < cpu_counts.size(); ++cpu_run) {
      const size_t cpus = cpu_counts[cpu_run];
      const CpuLimit limit(cpus);
      const std::string on_cpus = cpus == 0 ? "" : " (on " + std::to_string(cpus) + " CPUs)";
      for (size_t run = 0; run < over.size(); ++run) {
        std::string sql = statement;
        if (over[run] == "stdin") sql = replaceAll(sql, kFileSource, "stdin");
        sql = replaceAll(replaceAll(sql, "{FILE}", over[run]), "{DIR}", fixtures.string());
        char* text = nullptr;
        int rc;
        tavix::PathTrace trace;
        {
          StdinRedirect redirect(opts.has("stdin") ? (fixtures / opts.values["stdin"]).string()
                                                   : std::string("/dev/null"));
          const tavix::test::AddressSpaceLimit memory(
              std::strtoull(opts.values["memory"].c_str(), nullptr, 10) << 20);
          rc = tavix::queryTraced(sql.c_str(), &text,
                                  opts.word == "csv" ? tavix::OutputFormat::csv
                                                     : tavix::OutputFormat::json_array,
                                  &trace);
        }
        const std::string actual = renderOutcome(rc, text, opts.has("escaped"));
        if (rc != 2) tavix_free(text);
        if (cpu_run == 0 && run == 0) first_actual = actual;

        std::vector<std::string> left = leftovers(temp_dir);
        bool ok = actual == expected;
        if (!left.empty()) {
          ok = false;
          std::cerr << case_path << ":" << header_line + 1 << ": files left in TEMP:";
          for (const auto& name : left) std::cerr << " " << name;
          std::cerr << "\n";
        }
        if (show_paths)
          std::cerr << case_path << ":" << header_line + 1 << ": " << over[run] << " cpus=" << cpus
                    << ": " << trace.text() << "\n";
        const PathExpectation* expected_path = nullptr;
        for (const PathExpectation& e : expectations)
          if (e.appliesTo(over[run], cpus)) expected_path = &e;
        // A machine that gives the runner one CPU takes no parallel path.
        const size_t seen_cpus = cpus == 0 ? CpuLimit::available() : std::min(cpus, CpuLimit::available());
        if (expected_path != nullptr && seen_cpus < 2 && expected_path->namesParallelStep())
          expected_path = nullptr;
        if (trace.anyParallel() && !names_worker_step) {
          ok = false;
          std::cerr << case_path << ":" << header_line + 1 << ": " << sql << on_cpus
                    << "\n--- took worker threads (" << trace.text()
                    << ") but no expect line of the file names a parallel step, so the TSan"
                       " suite would not run it\n";
        }
        if (expected_path != nullptr && !expected_path->heldBy(trace)) {
          ok = false;
          std::string wanted;
          for (const std::string& step : expected_path->steps) wanted += (wanted.empty() ? "" : ",") + step;
          std::cerr << case_path << ":" << header_line + 1 << ": path for\n" << sql << on_cpus
                    << "\n--- expected path " << wanted << "\n--- actual path " << trace.text()
                    << "\n";
        }
        if (ok) {
          ++passed;
        } else {
          ++failed;
          if (actual != expected) {
            std::cerr << case_path << ":" << header_line + 1 << ": mismatch for\n" << sql << on_cpus
                      << "\n--- expected\n" << expected << "--- actual\n" << actual << "---\n";
          }
        }
        if (rewrite && actual != first_actual) {
          std::cerr << case_path << ":" << header_line + 1 << ": the answer over " << over[run]
                    << on_cpus << " differs from the one over " << over[0] << ", which the block keeps\n";
        }
      }
    }
    replacements.push_back({expected_first, i, first_actual});
  }

  if (rewrite) {
    std::ofstream out(case_path, std::ios::binary);
    size_t next = 0;
    for (const Replacement& r : replacements) {
      for (; next < r.first_line; ++next) out << lines[next] << "\n";
      const bool needs_double_fence = r.actual.find("\n\n") != std::string::npos ||
                                      r.actual.rfind("\n", 0) == 0;
      if (needs_double_fence) out << "----\n----\n" << r.actual << "----\n----\n";
      else out << r.actual;
      next = r.end_line;
    }
    for (; next < lines.size(); ++next) out << lines[next] << "\n";
  }

  std::cout << case_path << ": " << passed << " passed, " << failed << " failed\n";
  return failed == 0 || rewrite ? 0 : 1;
}
