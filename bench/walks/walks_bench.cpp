// Times the library walks that feed the indexers against shell pipelines doing the same work, in
// the same run, over the same warm folder: hashing against find | xargs -P sha256sum with as many
// hashing processes as our walk has threads, and the listing (which hashes nothing) against
// find -printf of each file's time (which hashes nothing either).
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

#include <thread>

#include "app/settings.hpp"
#include "workspace/constants.hpp"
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

  // The same parallelism as list_markdown_hashes: one hashing process per thread it would use.
  const unsigned parallel = std::max(1u, std::min(std::thread::hardware_concurrency(),
                                                  static_cast<unsigned>(vellumly::workspace::kMaxHashThreads)));
  const std::string peer_cmd = "find " + quoted(root) + " -name '*.md' -print0 | xargs -0 -P " + std::to_string(parallel) +
                               " -n 256 sha256sum > /dev/null";
  const std::string list_peer_cmd = "find " + quoted(root) + " -name '*.md' -printf '%p %T@\\n' > /dev/null";
  std::vector<double> peer, list_peer, hashes, meta;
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
    if (std::system(list_peer_cmd.c_str()) != 0) return 1;
    auto t4 = Clock::now();
    peer.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    hashes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    meta.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    list_peer.push_back(std::chrono::duration<double, std::milli>(t4 - t3).count());
  }
  const double p = median(peer), lp = median(list_peer), h = median(hashes), m = median(meta);
  std::printf("notes: %zu hashed, %zu listed; %d rounds, medians\n", notes, meta_rows, rounds);
  std::printf("%-50s %9.1f ms\n", ("find | xargs -P " + std::to_string(parallel) + " sha256sum (peer)").c_str(), p);
  std::printf("%-50s %9.1f ms   ratio %.2f\n", "list_markdown_hashes", h, h / p);
  std::printf("%-50s %9.1f ms\n", "find -printf '%p %T@' (peer, hashes nothing)", lp);
  std::printf("%-50s %9.1f ms   ratio %.2f\n", "list_markdown_meta", m, m / lp);
  std::printf("goal: ratio <= 1.30 -> %s\n", h / p <= 1.3 && m / lp <= 1.3 ? "met" : "NOT met");
  app.shutdown();
  return 0;
}
