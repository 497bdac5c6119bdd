// Fuzz target for the cutter of a provider's event stream: the body arrives in pieces of any
// size, and any bytes end in events or in the end of the stream, never a crash or a hang.
// The first byte of the input sets where the pieces are cut.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/seeds.hpp"
#include "llm/backend.hpp"

namespace vellumly::fuzz {
std::vector<std::string> seeds() {
  return {std::string("\x07") + "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
                                "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\n\n"
                                "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
          std::string("\x01") + ": keep-alive\r\n\r\nevent: x\ndata: {\"choices\":[]}\n\n",
          std::string("\x03") + "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xc3\xa9\"}}]}\n\ndata: not json\n\n"};
}
}  // namespace vellumly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  vellumly::llm::StreamBuffer buffer;
  while (!body.empty()) {
    buffer.append(body.substr(0, piece));
    body.remove_prefix(std::min(piece, body.size()));
    if (vellumly::llm::parse_chat_completion_stream(buffer).done) break;
  }
  return 0;
}
