// Writes GGUF bytes field by field (little-endian), for fixtures of the header walk.
#pragma once

#include <cstdint>
#include <string>

namespace vellumly::testing {

struct Gguf {
  std::string bytes;
  Gguf& raw(const std::string& s) {
    bytes += s;
    return *this;
  }
  Gguf& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Gguf& u8(std::uint8_t v) { return le(v, 1); }
  Gguf& u32(std::uint32_t v) { return le(v, 4); }
  Gguf& u64(std::uint64_t v) { return le(v, 8); }
  Gguf& str(const std::string& s) { return u64(s.size()).raw(s); }
  Gguf& key(const std::string& s) { return str(s); }
  // Magic, version, tensor count, pair count.
  Gguf& header(std::uint64_t pairs, std::uint32_t version = 3, std::uint64_t tensors = 1) {
    return raw("GGUF").u32(version).u64(tensors).u64(pairs);
  }
  // A small model file with or without a chat template.
  static std::string model(bool chat_template) {
    Gguf g;
    g.header(chat_template ? 2 : 1).key("general.name").u32(8).str("tiny");
    if (chat_template) g.key("tokenizer.chat_template").u32(8).str("{{ messages }}");
    return g.bytes + std::string(64, '\0');
  }
};

}  // namespace vellumly::testing
