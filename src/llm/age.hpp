// The age v1 file format with one passphrase (scrypt) recipient: what the key vault file wraps
// its contents in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellumly::llm {

// age's own ceiling on a work factor it will read.
inline constexpr int kAgeMaxWorkFactor = 22;

// Encrypts with a fresh salt, file key and payload nonce; `log_n` is the scrypt work factor.
std::string age_encrypt_passphrase(std::span<const std::uint8_t> passphrase, std::string_view plaintext, int log_n);
// None for a wrong passphrase, damage, another recipient type, or a work factor above the cap.
std::optional<std::string> age_decrypt_passphrase(std::span<const std::uint8_t> passphrase, std::string_view file,
                                                  int max_log_n = kAgeMaxWorkFactor);

}  // namespace vellumly::llm
