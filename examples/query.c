/* A C program that asks libtavix one question and prints the answer.
 *
 *   cc -Iinclude examples/query.c -Lbuild/src/api -ltavix \
 *      -Wl,-rpath,"$PWD/build/src/api" -o query
 *   ./query "SELECT name FROM 'examples/items.csv' WHERE price > 40"
 *
 * Without an argument it asks for the three dearest items. Exit 0 with the
 * CSV answer on standard output, 1 with the error text on standard error.
 */
#include <stdio.h>

#include "tavix.h"

int main(int argc, char** argv) {
  const char* sql = argc > 1 ? argv[1]
                             : "SELECT name, price FROM 'examples/items.csv' "
                               "ORDER BY price DESC LIMIT 3";
  char* text = NULL;
  int rc = tavix_query_csv(sql, &text);
  if (rc == 2) {
    fputs("out of memory\n", stderr);
    return 1;
  }
  fputs(text, rc == 0 ? stdout : stderr);
  if (rc != 0) fputc('\n', stderr);
  tavix_free(text);
  if (fflush(stdout) != 0) return 1;
  return rc == 0 ? 0 : 1;
}
