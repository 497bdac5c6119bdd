// Runs the fuzz target over seed files and a bounded number of deterministic mutations of them,
// so the normal test run exercises it without libFuzzer.
//   gguf-fuzz-driver [iterations] [seed]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../support/gguf_builder.hpp"

// Only declared here: the target's own source defines it and is linked in. The name and C linkage
// are the ones libFuzzer expects, so the same target works with either driver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using vellumly::testing::Gguf;

void run(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Values at the walk's limits, written over 8-byte fields.
const std::uint64_t kEdges[] = {0, 1, 8, 9, 12, 13, 16, 17, 65536, 65537, 100000000, 100000001, 268435456, 268435457,
                                UINT32_MAX, UINT64_MAX, UINT64_MAX / 2};

}  // namespace

int main(int argc, char** argv) {
  // atol gives 0 for text that is not a number, in which case just the unchanged seeds run.
  const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
  std::vector<std::string> seeds = {
      Gguf::model(true),
      Gguf::model(false),
      Gguf().header(3).key("a").u32(9).u32(9).u64(2).u32(8).u64(1).str("x").u32(8).u64(0).key("b").u32(8).str("s")
          .key("tokenizer.chat_template").u32(8).str("t").bytes,
      Gguf().header(1).key("k").u32(9).u32(6).u64(4).bytes,
  };
  // The unchanged seeds go first, so a fault in plain input shows up before any mutation is
  // involved.
  for (const auto& s : seeds) run(s);
  // Every choice below comes from this one generator, so a run of the same build with the same
  // seed repeats the same inputs.
  std::mt19937 rng(seed);
  for (long i = 0; i < iterations; ++i) {
    std::string b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase or a cut at 0 can leave nothing. The loop then stops, because the next position
    // would be taken modulo a size of 0.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0: b[at] = static_cast<char>(rng()); break;
        case 1: b.erase(at, 1 + rng() % 8); break;
        case 2: b.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
        case 3: b.resize(at); break;
        default: {
          const std::uint64_t v = kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
          // Writes the value low byte first and stops at the end of the input, so near the end
          // only its lower bytes land. For example, 65537 starts 01 00 01 00.
          for (int k = 0; k < 8 && at + static_cast<std::size_t>(k) < b.size(); ++k) b[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
        }
      }
    }
    // The input is run even when the edits left it empty, so the target must accept a size of 0.
    run(b);
  }
  std::printf("gguf fuzz: %ld mutations, no fault\n", iterations);
  return 0;
}
