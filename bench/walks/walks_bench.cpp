// Times the library walks that feed the indexers against a shell pipeline doing the same reading
// and hashing (find … -name '*.md' | xargs sha256sum), in the same run, over the same warm folder.
//
//   walks-bench LIBRARY [rounds]
//
// Prints the median time of each and the ratio to the peer (the goal is at most 1.3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "../common/bench_support.hpp"

namespace {

using vellumly::bench::Clock;
using vellumly::bench::median;
using vellumly::bench::quoted;

std::size_t call(vellumly::core::App& app, const std::string& name, const std::string& root) {
  return vellumly::bench::call(app, name, {{"root", root}}).size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: walks-bench LIBRARY [rounds]\n";
    return 2;
  }
  const std::string root = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  vellumly::core::App app({"vellumly"}, vellumly::app::settings_from_env());

  const std::string peer_cmd = "find " + quoted(root) + " -name '*.md' -print0 | xargs -0 sha256sum > /dev/null";
  std::vector<double> peer, hashes, meta;
  std::size_t notes = 0, meta_rows = 0;
  // One untimed pass of each warms the page cache for both sides.
  if (std::system(peer_cmd.c_str()) != 0) return 1;
  call(app, "list_markdown_hashes", root);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (std::system(peer_cmd.c_str()) != 0) return 1;
    auto t1 = Clock::now();
    notes = call(app, "list_markdown_hashes", root);
    auto t2 = Clock::now();
    meta_rows = call(app, "list_markdown_meta", root);
    auto t3 = Clock::now();
    peer.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    hashes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    meta.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  const double p = median(peer), h = median(hashes), m = median(meta);
  std::printf("notes: %zu hashed, %zu listed; %d rounds, medians\n", notes, meta_rows, rounds);
  std::printf("%-44s %9.1f ms\n", "find -name '*.md' | xargs sha256sum (peer)", p);
  std::printf("%-44s %9.1f ms   ratio %.2f\n", "list_markdown_hashes", h, h / p);
  std::printf("%-44s %9.1f ms   ratio %.2f\n", "list_markdown_meta", m, m / p);
  std::printf("goal: ratio <= 1.30 -> %s\n", h / p <= 1.3 && m / p <= 1.3 ? "met" : "NOT met");
  app.shutdown();
  return 0;
}
