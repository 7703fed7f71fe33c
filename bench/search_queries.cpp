// The query bench's program (bench/run-index runs it): opens an index and
// answers each query of standard input (one a line) as the viewer asks it,
// the first page of 50 hits with their total and snippets; prints the
// milliseconds, the total and the query, one line each.
//   search_queries INDEX < QUERIES
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "search/search_index.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: search_queries INDEX < QUERIES\n", stderr);
    return 2;
  }
  std::unique_ptr<SearchIndex> index;
  if (Status s = OpenSearchIndex(argv[1], &index); !s.ok()) {
    std::fprintf(stderr, "search_queries: %s\n", s.message.c_str());
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    SearchQuery q;
    q.text = line;
    SearchResult r;
    const auto start = std::chrono::steady_clock::now();
    const Status s = index->Search(q, &r);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\t%llu\t%s%s\n", ms, static_cast<unsigned long long>(r.total), line.c_str(),
                s.ok() ? "" : "\t(refused)");
  }
  return 0;
}
