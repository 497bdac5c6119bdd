// The stream cutter must stay linear in what arrives: 8 MiB without a blank line fed in 16 KiB
// pieces (the worst case for re-scanning), and 1 MiB made of 10,000 blocks. The peer is one
// memchr pass over the same bytes, the least any cutter must do.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "llm/backend.hpp"

using namespace vellumly;
using Clock = std::chrono::steady_clock;

namespace {

struct CountingPage : core::PageLink {
  std::size_t messages = 0;
  bool channel_message(std::uint64_t, std::uint64_t, const core::Json&) override {
    ++messages;
    return true;
  }
  void channel_end(std::uint64_t, std::uint64_t) override {}
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Feeds `bytes` in pieces of `piece` bytes; the time and the events delivered.
std::pair<double, std::size_t> run_cutter(const std::string& bytes, std::size_t piece) {
  auto page = std::make_shared<CountingPage>();
  core::Channel channel(page, 1);
  llm::StreamEventSink sink;
  sink.channel = &channel;
  llm::CompletionStreamReader reader(sink, bytes.size() + 1);
  const auto t0 = Clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += piece) reader.feed(std::string_view(bytes).substr(at, piece));
  return {ms_since(t0), page->messages};
}

double run_peer(const std::string& bytes, std::size_t piece) {
  const auto t0 = Clock::now();
  std::size_t found = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const char* p = bytes.data() + at;
    const char* end = p + std::min(piece, bytes.size() - at);
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
      ++found;
      ++p;
    }
  }
  volatile std::size_t sink = found;
  (void)sink;
  return ms_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t piece = 16 * 1024;
  const std::string unterminated(8u << 20, 'x');
  // 10,000 blocks of one content delta each, 1 MiB in all.
  std::string blocks;
  const std::string head = "data: {\"choices\":[{\"delta\":{\"content\":\"", tail = "\"},\"finish_reason\":null}]}\n\n";
  const std::string content((1u << 20) / 10'000 - head.size() - tail.size(), 't');
  for (int i = 0; i < 10'000; ++i) blocks += head + content + tail;
  struct Case {
    const char* name;
    const std::string* bytes;
  } cases[] = {{"8 MiB without a blank line, 16 KiB pieces", &unterminated}, {"1 MiB of blocks, 16 KiB pieces", &blocks}};
  std::printf("%-45s %12s %12s %8s %10s\n", "case", "cutter ms", "memchr ms", "ratio", "events");
  for (const auto& c : cases) {
    std::vector<double> ours, peer;
    std::size_t events = 0;
    for (int r = 0; r < rounds; ++r) {
      auto [t, n] = run_cutter(*c.bytes, piece);
      ours.push_back(t);
      events = n;
      peer.push_back(run_peer(*c.bytes, piece));
    }
    std::printf("%-45s %12.2f %12.3f %8.1f %10zu\n", c.name, median(ours), median(peer), median(ours) / median(peer), events);
  }
}
