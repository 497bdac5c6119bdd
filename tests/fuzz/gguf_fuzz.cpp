// Fuzz target for the GGUF header walk: any bytes must end in an answer or a user's text, never
// a crash, a hang or a read out of bounds. Built with libFuzzer by scripts/fuzz-gguf, and run for
// a bounded number of mutations by the test driver beside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/user_error.hpp"
#include "llm/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)vellumly::llm::check_gguf_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vellumly::common::UserError&) {
  }
  return 0;
}
