// Times workspace search over the synthetic library against ripgrep in the same run: an exact
// word (rg -i -F -l WORD) and a misspelt one (rg cannot tolerate typos, so it is given the word
// spelt right: the ratio says what typo tolerance costs over a plain scan).
//
//   search-bench LIBRARY [rounds]
#include <cstdio>
#include <string>
#include <vector>

#include "../common/bench_support.hpp"

using namespace vellumly;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search-bench LIBRARY [rounds]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  core::App app({"vellumly"}, app::settings_from_env());

  struct Query {
    const char* label;
    std::string ours;
    std::string peer_word;
  };
  const std::vector<Query> queries = {{"exact word", "thistle", "thistle"}, {"misspelt word", "thsitle", "thistle"}};
  for (const auto& q : queries) {
    const std::string peer_cmd = "rg -i -F -l --no-messages -g '*.md' -g '*.txt' " + bench::quoted(q.peer_word) + " " +
                                 bench::quoted(root) + " > /dev/null";
    std::system(peer_cmd.c_str());  // warm the page cache
    bench::call(app, "search_workspace", {{"path", root}, {"query", q.ours}});
    std::vector<double> peer, ours;
    std::size_t rows = 0;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = bench::Clock::now();
      std::system(peer_cmd.c_str());
      peer.push_back(bench::ms_since(t0));
      t0 = bench::Clock::now();
      rows = bench::call(app, "search_workspace", {{"path", root}, {"query", q.ours}}).size();
      ours.push_back(bench::ms_since(t0));
    }
    const double p = bench::median(peer), o = bench::median(ours);
    std::printf("%-14s rg %8.1f ms   search_workspace %8.1f ms (%zu rows)   ratio %.2f\n", q.label, p, o, rows, o / p);
  }
  std::printf("goals: exact <= 1.5, typo-tolerant <= 5\n");
  app.shutdown();
  return 0;
}
