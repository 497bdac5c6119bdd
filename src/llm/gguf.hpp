// The GGUF header check of a model file the user adds: is it a GGUF file, and does its metadata
// carry a chat template? Only the header and the key-value section are walked, values are
// skipped by seeking (never read), and the walk stops at the chat template key, so the cost is
// bounded by the metadata, not by the file's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumly::llm {

inline constexpr std::size_t kGgufReadBuffer = 8192;
inline constexpr std::uint64_t kGgufMaxPairs = 65536;
inline constexpr std::uint64_t kGgufMaxKeyBytes = 65536;
inline constexpr std::uint64_t kGgufMaxStringBytes = 268435456;
inline constexpr std::uint64_t kGgufMaxArrayElements = 100000000;
inline constexpr std::uint32_t kGgufMaxType = 12;
inline constexpr int kGgufMaxDepth = 16;
inline constexpr std::string_view kChatTemplateKey = "tokenizer.chat_template";

inline constexpr const char* kNotGguf =
    "This file is not a GGUF model. Vellumly only runs GGUF-format models; look for a .gguf download on the model's "
    "Hugging Face page.";
inline constexpr const char* kGgufCorrupt = "GGUF metadata looks corrupt.";
// The format versions the engine reads.
inline constexpr std::uint32_t kGgufMinVersion = 2;
inline constexpr std::uint32_t kGgufMaxVersion = 3;
inline constexpr const char* kGgufNoTensors = "This GGUF file holds no model weights.";
// "This GGUF file is version 99, which Vellumly cannot run (it runs versions 2 to 3)."
std::string gguf_version_text(std::uint32_t version);

// True when the metadata holds "tokenizer.chat_template", false when every pair was walked
// without it. Throws common::UserError with the user's text.
bool check_gguf_file(const std::filesystem::path& path);
// The same walk over bytes in memory (the fuzz target's entry).
bool check_gguf_bytes(std::string_view bytes);

// Rust-style UTF-8 decoding error text for `bytes`, or "" when they are valid:
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I".
std::string utf8_error_text(std::string_view bytes);

}  // namespace vellumly::llm
