// Time of statements that are long, not data that is large: chains of
// INNER JOINs over a file of two rows, parsed alone and answered whole
// through the exported CSV function (parse, plan, the join and its output).
//
//   statement_bench [max_joins=100000] [runs=3]
//
// For 1,000, 10,000 and 100,000 joins (up to max_joins) it prints the
// statement's size, the median time of `parseQuery` and of the whole call,
// and each per join: a time per join that stays flat as the chain grows
// tenfold is the sign of work linear in the statement. The tables are
// written to a scratch directory under /tmp, named relative to it, and
// removed afterwards.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "sql/statement_parser.h"
#include "tavix.h"

namespace {

using namespace tavix;
using tavix::bench::median;
using tavix::bench::seconds;

// SELECT over `joins` joins of t.csv, chained on k, the plain and INNER
// forms taking turns, with a WHERE and an ORDER BY after the chain.
std::string chainOfJoins(int joins) {
  std::string sql = "SELECT t0.v FROM 't.csv' t0";
  for (int i = 1; i <= joins; ++i) {
    const std::string left = "t" + std::to_string(i - 1);
    const std::string right = "t" + std::to_string(i);
    sql += (i % 2 ? " JOIN 't.csv' " : " INNER JOIN 't.csv' ") + right + " ON " + left + ".k = " +
           right + ".k";
  }
  return sql + " WHERE t0.k > 0 ORDER BY t0.v DESC";
}

}  // namespace

int main(int argc, char** argv) {
  const int max_joins = argc >= 2 ? std::atoi(argv[1]) : 100000;
  const int runs = argc >= 3 ? std::atoi(argv[2]) : 3;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path("/tmp") / ("tavix_statement_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  std::ofstream("t.csv") << "k,v\n1,a\n2,b\n";

  std::printf("%8s %10s %12s %12s %14s %14s\n", "joins", "bytes", "parse s", "call s",
              "parse us/join", "call us/join");
  for (int joins = 1000; joins <= max_joins; joins *= 10) {
    const std::string sql = chainOfJoins(joins);
    std::vector<double> parse_times;
    std::vector<double> call_times;
    for (int r = 0; r < runs; ++r) {
      parse_times.push_back(seconds([&] {
        ParsedQuery query;
        if (parseQuery(sql, query) != Error::ok) std::abort();
      }));
      call_times.push_back(seconds([&] {
        char* out = nullptr;
        if (tavix_query_csv(sql.c_str(), &out) != 0) {
          std::fprintf(stderr, "%s\n", out != nullptr ? out : "rc 2");
          std::abort();
        }
        tavix_free(out);
      }));
    }
    const double parse = median(parse_times);
    const double call = median(call_times);
    std::printf("%8d %10zu %12.4f %12.4f %14.2f %14.2f\n", joins, sql.size(), parse, call,
                parse / joins * 1e6, call / joins * 1e6);
  }
  fs::current_path(previous);
  fs::remove_all(dir);
  return 0;
}
