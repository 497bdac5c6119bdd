// The resident memory what searches remember costs: the program's RSS before a first search over
// the library, once the search has answered, and once what it learnt (every file's distinct words)
// has settled. Not a comparison with a peer: a figure for the README.
//
//   search-memory-size LIBRARY      (bench/common/run_bench.sh bench/search/memory_size.cpp search-memory-size NOTES)
#include <cstdio>
#include <fstream>
#include <string>

#include "index/workspace_search.hpp"

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search-memory-size LIBRARY\n");
    return 2;
  }
  using namespace vellumly::index;
  const long start = resident_kib();
  SearchContext ctx;
  prepare_search("zeppelin", ctx);
  fuzzy_search_dir(argv[1], ctx);
  const long answered = resident_kib();
  settle_search_memory();
  const long learnt = resident_kib();
  std::printf("resident memory: %ld MiB before the first search, %ld MiB once it answered, %ld MiB once what it learnt settled (+%ld MiB)\n",
              start / 1024, answered / 1024, learnt / 1024, (learnt - start) / 1024);
  return 0;
}
