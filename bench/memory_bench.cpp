// memory_bench: the peak memory of one statement through the exported CSV
// function, and the deterministic inputs of the memory table in README.md.
//
//   memory_bench generate DIR          writes the table's inputs into DIR
//   memory_bench run FILE              runs the statement held in FILE
//
// The statements named *_stdin.sql read their table from standard input:
// `memory_bench run DIR/order300_stdin.sql < DIR/big300.csv`. Those whose
// answers pass the 256 MiB bound fail with FileTooBig; run with TEMP on a
// small tmpfs (700 MiB), they show that a call does not fill it.
//
// `run` reads the statement from a file (a statement of 40,000 select items
// is longer than a command line may be), runs it once in this process and
// prints the answer's size or its error, the wall time and the peak resident
// set size (getrusage), so that one process measures one statement.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tavix.h"

namespace {

// Writes `rows` lines made by `line(i, out)` for i = 1..rows after `header`.
template <typename Line>
bool writeFile(const std::string& path, const char* header, uint64_t rows, Line line) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  std::fputs(header, f);
  char buf[128];
  for (uint64_t i = 1; i <= rows; ++i) {
    const int n = line(i, buf);
    std::fwrite(buf, 1, static_cast<size_t>(n), f);
  }
  return std::fclose(f) == 0;
}

bool writeStatement(const std::string& path, const std::string& sql) {
  std::ofstream f(path, std::ios::binary);
  f << sql;
  return static_cast<bool>(f);
}

// The list "count(DISTINCT s), ..." of `items` items.
std::string distinctItems(size_t items) {
  std::string out;
  for (size_t i = 0; i < items; ++i) out += i == 0 ? "count(DISTINCT s)" : ", count(DISTINCT s)";
  return out;
}

int generate(const std::string& dir) {
  const std::string g5m = dir + "/g5m.csv";
  const std::string gc300 = dir + "/gc300.csv";
  const std::string d12 = dir + "/d12.csv";
  const std::string d20 = dir + "/d20.csv";
  const std::string n1g = dir + "/n1g.csv";
  bool ok = true;
  // 5 M groups: key<i>, i % 1000.
  ok = ok && writeFile(g5m, "k,n\n", 5'000'000, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "key%llu,%llu\n", static_cast<unsigned long long>(i),
                              static_cast<unsigned long long>(i % 1000));
       });
  // 283 MB of 8-byte texts for group_concat.
  ok = ok && writeFile(gc300, "s\n", 31'457'280, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "v%07llu\n", static_cast<unsigned long long>(i % 10'000'000));
       });
  // 12 MiB with 5,000 distinct texts in s.
  ok = ok && writeFile(d12, "s,t\n", 790'000, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "val%05llu,%llu\n",
                              static_cast<unsigned long long>(i * 7919 % 5000),
                              static_cast<unsigned long long>(i));
       });
  ok = ok && writeFile(d20, "s\n", 20, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "v%llu\n", static_cast<unsigned long long>(i));
       });
  // 1 GiB of numbers, 140 M values.
  ok = ok && writeFile(n1g, "n\n", 140'000'000, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "%llu\n",
                              static_cast<unsigned long long>(i * 2654435761u % 10'000'000));
       });
  // Joins and sorts whose answers pass the bound, and a large joined table.
  const std::string mm = dir + "/mm.csv";
  const std::string mm_dim = dir + "/mm_dim.csv";
  const std::string big300 = dir + "/big300.csv";
  const std::string j395 = dir + "/j395.csv";
  const std::string few = dir + "/few.csv";
  const std::string cats = dir + "/cats.csv";
  // 9 MiB of rows of one key, and 100 rows of that key: 1.3 GB joined.
  ok = ok && writeFile(mm, "k,v\n", 1'054'829, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "1,%llu\n", static_cast<unsigned long long>(i));
       });
  ok = ok && writeFile(mm_dim, "k,w\n", 100, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "1,w%llu\n", static_cast<unsigned long long>(i));
       });
  // 300 MiB of rows to sort.
  ok = ok && writeFile(big300, "a,b,c\n", 15'500'000, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "%llu,v%llu,c%llu\n", static_cast<unsigned long long>(i % 100'000),
                              static_cast<unsigned long long>(i), static_cast<unsigned long long>(i % 977));
       });
  // About 395 MB to join to: unique ids, 20 categories.
  ok = ok && writeFile(j395, "id,name,category,price,qty,ts\n", 6'967'001, [](uint64_t i, char* b) {
         return std::snprintf(b, 128, "%llu,Name %llu %llu,cat%llu,%llu.%02llu,%llu,2024-0%llu-1%llu 12:00:00\n",
                              static_cast<unsigned long long>(i),
                              static_cast<unsigned long long>(i * 7919 % 100'003),
                              static_cast<unsigned long long>(i % 97),
                              static_cast<unsigned long long>(i % 20),
                              static_cast<unsigned long long>(i % 100'000 / 100),
                              static_cast<unsigned long long>(i % 100),
                              static_cast<unsigned long long>(i % 50),
                              static_cast<unsigned long long>(1 + i % 9),
                              static_cast<unsigned long long>(i % 10));
       });
  ok = ok && writeFile(few, "id,x\n", 3, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "%llu,%c\n", static_cast<unsigned long long>(i),
                              static_cast<char>('a' + i - 1));
       });
  ok = ok && writeFile(cats, "category,label\n", 20, [](uint64_t i, char* b) {
         return std::snprintf(b, 64, "cat%llu,L%llu\n", static_cast<unsigned long long>(i - 1),
                              static_cast<unsigned long long>((i - 1) % 5));
       });
  const std::string join_many =
      "SELECT m.v, d.w FROM '" + mm + "' m JOIN '" + mm_dim + "' d ON m.k = d.k";
  ok = ok && writeStatement(dir + "/join_many.sql", join_many);
  ok = ok && writeStatement(dir + "/join_many_one_thread.sql", join_many + " LIMIT 2000000000");
  ok = ok && writeStatement(dir + "/order300.sql", "SELECT * FROM '" + big300 + "' ORDER BY a");
  ok = ok && writeStatement(dir + "/order300_stdin.sql", "SELECT * FROM stdin ORDER BY a");
  ok = ok && writeStatement(dir + "/join395_unique.sql",
                            "SELECT f.x, b.name FROM '" + few + "' f JOIN '" + j395 + "' b ON f.id = b.id");
  ok = ok && writeStatement(dir + "/join395_keys.sql",
                            "SELECT c.label, b.name FROM '" + cats + "' c JOIN '" + j395 +
                                "' b ON c.category = b.category LIMIT 3");

  const std::string tail = " FROM '" + g5m + "' GROUP BY k";
  ok = ok && writeStatement(dir + "/groups.sql", "SELECT k, count(*), sum(n)" + tail);
  ok = ok && writeStatement(dir + "/groups_top.sql",
                            "SELECT k, sum(n) AS s" + tail + " ORDER BY s DESC LIMIT 3");
  ok = ok && writeStatement(dir + "/groups_lists.sql",
                            "SELECT k, sum(n) AS s, median(n), count(DISTINCT n), group_concat(n)" +
                                tail + " ORDER BY s DESC LIMIT 3");
  ok = ok && writeStatement(dir + "/distinct400.sql",
                            "SELECT " + distinctItems(400) + " FROM '" + d12 + "'");
  ok = ok && writeStatement(dir + "/distinct40k.sql",
                            "SELECT " + distinctItems(40'000) + " FROM '" + d20 + "'");
  ok = ok && writeStatement(dir + "/concat.sql", "SELECT group_concat(s) FROM '" + gc300 + "'");
  ok = ok && writeStatement(dir + "/median.sql", "SELECT median(n) FROM '" + n1g + "'");
  if (!ok) {
    std::fprintf(stderr, "memory_bench: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}

int run(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "memory_bench: cannot read %s\n", path.c_str());
    return 1;
  }
  const std::string sql((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  char* out = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int rc = tavix_query_csv(sql.c_str(), &out);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const size_t size = out != nullptr ? std::strlen(out) : 0;
  if (rc == 0) {
    std::printf("%s: answer %zu bytes", path.c_str(), size);
  } else {
    std::printf("%s: error %s", path.c_str(), out != nullptr ? out : "?");
  }
  std::printf(", %.2f s, peak RSS %.0f MiB\n", seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  tavix_free(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "generate") == 0) return generate(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "run") == 0) return run(argv[2]);
  std::fprintf(stderr, "usage: memory_bench generate DIR | memory_bench run FILE\n");
  return 2;
}
