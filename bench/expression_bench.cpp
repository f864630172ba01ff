// Expressions against their plain counterparts, through the exported CSV
// function as a caller would run them.
//
//   expression_bench <path> [runs=7] [threads=8,1]
//
// The file has the columns id, name, category, price, qty, ts
// (`large_file_bench generate /tmp/f256.csv 256`). Each pair puts a statement
// whose work is an expression beside the statement of the same shape over a
// plain column:
//
//   group  GROUP BY strftime('%Y-%m', ts) (by alias, written out), substr(ts,
//          1, 7) and an expression key, against GROUP BY category
//   sum    sum(price * qty) against sum(price)
//   where  count(*) WHERE price * qty > 1000 against WHERE price > 100 (both
//          keep about 90 % of the rows), and a select list of an expression
//          WHERE price * qty > 45000 against a plain one WHERE price > 995
//          (both keep about 0.5 %)
//
// For each thread count (the calling thread's affinity mask, which the
// library reads as its processor count: all the processors the process
// started with, or the one it runs on), every statement runs once to warm
// the page cache, then `runs` rounds run every statement once each, in turn,
// so a change in the machine's load falls on all of them alike. Printed per
// statement: the median wall time, the median CPU time of the process (all
// threads) and, for an expression form, both as a ratio to its plain
// counterpart's medians.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavix.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Statement {
  const char* pair;   // the pair it belongs to
  const char* label;  // what it shows
  std::string sql;
  int plain = -1;     // the index of its plain counterpart; -1 for a plain one
  std::vector<double> walls;
  std::vector<double> cpus;
  std::string answer;  // the first lines of the warming run's answer
};

// Runs one statement; false (with the answer printed) when it fails.
bool runOnce(Statement& s, double& wall, double& cpu, bool keep_answer) {
  char* out = nullptr;
  const double c0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = tavix_query_csv(s.sql.c_str(), &out);
  wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  cpu = cpuSeconds() - c0;
  if (rc != 0) {
    std::fprintf(stderr, "failed (%d): %s: %s\n", rc, s.sql.c_str(), out != nullptr ? out : "");
    tavix_free(out);
    return false;
  }
  if (keep_answer) {
    // The header and up to three rows, on one line.
    std::string text(out);
    size_t end = 0;
    for (int line = 0; line < 4 && end != std::string::npos; ++line) end = text.find('\n', end + 1);
    s.answer = text.substr(0, end);
    std::replace(s.answer.begin(), s.answer.end(), '\n', ' ');
  }
  tavix_free(out);
  return true;
}

std::vector<Statement> statements(const std::string& file) {
  const std::string f = "'" + file + "'";
  std::vector<Statement> list;
  const auto plain = [&](const char* pair, const char* label, std::string sql) {
    list.push_back({pair, label, std::move(sql), -1, {}, {}, {}});
    return static_cast<int>(list.size() - 1);
  };
  const auto form = [&](int base, const char* label, std::string sql) {
    list.push_back({list[static_cast<size_t>(base)].pair, label, std::move(sql), base, {}, {}, {}});
  };
  const int group = plain("group", "GROUP BY category",
                          "SELECT category, count(*) FROM " + f + " GROUP BY category");
  form(group, "GROUP BY m (strftime('%Y-%m', ts) AS m)",
       "SELECT strftime('%Y-%m', ts) AS m, count(*) FROM " + f + " GROUP BY m");
  form(group, "GROUP BY strftime('%Y-%m', ts)",
       "SELECT strftime('%Y-%m', ts), count(*) FROM " + f + " GROUP BY strftime('%Y-%m', ts)");
  form(group, "GROUP BY substr(ts, 1, 7)",
       "SELECT substr(ts, 1, 7) AS m, count(*) FROM " + f + " GROUP BY m");
  form(group, "GROUP BY qty % 6 (expression key)",
       "SELECT qty % 6 AS b, count(*) FROM " + f + " GROUP BY b");
  const int sum = plain("sum", "sum(price)", "SELECT sum(price) FROM " + f);
  form(sum, "sum(price * qty)", "SELECT sum(price * qty) FROM " + f);
  const int where = plain("where", "count(*) WHERE price > 100",
                          "SELECT count(*) FROM " + f + " WHERE price > 100");
  form(where, "count(*) WHERE price * qty > 1000",
       "SELECT count(*) FROM " + f + " WHERE price * qty > 1000");
  const int items = plain("where", "id, price WHERE price > 995",
                          "SELECT id, price FROM " + f + " WHERE price > 995");
  form(items, "id, price * qty WHERE price * qty > 45000",
       "SELECT id, price * qty FROM " + f + " WHERE price * qty > 45000");
  return list;
}

// Pins the calling thread (and the library's workers, which inherit its
// mask) to `mask`.
bool pin(const cpu_set_t& mask) { return sched_setaffinity(0, sizeof mask, &mask) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: expression_bench <path> [runs=7] [threads=8,1]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::vector<int> thread_counts;
  const std::string counts = argc > 3 ? argv[3] : "8,1";
  for (size_t at = 0; at < counts.size();) {
    size_t comma = counts.find(',', at);
    if (comma == std::string::npos) comma = counts.size();
    thread_counts.push_back(std::max(1, std::atoi(counts.substr(at, comma - at).c_str())));
    at = comma + 1;
  }
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return 1;
  const int available = CPU_COUNT(&all);

  for (const int threads : thread_counts) {
    // The first `threads` processors of the mask; one thread runs on the
    // processor it is on.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (threads == 1) {
      CPU_SET(sched_getcpu(), &mask);
    } else {
      int taken = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < threads; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &mask);
          ++taken;
        }
    }
    if (!pin(mask)) return 1;
    std::vector<Statement> list = statements(path);
    for (Statement& s : list) {
      double wall, cpu;
      if (!runOnce(s, wall, cpu, true)) return 1;
    }
    for (int r = 0; r < runs; ++r) {
      for (Statement& s : list) {
        double wall, cpu;
        if (!runOnce(s, wall, cpu, false)) return 1;
        s.walls.push_back(wall);
        s.cpus.push_back(cpu);
      }
    }
    std::printf("%s, %d thread%s (of %d), median of %d rounds\n", path.c_str(), CPU_COUNT(&mask),
                CPU_COUNT(&mask) == 1 ? "" : "s", available, runs);
    std::printf("%-6s %-44s %9s %9s %8s %8s\n", "pair", "statement", "wall s", "cpu s", "x wall",
                "x cpu");
    for (const Statement& s : list) {
      const double wall = median(s.walls);
      const double cpu = median(s.cpus);
      if (s.plain < 0) {
        std::printf("%-6s %-44s %9.4f %9.4f %8s %8s\n", s.pair, s.label, wall, cpu, "", "");
      } else {
        const Statement& base = list[static_cast<size_t>(s.plain)];
        std::printf("%-6s %-44s %9.4f %9.4f %8.2f %8.2f\n", s.pair, s.label, wall, cpu,
                    wall / median(base.walls), cpu / median(base.cpus));
      }
    }
    if (std::getenv("EXPRESSION_BENCH_ANSWERS") != nullptr)
      for (const Statement& s : list) std::printf("  %s: %s\n", s.label, s.answer.c_str());
    std::printf("\n");
    if (!pin(all)) return 1;
  }
  return 0;
}
