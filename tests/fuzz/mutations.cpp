// Runs one fuzz target over its seeds and a bounded number of deterministic mutations of them, so
// the normal test run exercises every target without libFuzzer (scripts/fuzz runs them under it).
//   <target>-fuzz-driver [iterations] [seed]
// With VELLUMLY_FUZZ_SEED_DIR set it also writes the seeds there, one file each (a new corpus).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/seeds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Bytes that matter to text formats: quotes, escapes, brackets, separators, line ends, UTF-8
// lead and continuation bytes.
constexpr char kInteresting[] = "\"\\{}[]:,\n\r\t 0-+.eE/u\x80\xbf\xc3\xe2\xf0\xff";

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
  const std::vector<std::string> seeds = vellumly::fuzz::seeds();
  if (const char* dir = std::getenv("VELLUMLY_FUZZ_SEED_DIR")) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream(std::string(dir) + "/seed-" + std::to_string(i), std::ios::binary) << seeds[i];
    }
  }
  for (const auto& s : seeds) run(s);
  std::mt19937 rng(seed);
  for (long i = 0; i < iterations; ++i) {
    std::string b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = b.empty() ? 0 : rng() % b.size();
      const char interesting = kInteresting[rng() % (sizeof kInteresting - 1)];
      switch (rng() % 6) {
        case 0: if (!b.empty()) b[at] = static_cast<char>(rng()); break;
        case 1: if (!b.empty()) b.erase(at, 1 + rng() % 8); break;
        case 2: b.insert(at, std::string(1 + rng() % 8, interesting)); break;
        case 3: b.resize(at); break;
        case 4: if (!b.empty()) b[at] = interesting; break;
        default: {
          // A piece of the input repeated: deep nesting, long runs.
          const std::size_t len = b.empty() ? 0 : 1 + rng() % std::min<std::size_t>(16, b.size() - at);
          const std::string piece = b.substr(at, len);
          for (unsigned k = rng() % 64; k > 0; --k) b.insert(at, piece);
        }
      }
    }
    run(b);
  }
  std::printf("fuzz: %ld mutations, no fault\n", iterations);
  return 0;
}
